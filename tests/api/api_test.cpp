// The scripting object: its member types and script interface, the per-call
// threads, the two methods with an optional argument, and teardown while
// calls still run.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <type_traits>

#include "api/CorvaneTesslineAPI.h"
#include "drivers/zcan4usbfx/SimulatedAdapter.h"
#include "tests/support/InProcessHost.h"
#include "tests/support/UninstallEntry.h"

using test::InProcessHost;

namespace {

// ---- member signatures --------------------------------------------------------
// What the page can pass is fixed by the parameter types of the members bound
// to its names: an unsigned time-out would refuse -1, an int count would take
// it. Every registered member keeps the type the binding was written for.

using Api = CorvaneTesslineAPI;
using Object = const FB::JSObjectPtr&;
using Text = const std::string&;
using WideText = const std::wstring&;
using Optional = const std::optional<FB::variant>&;

template <class Member, class Expected> constexpr bool is = std::is_same_v<Member, Expected>;

static_assert(is<decltype(&Api::getVersion), std::string (Api::*)()>);
static_assert(is<decltype(&Api::openSocket), void (Api::*)(Text, unsigned int, Object, int, char, char)>);
static_assert(is<decltype(&Api::closeSocket), void (Api::*)(unsigned int)>);
static_assert(is<decltype(&Api::writeStringSocket), void (Api::*)(unsigned int, Text)>);
static_assert(is<decltype(&Api::writeDataSocket), void (Api::*)(unsigned int, Text)>);
static_assert(is<decltype(&Api::hijackSocket), void (Api::*)(unsigned int, Object)>);
static_assert(is<decltype(&Api::releaseHijackedSocket), void (Api::*)(unsigned int)>);
static_assert(is<decltype(&Api::openSerial), std::string (Api::*)(Text)>);
static_assert(is<decltype(&Api::closeSerial), int (Api::*)()>);
static_assert(is<decltype(&Api::readSerial), void (Api::*)(unsigned int, Object, int)>);
static_assert(is<decltype(&Api::writeSerial), void (Api::*)(Text, Object, int)>);
static_assert(is<decltype(&Api::getSerialPorts), std::wstring (Api::*)()>);
static_assert(is<decltype(&Api::getSerialConfig), void (Api::*)()>);
static_assert(is<decltype(&Api::download), int (Api::*)(WideText, Object, Object, int)>);
static_assert(is<decltype(&Api::uploadFileId), int (Api::*)(WideText, int, Object)>);
static_assert(is<decltype(&Api::uploadData), int (Api::*)(WideText, WideText, Object)>);
static_assert(is<decltype(&Api::abortAllTransfers), void (Api::*)()>);
static_assert(is<decltype(&Api::openCan), std::string (Api::*)(Text)>);
static_assert(is<decltype(&Api::closeCan), int (Api::*)()>);
static_assert(is<decltype(&Api::readCan), void (Api::*)(unsigned int, Object, int)>);
static_assert(is<decltype(&Api::writeCan), void (Api::*)(Text, Object, int)>);
static_assert(is<decltype(&Api::getCanDevices), std::string (Api::*)()>);
static_assert(is<decltype(&Api::getCanBaudRates), std::string (Api::*)()>);
static_assert(is<decltype(&Api::getCanInterfaces), std::string (Api::*)()>);
static_assert(is<decltype(&Api::readCanRaw), void (Api::*)(unsigned int, Object, int)>);
static_assert(is<decltype(&Api::configCan), bool (Api::*)(Optional)>);
static_assert(is<decltype(&Api::getConfig), std::string (Api::*)()>);
static_assert(is<decltype(&Api::setDebugLevel), void (Api::*)(int)>);
static_assert(is<decltype(&Api::getDriverVersion), std::wstring (Api::*)(Optional)>);

// The thread bodies take their own copies of the three values, of the same
// kinds: a body that took the time-out unsigned would turn -1 into 49 days.
using Copy = FB::JSObjectPtr;
static_assert(is<decltype(&Api::readSerialThread), void (Api::*)(unsigned int, Copy, int)>);
static_assert(is<decltype(&Api::writeSerialThread), void (Api::*)(std::string, Copy, int)>);
static_assert(is<decltype(&Api::readCanThread), void (Api::*)(unsigned int, Copy, int)>);
static_assert(is<decltype(&Api::writeCanThread), void (Api::*)(std::string, Copy, int)>);
static_assert(is<decltype(&Api::readCanRawThread), void (Api::*)(unsigned int, Copy, int)>);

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

// Test names from the cases' own names.
template <class Case> std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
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
    // Modes 0 and 1 reach the file-transfer component, whose answer (the
    // transfer id) is returned; nothing listens on port 1, so each ends in
    // the component's own error.
    for (int mode : {0, 1}) {
        EXPECT_EQ(api->Invoke("download", {L"http://127.0.0.1:1/file", FB::variant(callback), FB::variant(data), mode})
                      .convert_cast<int>(),
                  1000 + mode);
    }
    // The two run on threads of their own: their errors come in either order.
    std::set<int> ended;
    for (int i = 0; i < 2; ++i) {
        auto error = callback->next();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->method, "error");
        ASSERT_EQ(error->args.size(), 3u);
        ended.insert(error->args[0].convert_cast<int>());
        EXPECT_EQ(error->args[1].convert_cast<std::string>(), "HttpSendRequest failed");
    }
    EXPECT_EQ(ended, (std::set<int>{1000, 1001}));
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
                     "", versionBadCast},
        // A number beyond the signed 32-bit range inside the object stops
        // the configuration with the conversion error, answered here.
        OptionalCase{"ObjectWithAnOutOfRangeDouble",
                     [](InProcessHost& h) {
                         auto object = h.makeObject();
                         object->setProperty("baud", 3000000000.0);
                         return FB::VariantList{FB::variant(object)};
                     },
                     false, configBadCast, versionBadCast}),
    caseName<OptionalCase>);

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

