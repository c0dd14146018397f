// The serial methods through the real scripting object: their script
// signatures, readSerial and writeSerial on threads of their own (the script
// call returns before any event, and calls run at the same time), and
// teardown of the page while a long read waits.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <memory>
#include <string>
#include <type_traits>

#include "api/CorvaneTesslineAPI.h"
#include "tests/serial/PtyPeer.h"
#include "tests/serial/SerialSeams.h"
#include "tests/support/InProcessHost.h"

using test::InProcessHost;
using Clock = std::chrono::steady_clock;

namespace {

// What a page sees of the six methods: their parameter and result types.
static_assert(std::is_same_v<decltype(&CorvaneTesslineAPI::openSerial),
                             std::string (CorvaneTesslineAPI::*)(const std::string&)>);
static_assert(std::is_same_v<decltype(&CorvaneTesslineAPI::closeSerial), int (CorvaneTesslineAPI::*)()>);
static_assert(std::is_same_v<decltype(&CorvaneTesslineAPI::readSerial),
                             void (CorvaneTesslineAPI::*)(unsigned int, const FB::JSObjectPtr&, int)>);
static_assert(std::is_same_v<decltype(&CorvaneTesslineAPI::writeSerial),
                             void (CorvaneTesslineAPI::*)(const std::string&, const FB::JSObjectPtr&, int)>);
static_assert(std::is_same_v<decltype(&CorvaneTesslineAPI::getSerialPorts), std::wstring (CorvaneTesslineAPI::*)()>);
static_assert(std::is_same_v<decltype(&CorvaneTesslineAPI::getSerialConfig), void (CorvaneTesslineAPI::*)()>);

const std::string kPort = "com22";

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

bool waitFor(const std::function<bool()>& condition) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The next event of the callback, within a few seconds.
void expectEvent(test::RecordingCallback& callback, const std::string& method, const std::vector<std::string>& texts) {
    auto call = callback.next(std::chrono::seconds(5));
    ASSERT_TRUE(call) << "no " << method;
    EXPECT_EQ(call->method, method);
    EXPECT_EQ(call->texts(), texts);
}

const std::string kNothingRead = "Fail. Couldn't read anything.";

// More bytes than the far end takes while it reads nothing: the line stops.
std::string manyBytes() {
    std::string list = "1";
    for (int i = 1; i < 60000; ++i)
        list += ",1";
    return list;
}

class SerialScript : public ::testing::Test {
protected:
    void SetUp() override {
        peer = std::make_unique<test::PtyPeer>();
        ASSERT_EQ(peer->failure(), "");
        ASSERT_TRUE(peer->open(kPort));
        host = InProcessHost::create();
        api = std::make_shared<CorvaneTesslineAPI>(nullptr, host);
        ASSERT_EQ(api->Invoke("openSerial", {"com22,115200,no,one"}).convert_cast<std::string>(), "Ok.");
    }
    void TearDown() override {
        if (api) {
            host->shutdown();
            std::weak_ptr<CorvaneTesslineAPI> watch = api;
            api.reset();
            EXPECT_TRUE(host->pumpUntil([&] { return watch.expired(); }, std::chrono::seconds(20)));
        }
        peer.reset();
    }

    // The script call; its time on the test's (the main) thread.
    long long call(const std::string& method, const FB::VariantList& args) {
        const auto start = Clock::now();
        EXPECT_TRUE(api->Invoke(method, args).empty());
        return msSince(start);
    }

    // The page goes away while an operation is under way: the operation
    // leaves and releases the object, which closes the port, without an
    // event and without holding up the main thread.
    void tearDownPromptly(test::RecordingCallback& callback) {
        const auto start = Clock::now();
        host->shutdown();
        std::weak_ptr<CorvaneTesslineAPI> watch = api;
        api.reset();
        EXPECT_LT(msSince(start), 1000);
        EXPECT_TRUE(host->pumpUntil([&] { return watch.expired(); }, std::chrono::seconds(5)));
        // The reference expires as the destructor starts on the operation's
        // thread; the port closes as it runs.
        EXPECT_TRUE(waitFor([&] { return !peer->isOpen(kPort); }));
        EXPECT_LT(msSince(start), 3000);
        host->pump();
        EXPECT_EQ(callback.count(), 0u);
    }

