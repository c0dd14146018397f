// The scripting object: its script interface, the per-call threads, the two
// methods with an optional argument, and teardown while calls still run.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "api/CorvaneTesslineAPI.h"
#include "drivers/zcan4usbfx/SimulatedAdapter.h"
#include "tests/support/InProcessHost.h"
#include "tests/support/UninstallEntry.h"

using test::InProcessHost;

namespace {

const std::set<std::string> baseMembers = {"toString", "getAttribute", "setAttribute", "getLastException",
                                           "value", "valid", "version"};

const std::vector<std::string> methodsWithoutLibrary = {
    "openSocket", "closeSocket", "writeStringSocket", "writeDataSocket", "hijackSocket", "releaseHijackedSocket",
    "openSerial", "closeSerial", "readSerial", "writeSerial", "getSerialPorts", "getSerialConfig", "download",
    "uploadFileId", "uploadData", "abortAllTransfers", "getCanBaudRates", "getCanInterfaces",
    "getDriverVersion"};

const std::vector<std::string> methodsWithLibrary = {
    "openSocket", "closeSocket", "writeStringSocket", "writeDataSocket", "hijackSocket", "releaseHijackedSocket",
    "openSerial", "closeSerial", "readSerial", "writeSerial", "getSerialPorts", "getSerialConfig", "download",
    "uploadFileId", "uploadData", "abortAllTransfers", "openCan", "closeCan", "readCan", "writeCan",
    "getCanDevices", "getCanBaudRates", "getCanInterfaces", "readCanRaw", "configCan", "getConfig",
    "setDebugLevel", "getDriverVersion"};

std::vector<std::string> ownMethods(const FB::JSAPIAuto& api) {
    std::vector<std::string> out;
    for (const std::string& name : api.getMemberNames())
        if (!baseMembers.count(name))
            out.push_back(name);
    return out;
}

std::shared_ptr<CorvaneTesslineAPI> makeApi(const std::shared_ptr<InProcessHost>& host) {
    return std::make_shared<CorvaneTesslineAPI>(nullptr, host);
}

// Waits, pumping the host, until the object is gone.
bool destroyedWithin(const std::shared_ptr<InProcessHost>& host, const std::weak_ptr<CorvaneTesslineAPI>& api,
                     std::chrono::milliseconds timeout) {
    return host->pumpUntil([&] { return api.expired(); }, timeout);
}

TEST(ScriptInterface, WithoutTheDriverLibraryNineteenMethodsAnswer) {
    auto host = InProcessHost::create();
    auto api = makeApi(host);
    EXPECT_EQ(ownMethods(*api), methodsWithoutLibrary);
    for (const std::string& name : methodsWithoutLibrary)
        EXPECT_TRUE(api->HasMethod(name)) << name;
    EXPECT_EQ(api->Invoke("getCanBaudRates", {}).convert_cast<std::string>(), "10,20,50,100,125,250,500,800,1000");
    EXPECT_EQ(api->Invoke("getCanInterfaces", {}).convert_cast<std::string>(), "0,1,2,3,4,5,6,7,8,9");
    for (const char* name : {"readCan", "configCan", "setDebugLevel", "openCan", "getConfig"}) {
        try {
            api->Invoke(name, {});
            ADD_FAILURE() << name << " answered";
        } catch (const FB::invalid_member& e) {
            EXPECT_EQ(std::string(e.what()), std::string("The specified member does not exist: ") + name);
        }
    }
}

TEST(ScriptInterface, WithTheDriverLibraryTwentyEightMethodsAnswer) {
    auto adapter = zcansim::Adapter::load(L"full");
    auto host = InProcessHost::create();
    auto api = makeApi(host);
    EXPECT_EQ(ownMethods(*api), methodsWithLibrary);
    EXPECT_EQ(api->Invoke("openCan", {"a,b,c,d"}).convert_cast<std::string>(), "Ok.");
    EXPECT_EQ(api->Invoke("closeCan", {}).convert_cast<int>(), 0);
    EXPECT_EQ(api->Invoke("getConfig", {}).convert_cast<std::string>(),
              "{\"baud\":1000,\"readID\":318832672,\"readIDE\":true,\"writeID\":335544608,\"writeIDE\":true}");
    EXPECT_TRUE(api->Invoke("setDebugLevel", {1}).empty());
    EXPECT_EQ(api->Invoke("getCanDevices", {}).convert_cast<std::string>().rfind("Version:", 0), 0u);
    // Every other method answers as its component does.
    EXPECT_EQ(api->Invoke("closeSerial", {}).convert_cast<int>(), 1);
    EXPECT_TRUE(api->Invoke("abortAllTransfers", {}).empty());
    EXPECT_TRUE(api->Invoke("closeSocket", {1}).empty());
    EXPECT_TRUE(api->Invoke("getDriverVersion", {"no such program"}).convert_cast<std::wstring>().empty());
}

TEST(ScriptInterface, VersionIsFixedAndWritesAreIgnored) {
    auto host = InProcessHost::create();
    auto api = makeApi(host);
    EXPECT_EQ(api->GetProperty("version").convert_cast<std::string>(), "1.0.1908.4");
    EXPECT_NO_THROW(api->SetProperty("version", "2.0"));
    EXPECT_NO_THROW(api->SetProperty("version", 7));
    EXPECT_EQ(api->GetProperty("version").convert_cast<std::string>(), "1.0.1908.4");
}

TEST(ScriptInterface, DownloadRefusesModesOtherThanZeroAndOne) {
    auto host = InProcessHost::create();
    auto api = makeApi(host);
    auto callback = host->makeCallback();
    auto data = host->makeCallback();
    for (int mode : {2, -1}) {
        const size_t before = callback->count();
        EXPECT_EQ(api->Invoke("download", {L"http://127.0.0.1/file", FB::variant(callback), FB::variant(data), mode})
                      .convert_cast<int>(),
                  -1);
        // The event is queued: it arrives after the call has returned.
        EXPECT_EQ(callback->count(), before);
        auto error = callback->next();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->method, "error");
        ASSERT_EQ(error->args.size(), 3u);
        EXPECT_EQ(error->args[0].convert_cast<int>(), -1);
        EXPECT_EQ(error->args[1].convert_cast<std::string>(), "Illegal mode");
        EXPECT_EQ(error->args[2].convert_cast<int>(), mode);
    }
    // A refused mode with no callback object sends nothing and still answers -1.
    const size_t posted = host->postedCount();
    EXPECT_EQ(api->Invoke("download", {L"http://127.0.0.1/file", FB::variant::null(), FB::variant(data), 2})
                  .convert_cast<int>(),
              -1);
    EXPECT_EQ(host->postedCount(), posted);
    // Modes 0 and 1 reach the file-transfer component, whose answer is returned.
    for (int mode : {0, 1}) {
        EXPECT_EQ(api->Invoke("download", {L"http://127.0.0.1/file", FB::variant(callback), FB::variant(data), mode})
                      .convert_cast<int>(),
                  CorvaneIOFileTransfer().download(L"http://127.0.0.1/file", nullptr, nullptr, mode));
    }
    host->pump();
    EXPECT_EQ(callback->count(), 2u);
    EXPECT_EQ(data->count(), 0u);
}