// The message in frames of the receive identifier that the component starts
// with, eight data bytes each.
void queueMessage(zcansim::Adapter& adapter, const std::vector<uint8_t>& message) {
    for (size_t at = 0; at < message.size(); at += 8) {
        std::vector<uint8_t> frame(message.begin() + at, message.begin() + std::min(message.size(), at + 8));
        adapter.queueFrame(0x93010020u, frame);
    }
}

const std::string readTimedOut = "read: WaitUntilReceiveMessageOrTimeout == false buffer empty";

class PerCall : public ::testing::Test {
protected:
    void SetUp() override {
        adapter = zcansim::Adapter::load(L"full");
        adapter->reset();
        host = InProcessHost::create();
        api = makeApi(host);
    }
    void queueMessage(const std::vector<uint8_t>& message) { ::queueMessage(*adapter, message); }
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
    EXPECT_EQ(received, std::vector<std::string>{readTimedOut});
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
    EXPECT_EQ(error->texts(), std::vector<std::string>{readTimedOut});
    EXPECT_TRUE(destroyedWithin(host, watch, std::chrono::seconds(20)));
}

// ---- the starters return while their operation still runs ---------------------

// A starter whose operation cannot end by itself within the test: a read on
// an empty bus, a write whose sends fail, each with a time-out of a minute.
// Its script call must have returned before the operation ended, and the
// operation must then end as soon as the bus lets it.
struct StarterCase {
    const char* name;
    const char* method;
    FB::variant first;
    std::function<void(zcansim::Adapter&)> hold; // keeps the operation going
    std::function<void(zcansim::Adapter&)> let;  // lets it end
    const char* busyEntryPoint;                  // called again and again meanwhile, or null
    std::string answer;
};

void PrintTo(const StarterCase& c, std::ostream* os) { *os << c.name; }

class Starter : public PerCall, public ::testing::WithParamInterface<StarterCase> {};