    std::unique_ptr<test::PtyPeer> peer;
    std::shared_ptr<InProcessHost> host;
    std::shared_ptr<CorvaneTesslineAPI> api;
};

TEST_F(SerialScript, AReadReturnsAtOnceAndASecondReadAnswersWhileTheFirstWaits) {
    auto first = host->makeCallback();
    auto second = host->makeCallback();
    EXPECT_LT(call("readSerial", {1, FB::variant(first), 8000}), 1000);
    EXPECT_EQ(first->count(), 0u);
    EXPECT_LT(call("readSerial", {1, FB::variant(second), 300}), 1000);
    expectEvent(*second, "error", {kNothingRead, "0"});
    EXPECT_EQ(first->count(), 0u);
    ASSERT_TRUE(peer->send(kPort, {65}));
    expectEvent(*first, "done", {"65"});
}

TEST_F(SerialScript, AWriteThatTheFarEndHoldsOffReturnsAtOnce) {
    test::SerialSystemGuard seam;
    test::WriteWatch::install(seam);
    auto callback = host->makeCallback();
    EXPECT_LT(call("writeSerial", {manyBytes(), FB::variant(callback), 8000}), 1000);
    EXPECT_EQ(callback->count(), 0u);
    ASSERT_TRUE(waitFor([] { return test::WriteWatch::heldOff().load(); }));
    EXPECT_EQ(callback->count(), 0u);
    // The page closes the port: the write ends, cut short.
    EXPECT_EQ(api->Invoke("closeSerial", {}).convert_cast<int>(), 0);
    expectEvent(*callback, "error", {"Fail. Wrote less data than expected (or time-out occured)"});
}

TEST_F(SerialScript, TeardownWhileALongReadWaitsClosesThePortPromptly) {
    test::SerialSystemGuard seam;
    test::ReadWatch::install(seam);
    auto callback = host->makeCallback();
    call("readSerial", {1, FB::variant(callback), 60000});
    ASSERT_TRUE(waitFor([] { return test::ReadWatch::calls() >= 2; }));
    // The read leaves after its slice.
    tearDownPromptly(*callback);
}

TEST_F(SerialScript, TeardownWhileAWriteIsHeldOffClosesThePortPromptly) {
    test::SerialSystemGuard seam;
    test::WriteWatch::install(seam);
    auto callback = host->makeCallback();
    call("writeSerial", {manyBytes(), FB::variant(callback), 60000});
    ASSERT_TRUE(waitFor([] { return test::WriteWatch::heldOff().load(); }));
    // The write leaves after its chunk.
    tearDownPromptly(*callback);
}

TEST_F(SerialScript, TheOtherMethodsAnswerThroughTheObject) {
    EXPECT_EQ(api->Invoke("closeSerial", {}).convert_cast<int>(), 0);
    EXPECT_EQ(api->Invoke("closeSerial", {}).convert_cast<int>(), 1);
    EXPECT_EQ(api->Invoke("getSerialPorts", {}).convert_cast<std::wstring>(), CorvaneIOSerial::getSerialPorts());
    host->console()->clear();
    EXPECT_TRUE(api->Invoke("getSerialConfig", {}).empty());
    EXPECT_EQ(host->console()->lines(), (std::vector<std::string>{"0 times", "259"}));
    // A negative time-out reaches the component as it is: -2 is a wait of
    // about 49 days, ended by the close.
    auto callback = host->makeCallback();
    ASSERT_EQ(api->Invoke("openSerial", {"com22,115200,no,one"}).convert_cast<std::string>(), "Ok.");
    call("readSerial", {1, FB::variant(callback), -2});
    EXPECT_FALSE(callback->next(std::chrono::milliseconds(1500)));
    EXPECT_EQ(api->Invoke("closeSerial", {}).convert_cast<int>(), 0);
    expectEvent(*callback, "error", {kNothingRead, "0"});
}

} // namespace