// ---- the optional argument of configCan and getDriverVersion ----------------

struct OptionalCase {
    const char* name;
    std::function<FB::VariantList(InProcessHost&)> args;
    bool reachesConfig; // an object: configCan applies it
    std::string configLine;
    std::string versionLine;
};

class OptionalArgument : public ::testing::TestWithParam<OptionalCase> {};

TEST_P(OptionalArgument, AnswersItselfWithAConsoleLine) {
    const OptionalCase& c = GetParam();
    auto adapter = zcansim::Adapter::load(L"full");
    for (auto page : {InProcessHost::Page::WithConsole, InProcessHost::Page::WithoutConsole}) {
        auto host = InProcessHost::create(page);
        auto api = makeApi(host);
        const FB::VariantList args = c.args(*host);
        const bool configured = api->Invoke("configCan", args).convert_cast<bool>();
        EXPECT_EQ(configured, c.reachesConfig);
        const FB::variant version = api->Invoke("getDriverVersion", args);
        ASSERT_TRUE(version.is_of_type<std::wstring>());
        EXPECT_TRUE(version.cast<std::wstring>().empty());
        if (page == InProcessHost::Page::WithConsole) {
            std::vector<std::string> expected;
            if (!c.configLine.empty())
                expected.push_back(c.configLine);
            if (!c.versionLine.empty())
                expected.push_back(c.versionLine);
            EXPECT_EQ(host->console()->lines(), expected);
        }
    }
}

const std::string noParameter = "CorvaneTesslineAPI::configCan => No parameter";
const std::string noName = "CorvaneTesslineAPI::getDriverVersion => displayName either null or undefined";
const std::string configBadCast = "CorvaneTesslineAPI::configCan => bad cast";
const std::string versionBadCast = "CorvaneTesslineAPI::getDriverVersion => bad cast";