TEST_P(Starter, ReturnsBeforeItsOperationEnds) {
    const StarterCase& c = GetParam();
    auto callback = host->makeCallback();
    c.hold(*adapter);
    const size_t posted = host->postedCount();
    EXPECT_TRUE(api->Invoke(c.method, {c.first, FB::variant(callback), 60000}).empty());
    // Nothing raised yet: an operation that ran within the call would have
    // queued its answer by now.
    EXPECT_EQ(host->postedCount(), posted);
    EXPECT_EQ(callback->count(), 0u);
    if (c.busyEntryPoint) {
        const int calls = adapter->callCount(c.busyEntryPoint);
        EXPECT_TRUE(host->pumpUntil([&] { return adapter->callCount(c.busyEntryPoint) > calls + 10; }));
        EXPECT_EQ(callback->count(), 0u);
    }
    c.let(*adapter);
    auto answer = callback->next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->method, "done");
    EXPECT_EQ(answer->texts(), std::vector<std::string>{c.answer});
}

INSTANTIATE_TEST_SUITE_P(
    Can, Starter,
    ::testing::Values(
        StarterCase{"readCan", "readCan", 5, [](zcansim::Adapter&) {},
                    [](zcansim::Adapter& a) { queueMessage(a, {3, 0, 10, 20, 30}); }, nullptr, "3,0,10,20,30"},
        StarterCase{"readCanRaw", "readCanRaw", 8, [](zcansim::Adapter&) {},
                    [](zcansim::Adapter& a) { a.queueFrame(0x93010020u, {7, 8}); }, nullptr, "7,8"},
        // Every send fails and is tried again until the time-out.
        StarterCase{"writeCan", "writeCan", "1,2,3", [](zcansim::Adapter& a) { a.setStatus("SendCANMess", -3); },
                    [](zcansim::Adapter& a) { a.clearStatus("SendCANMess"); }, "SendCANMess", "Success"}),
    caseName<StarterCase>);

// ---- reads overlap ------------------------------------------------------------

// A read with a short time-out, started while a read with a long one waits on
// the empty bus, answers its time-out while the first still waits; the first
// then takes the message that comes.
struct OverlapCase {
    const char* name;
    const char* first;
    const char* second;
};

void PrintTo(const OverlapCase& c, std::ostream* os) { *os << c.name; }

class Overlap : public PerCall, public ::testing::WithParamInterface<OverlapCase> {};

TEST_P(Overlap, AShortReadAnswersWhileALongOneStillWaits) {
    const OverlapCase& c = GetParam();
    auto first = host->makeCallback();
    auto second = host->makeCallback();
    api->Invoke(c.first, {100, FB::variant(first), 60000});
    api->Invoke(c.second, {100, FB::variant(second), 300});
    ASSERT_TRUE(host->pumpUntil([&] { return second->count() == 1; }));
    EXPECT_EQ(first->count(), 0u) << "the first read answered before the second";
    EXPECT_EQ(second->calls()[0].method, "error");
    EXPECT_EQ(second->calls()[0].texts(), std::vector<std::string>{readTimedOut});

    queueMessage({2, 0, 5, 6});
    auto done = first->next();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->method, "done");
    EXPECT_EQ(done->texts(), std::vector<std::string>{"2,0,5,6"});
    EXPECT_EQ(second->count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Can, Overlap,
                         ::testing::Values(OverlapCase{"TwoReads", "readCan", "readCan"},
                                           OverlapCase{"TwoRawReads", "readCanRaw", "readCanRaw"},
                                           OverlapCase{"ReadThenRawRead", "readCan", "readCanRaw"},
                                           OverlapCase{"RawReadThenRead", "readCanRaw", "readCan"}),
                         caseName<OverlapCase>);

// ---- what the page can pass to the real object --------------------------------

// Each method with parameters counts them as its member does.
TEST(PageCalls, EachMethodWithParametersRefusesOneArgumentTooMany) {
    auto adapter = zcansim::Adapter::load(L"full");
    auto host = InProcessHost::create();
    auto api = makeApi(host);
    const std::vector<std::pair<const char*, int>> arities = {
        {"openSocket", 6}, {"closeSocket", 1},  {"writeStringSocket", 2}, {"writeDataSocket", 2},
        {"hijackSocket", 2}, {"releaseHijackedSocket", 1}, {"openSerial", 1}, {"readSerial", 3},
        {"writeSerial", 3}, {"download", 4}, {"uploadFileId", 3}, {"uploadData", 3}, {"openCan", 1},
        {"readCan", 3}, {"writeCan", 3}, {"readCanRaw", 3}, {"configCan", 1}, {"setDebugLevel", 1},
        {"getDriverVersion", 1}};
    for (const auto& [name, arity] : arities) {
        try {
            api->Invoke(name, FB::VariantList(arity + 1, FB::variant::null()));
            ADD_FAILURE() << name << " accepted " << arity + 1 << " arguments";
        } catch (const FB::invalid_arguments& e) {
            EXPECT_EQ(std::string(e.what()), "Too many arguments, expected " + std::to_string(arity) + ".") << name;
        }
    }
    host->pump();
    EXPECT_TRUE(host->console()->lines().empty());
}

// The values a page passes to the CAN traffic methods, as their members' types
// take or refuse them: counts are unsigned, time-outs signed (a negative one
// is a time-out already over), byte lists are texts.
struct ValueCase {
    const char* name;
    const char* method;
    FB::VariantList args; // the callback object goes in where this holds null
    int refusedAt;        // 0: accepted
    const char* event;
    std::string answer;
};

void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class PageValue : public PerCall, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(PageValue, ReachesTheMemberOrIsRefused) {
    const ValueCase& c = GetParam();
    auto callback = host->makeCallback();
    FB::VariantList args = c.args;
    for (FB::variant& v : args)
        if (v.is_null())
            v = FB::variant(callback);
    if (c.refusedAt) {
        try {
            api->Invoke(c.method, args);
            ADD_FAILURE() << "accepted";
        } catch (const FB::invalid_arguments& e) {
            const std::string text = e.what();
            EXPECT_EQ(text.rfind("Invalid argument conversion from ", 0), 0u) << text;
            const std::string at = " at index " + std::to_string(c.refusedAt);
            EXPECT_TRUE(text.size() > at.size() && text.compare(text.size() - at.size(), at.size(), at) == 0)
                << text;
        }
        host->pump();
        EXPECT_EQ(callback->count(), 0u);
        return;
    }
    EXPECT_TRUE(api->Invoke(c.method, args).empty());
    auto answer = callback->next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->method, c.event);
    EXPECT_EQ(answer->texts(), std::vector<std::string>{c.answer});
}

const FB::variant cb = FB::variant::null();

INSTANTIATE_TEST_SUITE_P(
    Can, PageValue,
    ::testing::Values(
        ValueCase{"ReadNegativeTimeout", "readCan", {10, cb, -1}, 0, "error", readTimedOut},
        ValueCase{"ReadNegativeCount", "readCan", {-1, cb, 10}, 1, "", ""},
        ValueCase{"ReadNumberAsCallback", "readCan", {10, 5, 10}, 2, "", ""},
        ValueCase{"ReadTimeoutBeyondInt", "readCan", {10, cb, 2147483648.0}, 3, "", ""},
        ValueCase{"RawNegativeTimeout", "readCanRaw", {10, cb, -1}, 0, "error", readTimedOut},
        ValueCase{"RawNegativeCount", "readCanRaw", {-1, cb, 10}, 1, "", ""},
        ValueCase{"RawTimeoutBeyondInt", "readCanRaw", {10, cb, 2147483648.0}, 3, "", ""},
        // The first send goes out before the time-out is looked at.
        ValueCase{"WriteNegativeTimeout", "writeCan", {"1,2", cb, -1}, 0, "done", "Success"},
        ValueCase{"WriteNumberAsByteList", "writeCan", {5, cb, 1000}, 0, "done", "Success"},
        ValueCase{"WriteNullByteList", "writeCan", {FB::variant(), cb, 1000}, 1, "", ""},
        ValueCase{"WriteTimeoutBeyondInt", "writeCan", {"1", cb, 2147483648.0}, 3, "", ""}),
    caseName<ValueCase>);

} // namespace