INSTANTIATE_TEST_SUITE_P(
    Values, OptionalArgument,
    ::testing::Values(
        OptionalCase{"Nothing", [](InProcessHost&) { return FB::VariantList{}; }, false, noParameter, noName},
        OptionalCase{"Null", [](InProcessHost&) { return FB::VariantList{FB::variant::null()}; }, false,
                     noParameter, noName},
        OptionalCase{"Undefined", [](InProcessHost&) { return FB::VariantList{FB::variant()}; }, false,
                     noParameter, noName},
        // A number and a text convert to the display name; no program has it.
        OptionalCase{"Number", [](InProcessHost&) { return FB::VariantList{5}; }, false, configBadCast, ""},
        OptionalCase{"Text", [](InProcessHost&) { return FB::VariantList{"text"}; }, false, configBadCast, ""},
        // An empty object applies nothing and sets the adapter up again.
        OptionalCase{"Object", [](InProcessHost& h) { return FB::VariantList{FB::variant(h.makeObject())}; }, true,
                     "", versionBadCast}),
    [](const ::testing::TestParamInfo<OptionalCase>& info) { return info.param.name; });

TEST(OptionalArgumentSurplus, TwoArgumentsAreRefusedByTheBinding) {
    auto adapter = zcansim::Adapter::load(L"full");
    auto host = InProcessHost::create();
    auto api = makeApi(host);
    try {
        api->Invoke("configCan", {FB::variant::null(), 1});
        ADD_FAILURE() << "accepted";
    } catch (const FB::invalid_arguments& e) {
        EXPECT_STREQ(e.what(), "Too many arguments, expected 1.");
    }
    EXPECT_TRUE(host->console()->lines().empty());
}

// CTest runs the tests that write uninstall entries one at a time: the
// look-up enumerates the entries by index.
TEST(DriverVersion, AnswersTheVersionOfAnInstalledProgram) {
    const std::wstring name = L"Corvane API Test Program " + std::to_wstring(GetCurrentProcessId());
    test::UninstallEntry program(L"CorvaneApiTest" + std::to_wstring(GetCurrentProcessId()), name, L"4.5.6");
    ASSERT_TRUE(program.made());
    auto host = InProcessHost::create();
    auto api = makeApi(host);
    EXPECT_EQ(api->Invoke("getDriverVersion", {name}).convert_cast<std::wstring>(), L"4.5.6");
    // Narrow text from the page is UTF-8 and names the same program.
    EXPECT_EQ(api->Invoke("getDriverVersion", {FB::variant(name).convert_cast<std::string>()})
                  .convert_cast<std::wstring>(),
              L"4.5.6");
    EXPECT_TRUE(api->Invoke("getDriverVersion", {name + L" "}).convert_cast<std::wstring>().empty());
    EXPECT_TRUE(host->console()->lines().empty());
}

// ---- per-call threads ---------------------------------------------------------

class PerCall : public ::testing::Test {
protected:
    void SetUp() override {
        adapter = zcansim::Adapter::load(L"full");
        adapter->reset();
        host = InProcessHost::create();
        api = makeApi(host);
    }
    // A frame of the receive identifier that the component starts with.
    void queueMessage(const std::vector<uint8_t>& message) {
        for (size_t at = 0; at < message.size(); at += 8) {
            std::vector<uint8_t> frame(message.begin() + at, message.begin() + std::min(message.size(), at + 8));
            adapter->queueFrame(0x93010020u, frame);
        }
    }
    void TearDown() override {
        // As a browser tears a page down: the host first, then the object.
        if (host)
            host->shutdown();
        std::weak_ptr<CorvaneTesslineAPI> watch = api;
        api.reset();
        EXPECT_TRUE(destroyedWithin(host, watch, std::chrono::seconds(20)));
    }

    std::unique_ptr<zcansim::Adapter> adapter;
    std::shared_ptr<InProcessHost> host;
    std::shared_ptr<CorvaneTesslineAPI> api;
};

TEST_F(PerCall, StartersReturnUndefinedAtOnceAndAnswerLater) {
    auto callback = host->makeCallback();
    queueMessage({3, 0, 10, 20, 30});
    EXPECT_TRUE(api->Invoke("readCan", {5, FB::variant(callback), 5000}).empty());
    auto done = callback->next();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->method, "done");
    EXPECT_EQ(done->texts(), std::vector<std::string>{"3,0,10,20,30"});

    EXPECT_TRUE(api->Invoke("writeCan", {"1,2,3", FB::variant(callback), 1000}).empty());
    auto written = callback->next();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->method, "done");
    EXPECT_EQ(written->texts(), std::vector<std::string>{"Success"});

    adapter->queueFrame(0x93010020u, {7, 8});
    EXPECT_TRUE(api->Invoke("readCanRaw", {8, FB::variant(callback), 5000}).empty());
    auto raw = callback->next();
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->texts(), std::vector<std::string>{"7,8"});

    // The serial starters hand their calls over the same way.
    EXPECT_TRUE(api->Invoke("readSerial", {1, FB::variant(callback), 10}).empty());
    EXPECT_TRUE(api->Invoke("writeSerial", {"1", FB::variant(callback), 10}).empty());
}

TEST_F(PerCall, TwoReadsRunAtTheSameTime) {
    auto first = host->makeCallback();
    auto second = host->makeCallback();
    api->Invoke("readCan", {100, FB::variant(first), 20000});
    api->Invoke("readCan", {100, FB::variant(second), 20000});
    // Both wait on the empty bus now; each message is taken by one of them.
    queueMessage({1, 0, 11});
    queueMessage({1, 0, 22});
    ASSERT_TRUE(host->pumpUntil([&] { return first->count() == 1 && second->count() == 1; }));
    std::multiset<std::string> answers{first->calls()[0].texts().at(0), second->calls()[0].texts().at(0)};
    EXPECT_EQ(answers, (std::multiset<std::string>{"1,0,11", "1,0,22"}));
}

TEST_F(PerCall, ACallbackObjectThatThePageDroppedStillGetsItsEvent) {
    std::vector<std::string> received;
    {
        auto callback = host->makeObject();
        callback->setMethod("error", [&](const FB::VariantList& args) {
            received.push_back(args.at(0).convert_cast<std::string>());
            return FB::variant();
        });
        api->Invoke("readCan", {10, FB::variant(callback), 0});
    }
    ASSERT_TRUE(host->pumpUntil([&] { return !received.empty(); }));
    EXPECT_EQ(received, std::vector<std::string>{"read: WaitUntilReceiveMessageOrTimeout == false buffer empty"});
}

TEST_F(PerCall, TeardownWhileAReadPollsAnEmptyBusReturnsPromptly) {
    auto callback = host->makeCallback();
    api->Invoke("readCan", {10, FB::variant(callback), 10000});
    // The read polls now.
    const int polls = adapter->callCount("GetNumCANMess");
    ASSERT_TRUE(host->pumpUntil([&] { return adapter->callCount("GetNumCANMess") > polls + 100; }));

    const auto start = std::chrono::steady_clock::now();
    host->shutdown();
    std::weak_ptr<CorvaneTesslineAPI> watch = api;
    api.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // The thread leaves at its next poll and releases the object last.
    EXPECT_TRUE(destroyedWithin(host, watch, std::chrono::seconds(5)));
    host->pump();
    EXPECT_EQ(callback->count(), 0u);
}

TEST_F(PerCall, TeardownWhileAThreadPassesAConsoleLineDoesNotDeadlock) {
    auto callback = host->makeCallback();
    api->Invoke("setDebugLevel", {1});
    // A foreign frame makes the read write a console line from its thread.
    adapter->queueFrame(0x12345678u, {1, 2, 3});
    const size_t posted = host->postedCount();
    api->Invoke("readCan", {10, FB::variant(callback), 10000});
    // The thread waits for the main thread, which does not pump.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (host->postedCount() == posted && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_GT(host->postedCount(), posted);

    host->shutdown();
    std::weak_ptr<CorvaneTesslineAPI> watch = api;
    api.reset();
    EXPECT_TRUE(destroyedWithin(host, watch, std::chrono::seconds(5)));
    host->pump();
    EXPECT_TRUE(host->console()->lines().empty());
    EXPECT_EQ(callback->count(), 0u);
}

TEST_F(PerCall, AThreadThatOutlivesItsPageKeepsTheObjectUntilItEnds) {
    auto callback = host->makeCallback();
    api->Invoke("readCan", {10, FB::variant(callback), 300});
    // Released by the page without a shut-down: the read runs to its
    // time-out in a live object and answers.
    std::weak_ptr<CorvaneTesslineAPI> watch = api;
    api.reset();
    EXPECT_FALSE(watch.expired());
    auto error = callback->next();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->texts(), std::vector<std::string>{"read: WaitUntilReceiveMessageOrTimeout == false buffer empty"});
    EXPECT_TRUE(destroyedWithin(host, watch, std::chrono::seconds(20)));
}

} // namespace
