// CorvaneIOCan against the simulated USB-CAN adapter: binding the driver,
// setting the adapter up, the configuration, frame reads and writes, the
// device information, console lines and their threshold, and reads and
// writes on worker threads.
//
// The simulated ZCAN4USBFX.DLL is loaded by the test by its full path; the
// component's own load by bare name then finds that module. Each test loads
// exactly one variant and unloads it again, so the next test starts with no
// ZCAN4USBFX.DLL in the process.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "can/CorvaneIOCan.h"
#include "drivers/zcan4usbfx/SimulatedAdapter.h"
#include "tests/support/InProcessHost.h"
#include "tests/support/Threads.h"

using test::InProcessHost;
using Lines = std::vector<std::string>;

namespace {

// The same identifier appears in three forms in the expectations: 0x93010020 is 2466316320 where
// the driver's call log prints it unsigned, -1828650976 where a console line prints it signed, and
// 318832672 in getConfig, which leaves bit 31 out. Bit 31 carries the extended flag, so a change
// here must be carried into the literal numbers further down.
constexpr uint32_t kReceiveId = 0x93010020u;         // the start receive identifier, extended
// Reads accept a frame with this identifier as well as one with kReceiveId while the stored
// receive identifier has bit 31 set, so tests mix both in one message.
constexpr uint32_t kReceiveIdBit31Clear = 0x13010020u; // the same identifier in a frame without bit 31
constexpr uint32_t kSendId = 0x94000120u;            // 2483028256
constexpr uint32_t kForeignId = 0x123u;              // 291

// The identifiers are shown without bit 31, which appears as the IDE flag instead: 318832672 is
// 0x13010020 and 335544608 is 0x14000120, the low parts of kReceiveId and kSendId.
const std::string kDefaultConfig =
    "{\"baud\":1000,\"readID\":318832672,\"readIDE\":true,\"writeID\":335544608,\"writeIDE\":true}";
// The answer of read and of readRaw when the time-out passes with no byte gathered. Once read has
// gathered bytes, the byte list stands in the place of "buffer empty".
const std::string kEmpty = "read: WaitUntilReceiveMessageOrTimeout == false buffer empty";
const std::string kBadInput = "Fail. Incorrect input parameter";
const std::string kConfigured = "Succesfully configured";
const std::string kNotConverted = "CorvaneIOCan::configCan => property did not convert_cast correctly";

std::string notFound(const std::string& key) {
    return "CorvaneIOCan::configCan => property " + key + " not found";
}

// One event a callback object received: its method and its one text.
struct Event {
    // Carried as plain text, so that one equality check covers both which callback method was
    // called and what it was told.
    std::string method;
    std::string text;
    bool operator==(const Event& o) const { return method == o.method && text == o.text; }
};
// GoogleTest finds this operator when a comparison fails and prints, for example, done("3,0,10")
// instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << e.method << "(\"" << e.text << "\")";
}
Event done(const std::string& text) { return {"done", text}; }
Event error(const std::string& text) { return {"error", text}; }

// The next event of the callback, pumping the host up to the time-out.
Event nextEvent(test::RecordingCallback& callback,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // A missing call and a call with the wrong number of arguments are turned into events of their
    // own. They equal no expected event, so the caller's comparison fails with readable text and
    // texts[0] is not reached on an empty list.
    auto call = callback.next(timeout);
    if (!call)
        return {"<no event>", ""};
    const auto texts = call->texts();
    if (texts.size() != 1)
        return {call->method, "<" + std::to_string(texts.size()) + " arguments>"};
    return {call->method, texts[0]};
}

// The one event of an operation that has ended: a second one is a failure.
Event onlyEvent(test::RecordingCallback& callback) {
    // The second look has a time-out of 0, so it finds just what has been delivered or is ready by
    // then. It fits operations that ran to their end on the test's thread; for a worker, join the
    // thread first.
    const Event event = nextEvent(callback);
    EXPECT_FALSE(callback.next(std::chrono::milliseconds(0))) << "a second event after " << event;
    return event;
}

// Builds the text form in which the component reports and accepts bytes: decimal numbers with
// commas between them and none at the ends. An empty vector gives an empty string, which is the
// list of a write without data.
std::string byteList(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i)
        text += (i ? "," : "") + std::to_string(bytes[i]);
    return text;
}

// A message cut into the data bytes of frames of up to 8.
std::vector<std::vector<uint8_t>> framesOf(const std::vector<uint8_t>& message) {
    // A message of 20 bytes gives frames of 8, 8 and 4; std::min keeps the last end iterator
    // inside the message. An empty message gives no frame at all, unlike a write of an empty list,
    // which sends one frame of length 0.
    std::vector<std::vector<uint8_t>> frames;
    for (size_t at = 0; at < message.size(); at += 8)
        frames.emplace_back(message.begin() + at, message.begin() + std::min(at + 8, message.size()));
    return frames;
}

// The values wrap at 256 through the cast: countingBytes(9, 250) gives 250 to 255 and then 0, 1,
// 2. Tests use a different start value where bytes of two messages or frames must be told apart.
std::vector<uint8_t> countingBytes(int n, int first = 1) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < n; ++i)
        bytes.push_back(uint8_t(first + i));
    return bytes;
}

using test::Threads;

// Waits, without pumping, until the condition holds or the time-out passes.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // The condition is tested before the clock, so it gets at least one chance even with a
    // time-out of 0. Since the host is not pumped here, the condition must not depend on a worker
    // whose console line or event still needs the main thread.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

bool libraryInProcess() {
    // GetModuleHandleW does not raise the module's reference count, so asking does not itself keep
    // the library loaded.
    return GetModuleHandleW(L"ZCAN4USBFX.DLL") != nullptr;
}

// A component built against one variant of the simulated adapter. The
// adapter's log and counters are cleared once the constructor has run; what
// the constructor did is kept in constructorCalls.
class CanTest : public ::testing::Test {
protected:
    void SetUp() override {
        host = InProcessHost::create();
        useAdapter(L"full");
    }

    void TearDown() override {
        // The module stays in the process while one load of it is outstanding, and both the
        // component and the adapter object hold one. Both are released before the check, so a
        // failure here means that a reference was left behind.
        can.reset();
        adapter.reset();
        EXPECT_FALSE(libraryInProcess()) << "ZCAN4USBFX.DLL is still loaded after the component is gone";
    }

    void useAdapter(const std::wstring& variant) {
        // The old component goes before its adapter is replaced. Without both resets the earlier
        // module would still be in the process, and a load by bare name could find the wrong
        // variant.
        can.reset();
        adapter.reset();
        // A failed ASSERT leaves just this function, not its caller. As it is called from SetUp,
        // GoogleTest then skips the test's body, so no test runs with a null adapter or component.
        ASSERT_FALSE(libraryInProcess()) << "an earlier ZCAN4USBFX.DLL is still loaded";
        adapter = zcansim::Adapter::load(variant);
        ASSERT_TRUE(adapter) << "the simulated adapter did not load from " << std::string(variant.begin(), variant.end());
        // Two resets bracket the constructor. The first makes the log start with the constructor's
        // own calls; the second, after they have been copied, lets each test count from zero. The
        // copies must be taken before the second reset, which empties the log.
        adapter->reset();
        can = std::make_unique<CorvaneIOCan>(host);
        constructorCalls = driverCalls();
        constructorLines = lines();
        adapter->reset();
    }

    // The driver calls since the last reset (GetNumCANMess is not logged).
    Lines driverCalls() const {
        Lines calls;
        std::istringstream in(adapter->callLog());
        for (std::string line; std::getline(in, line);)
            calls.push_back(line);
        return calls;
    }

    // Console lines are kept by the host, not by the adapter, so adapter->reset() does not remove
    // them; a test that looks at lines twice calls clearLines in between.
    Lines lines() const { return host->console()->lines(); }
    void clearLines() { host->console()->clear(); }

    // Takes the frames out of the adapter in the order they were sent, so a second call returns
    // just those sent since. sentCount() is the way to look without taking.
    std::vector<zcansim::SentFrame> sentFrames() {
        std::vector<zcansim::SentFrame> frames;
        while (auto frame = adapter->takeSent())
            frames.push_back(*frame);
        return frames;
    }

    // The operations, run on the test's thread: console lines are passed at
    // once, the event is delivered when the callback pumps the host.
    Event read(unsigned count, int timeoutMs) {
        // A fresh callback for each operation keeps events apart: what a previous operation might
        // still deliver cannot be mistaken for the answer to this one.
        auto callback = host->makeCallback();
        can->read(count, callback, timeoutMs);
        return onlyEvent(*callback);
    }
    Event readRaw(unsigned count, int timeoutMs) {
        auto callback = host->makeCallback();
        can->readRaw(count, callback, timeoutMs);
        return onlyEvent(*callback);
    }
    Event write(const std::string& list, int timeoutMs) {
        auto callback = host->makeCallback();
        can->write(list, callback, timeoutMs);
        return onlyEvent(*callback);
    }

    // The properties are set in the order given, but that order has no influence on the component,
    // which looks its keys up in a fixed sequence: baud, readID, readIDE, writeID, writeIDE. A key
    // left out here is absent from the object and not null.
    bool configure(const std::vector<std::pair<std::string, FB::variant>>& properties) {
        auto object = host->makeObject();
        for (const auto& p : properties)
            object->setProperty(p.first, p.second);
        return can->configCan(object);
    }

    // Members are destroyed in reverse order, so the component goes first, then the adapter, then
    // the host. Keep the component last if members are added or moved, because it uses the other
    // two.
    std::shared_ptr<InProcessHost> host;
    std::unique_ptr<zcansim::Adapter> adapter;
    std::unique_ptr<CorvaneIOCan> can;
    Lines constructorCalls;
    Lines constructorLines;
};

// GoogleTest appends this text to the test's name, so each row's name must be unique within its
// suite and consist of letters, digits and underscores.
template <class Row> std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    return info.param.name;
}

// ---- construction, binding and lifecycle -----------------------------------

TEST_F(CanTest, ConstructorResetsTheAdapterSetsTheBitRateAndStartsReception) {
    EXPECT_TRUE(can->isLoaded());
    // These three calls in this order are the set-up that configCan repeats after its keys are
    // applied. The third passes the receive identifier with bit 31 set, as the unsigned number
    // 2466316320.
    EXPECT_EQ(constructorCalls, (Lines{"ResetInterface(0,0)", "SetCANBaud(0,0,1000)", "RecCANMess(0,0,2466316320,6)"}));
    // Every line of the constructor is below the visible level at the start.
    EXPECT_EQ(constructorLines, Lines{});
    EXPECT_EQ(can->statusText(), "Success");
    EXPECT_EQ(can->getConfig(), kDefaultConfig);
}

TEST_F(CanTest, ConstructorStopsAtAHostThatCannotReachItsWindowBeforeLoadingTheLibrary) {
    // With the fixture's component gone and the log emptied, anything in the log afterwards must
    // come from the constructor that throws. An empty log shows that it gave up before its first
    // driver call.
    can.reset();
    adapter->reset();
    auto unreachable = InProcessHost::create(InProcessHost::Page::Unreachable);
    EXPECT_THROW(CorvaneIOCan{unreachable}, FB::script_error);
    EXPECT_EQ(driverCalls(), Lines{});
}

TEST_F(CanTest, WorksOnAPageWithoutAConsoleAndWhenTheConsoleFails) {
    auto withoutConsole = InProcessHost::create(InProcessHost::Page::WithoutConsole);
    auto noWindow = InProcessHost::create(InProcessHost::Page::NoWindow);
    // A console whose log method the page does not have: each call fails.
    auto brokenConsole = InProcessHost::create(InProcessHost::Page::WithoutConsole);
    // The window does have a console here, but an object without a log method. This reaches a
    // different path from a page without a console: the object is found and the call on it fails.
    brokenConsole->window()->setProperty("console", FB::variant(FB::JSObjectPtr(brokenConsole->makeObject())));
    for (const auto& page : {withoutConsole, noWindow, brokenConsole}) {
        // The component is destroyed before host is replaced, so it never outlives the fixture's
        // reference to the page it was made for.
        can.reset();
        host = page;
        can = std::make_unique<CorvaneIOCan>(host);
        // Raised so that configCan and write have lines to send; at the starting level their lines
        // would be held back and a failing console would not be touched.
        can->mDebugLevel = 1;
        adapter->reset();
        EXPECT_TRUE(configure({{"baud", 500}}));
        EXPECT_EQ(write("1,2,3", 100), done("Success"));
        EXPECT_EQ(read(10, 0), error(kEmpty));
        // The read adds nothing to this list: it polls GetNumCANMess, which is not logged, finds
        // no frame and so makes no fetch. The identifiers are still the default ones because baud
        // was the one key given.
        EXPECT_EQ(driverCalls(), (Lines{"ResetInterface(0,0)", "SetCANBaud(0,0,500)", "RecCANMess(0,0,2466316320,6)",
                                        "SendCANMess(0,0,2483028256,7,3)"}));
    }
}

// A plain TEST, because the fixture would load the simulated library. The first assertion makes
// sure that no earlier test left it behind; otherwise the component would find it by name and
// count as loaded.
TEST(CanWithoutLibrary, IsInertAndStillGivesTheFixedLists) {
    ASSERT_FALSE(libraryInProcess());
    auto host = InProcessHost::create();
    {
        // The inner scope destroys the component before the two lists are asked for again, this
        // time as static calls without an object.
        CorvaneIOCan can(host);
        EXPECT_FALSE(can.isLoaded());
        // "CorvaneIOCan:ZCAN4USBFX.DLL NOT LOADED" is a level 0 line.
        EXPECT_EQ(host->console()->lines(), Lines{});
        EXPECT_EQ(can.getBaudRates(), "10,20,50,100,125,250,500,800,1000");
        EXPECT_EQ(can.getInterfaces(), "0,1,2,3,4,5,6,7,8,9");
        EXPECT_EQ(can.openCan("a,b,c,d"), "Ok.");
        EXPECT_EQ(can.closeCan(), 0);
        EXPECT_EQ(can.getConfig(), kDefaultConfig);
    }
    EXPECT_EQ(CorvaneIOCan::getBaudRates(), "10,20,50,100,125,250,500,800,1000");
    EXPECT_EQ(CorvaneIOCan::getInterfaces(), "0,1,2,3,4,5,6,7,8,9");
    EXPECT_FALSE(libraryInProcess());
}

TEST_F(CanTest, DestroyingOneOfTwoComponentsLeavesTheOtherUsingEveryEntryPoint) {
    // The second constructor runs the whole set-up again on the shared adapter. SetUp emptied the
    // log after the first component, so the three calls below are those of the second one alone.
    auto second = std::make_unique<CorvaneIOCan>(host);
    EXPECT_TRUE(second->isLoaded());
    EXPECT_EQ(driverCalls(), (Lines{"ResetInterface(0,0)", "SetCANBaud(0,0,1000)", "RecCANMess(0,0,2466316320,6)"}));
    // Move assignment destroys the component that can held before. If its destructor unloaded the
    // library for both or cleared shared entry points, the calls below would have nothing to
    // reach.
    can = std::move(second); // the first one is destroyed here
    ASSERT_TRUE(libraryInProcess());
    adapter->reset();

    EXPECT_TRUE(configure({{"baud", 250}}));                 // ResetInterface, SetCANBaud, RecCANMess
    EXPECT_EQ(write("1,2,3", 100), done("Success"));         // SendCANMess
    adapter->queueFrame(kReceiveId, {3, 0, 10, 20, 30});
    EXPECT_EQ(read(10, 1000), done("3,0,10,20,30"));        // GetNumCANMess, GetCANMess
    EXPECT_EQ(can->getDevices(), "Version:1.0,Feature:0,Manufacture:Simulated CAN,CANControllers:SJA1000;");
    EXPECT_EQ(driverCalls(), (Lines{"ResetInterface(0,0)", "SetCANBaud(0,0,250)", "RecCANMess(0,0,2466316320,6)",
                                    "SendCANMess(0,0,2483028256,7,3)", "GetCANMess(0,0)", "GetInfo(0,0)"}));
    // Checked through the counter because the polls are left out of the call log.
    EXPECT_GE(adapter->callCount("GetNumCANMess"), 1);
}

// ---- a library that lacks one entry point ------------------------------------

struct MissingEntry {
    std::string name;
};
void PrintTo(const MissingEntry& row, std::ostream* os) { *os << row.name; }

// Runs one test for each entry point that the simulated library can lack. The variant's name is
// built from the entry's name, "without-GetInfo" for instance, so a new row needs a library
// variant of that name.
class CanWithoutEntryPoint : public CanTest, public ::testing::WithParamInterface<MissingEntry> {
protected:
    // Replaces the base SetUp instead of calling it, since that one would load the full variant
    // first.
    void SetUp() override {
        host = InProcessHost::create();
        const std::string& entry = GetParam().name;
        useAdapter(L"without-" + std::wstring(entry.begin(), entry.end()));
    }
    bool missing(const std::string& entry) const { return GetParam().name == entry; }
};

TEST_P(CanWithoutEntryPoint, ConstructionCompletesAndTheOperationsThatNeedItFail) {
    const std::string& entry = GetParam().name;
    EXPECT_TRUE(can->isLoaded());
    EXPECT_EQ(constructorLines, Lines{});
    // The constructor passes over a missing step and still makes the others. Without SetCANBaud,
    // for example, it calls ResetInterface and RecCANMess. configCan further down differs: it ends
    // at the missing step, so the same variant gives ResetInterface alone.
    Lines setUp;
    for (const auto& step : {std::make_pair("ResetInterface", "ResetInterface(0,0)"),
                             std::make_pair("SetCANBaud", "SetCANBaud(0,0,1000)"),
                             std::make_pair("RecCANMess", "RecCANMess(0,0,2466316320,6)")})
        if (!missing(step.first))
            setUp.push_back(step.second);
    EXPECT_EQ(constructorCalls, setUp);

    // configCan stops at a set-up step without its entry point.
    can->mDebugLevel = 1;
    // The other four entry points play no part in the set-up, so configCan succeeds without them.
    const bool setUpStep = missing("ResetInterface") || missing("SetCANBaud") || missing("RecCANMess");
    EXPECT_EQ(configure({}), !setUpStep);
    const Lines configLines = lines();
    ASSERT_FALSE(configLines.empty());
    EXPECT_EQ(configLines.back(),
              setUpStep ? "CorvaneIOCan::configCan => " + entry + " not found in ZCAN4USBFX.DLL" : kConfigured);
    Lines configCalls;
    for (const auto& step : {std::make_pair("ResetInterface", "ResetInterface(0,0)"),
                             std::make_pair("SetCANBaud", "SetCANBaud(0,0,1000)"),
                             std::make_pair("RecCANMess", "RecCANMess(0,0,2466316320,6)")}) {
        if (missing(step.first))
            break;
        configCalls.push_back(step.second);
    }
    EXPECT_EQ(driverCalls(), configCalls);
    adapter->reset();

    // The reads need GetNumCANMess and GetCANMess, the write SendCANMess,
    // the device information GetInfo.
    const bool readMissing = missing("GetNumCANMess") || missing("GetCANMess");
    // The first two data bytes hold the length, low byte first: 3 and 0 announce three bytes, and
    // the message is reported with its length bytes. readRaw knows no such prefix and hands on the
    // frame's bytes as they are.
    adapter->queueFrame(kReceiveId, {3, 0, 10, 20, 30});
    EXPECT_EQ(read(10, 100), readMissing ? error("Not implemented") : done("3,0,10,20,30"));
    adapter->queueFrame(kReceiveId, {7, 8});
    EXPECT_EQ(readRaw(10, 100), readMissing ? error("Not implemented") : done("7,8"));
    // If either entry point for reading is missing, both queued frames must still be held: a read
    // that can poll but not fetch, or the reverse, must not touch the adapter before it reports
    // "Not implemented".
    EXPECT_EQ(adapter->heldCount(), readMissing ? 2 : 0);
    EXPECT_EQ(write("1,2", 100), missing("SendCANMess") ? error("Not implemented") : done("Success"));
    EXPECT_EQ(adapter->sentCount(), missing("SendCANMess") ? 0 : 1);
    EXPECT_EQ(can->getDevices(), missing("GetInfo")
                                     ? "Not implemented"
                                     : "Version:1.0,Feature:0,Manufacture:Simulated CAN,CANControllers:SJA1000;");

    // The missing entry point was never reached.
    EXPECT_EQ(adapter->callCount(entry), 0);
    // rfind with position 0 tests whether the line begins with the text. The parenthesis ends the
    // name, so an entry name that is just the beginning of another would not match it.
    for (const auto& call : driverCalls())
        EXPECT_NE(call.rfind(entry + "(", 0), 0u) << call;
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, CanWithoutEntryPoint,
                         ::testing::Values(MissingEntry{"SetCANBaud"}, MissingEntry{"ResetInterface"},
                                           MissingEntry{"SendCANMess"}, MissingEntry{"RecCANMess"},
                                           MissingEntry{"GetCANMess"}, MissingEntry{"GetNumCANMess"},
                                           MissingEntry{"GetInfo"}),
                         rowName<MissingEntry>);

// ---- console threshold ----------------------------------------------------------

struct Threshold {
    std::string name;
    int level;
    Lines expected;
};
void PrintTo(const Threshold& row, std::ostream* os) { *os << row.name; }

class CanThreshold : public CanTest, public ::testing::WithParamInterface<Threshold> {};

TEST_P(CanThreshold, SendsALineOnlyWhenItsLevelIsBelowTheThreshold) {
    // A line is sent when its level is less than mDebugLevel. Level -1 is thus hidden at -1 and
    // shown at 0; level 0 is hidden at 0 and shown at 1. The component starts at 0, which is why
    // other tests set 1 to see the ordinary lines.
    can->mDebugLevel = GetParam().level;
    // "-4 == mStatus" has level -1; the line of a send status 0 level 0.
    adapter->pushStatus("SendCANMess", -4);
    // The first attempt fails with -4 and is repeated within the time-out of 1000 ms; the second,
    // with status 0, counts as sent. One write therefore yields both lines. Its single byte 5
    // leaves the second byte shown at 0.
    adapter->pushStatus("SendCANMess", 0);
    EXPECT_EQ(write("5", 1000), done("Success"));
    EXPECT_EQ(lines(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, CanThreshold,
    ::testing::Values(Threshold{"MinusOneShowsNothing", -1, {}},
                      Threshold{"ZeroShowsLevelMinusOne", 0, {"-4 == mStatus"}},
                      Threshold{"OneShowsBoth", 1, {"-4 == mStatus", "0 == mStatus: mWriteData[0]:5 mWriteData[1]:0"}}),
    rowName<Threshold>);

// ---- status texts, openCan, closeCan -------------------------------------------

TEST_F(CanTest, StatusTextsOfEveryCode) {
    // Codes 1 and -1 to -16 have texts of their own; the others are shown as "undefined(n);". The
    // last two rows are the ends of the 16-bit signed range.
    const std::vector<std::pair<int, std::string>> texts = {
        {1, "Success"},
        {-1, "for generic fail (no board present)"},
        {-2, "for no response"},
        {-3, "for improper calling parameter"},
        {-4, "for improper response"},
        {-5, "if more than one unit responded"},
        {-6, "if system is busy at this time"},
        {-7, "for failed in bulk write"},
        {-8, "for failed in bulk read"},
        {-9, "for interface not responding"},
        {-10, "if interface config file not loaded properly"},
        {-11, "start driver routine failed"},
        {-12, "load driver routine failed"},
        {-13, "could not open device"},
        {-14, "could not open ISR device"},
        {-15, "could not open ISR thread"},
        {-16, "driver already loaded"},
        {0, "undefined(0);"},
        {2, "undefined(2);"},
        {-17, "undefined(-17);"},
        {32767, "undefined(32767);"},
        {-32768, "undefined(-32768);"},
    };
    for (const auto& [code, text] : texts) {
        SCOPED_TRACE("status " + std::to_string(code));
        EXPECT_EQ(CorvaneIOCan::statusText(code), text);
        // The same text through a driver status: a send that fails with it.
        if (code == 1 || code == 0)
            continue;
        // A status given with setStatus stays in force until it is replaced, cleared or reset,
        // whereas pushStatus queues one for a single call. Time-out 0 limits the write to one
        // attempt.
        adapter->setStatus("SendCANMess", code);
        EXPECT_EQ(write("1", 0), error("write::SendCANMess " + text));
        EXPECT_EQ(can->statusText(), text);
    }
    // The status of the last driver call, also one that counts as success.
    adapter->reset();
    // RecCANMess is the last call of the set-up, so its status is the one that statusText still
    // shows after a success. A status of 0 or 2 given to an earlier step would have been
    // overwritten.
    adapter->setStatus("RecCANMess", 0);
    EXPECT_TRUE(configure({}));
    EXPECT_EQ(can->statusText(), "undefined(0);");
    adapter->setStatus("RecCANMess", 2);
    EXPECT_TRUE(configure({}));
    EXPECT_EQ(can->statusText(), "undefined(2);");
}

TEST_F(CanTest, OpenCanCountsFourFieldsAndTouchesNothing) {
    // One empty field after the last comma is not counted. "a,b,c,d," therefore has four fields
    // and ",,,," four empty ones, while ",,," has three and "a,b,c,d,," five. Empty fields in the
    // middle count, as in "a,,c,d".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a,b,c,d", "Ok."},  {"a,,c,d", "Ok."},       {"a,b,c,d,", "Ok."}, {",,,,", "Ok."},
        {"a,b,c", kBadInput}, {"a,b,c,d,e", kBadInput}, {"", kBadInput},  {"a,b,c,d,,", kBadInput},
        {",,,", kBadInput},
    };
    can->mDebugLevel = 1;
    for (const auto& [text, answer] : cases)
        EXPECT_EQ(can->openCan(text), answer) << '"' << text << '"';
    EXPECT_EQ(driverCalls(), Lines{});
    EXPECT_EQ(lines(), Lines{});
    EXPECT_EQ(can->getConfig(), kDefaultConfig);
}

TEST_F(CanTest, CloseCanAnswersZeroBeforeAndAfterOtherCalls) {
    EXPECT_EQ(can->closeCan(), 0);
    EXPECT_TRUE(configure({{"baud", 125}}));
    EXPECT_EQ(write("1", 0), done("Success"));
    EXPECT_EQ(can->closeCan(), 0);
    EXPECT_EQ(can->closeCan(), 0);
    // Closing does not put the configuration back: the baud rate set above is still the one
    // reported.
    EXPECT_EQ(can->getConfig(),
              "{\"baud\":125,\"readID\":318832672,\"readIDE\":true,\"writeID\":335544608,\"writeIDE\":true}");
}

// ---- configuration ---------------------------------------------------------------

const Lines kSetUpAt1000 = {"ResetInterface(0,0)", "SetCANBaud(0,0,1000)", "RecCANMess(0,0,2466316320,6)"};

// One configuration object with everything it must cause: configCan's answer, the console lines,
// the driver calls, and the configuration read back afterwards. A refused object has no driver
// calls, because the set-up starts after the last key has been dealt with.
struct ConfigCase {
    std::string name;
    std::vector<std::pair<std::string, FB::variant>> properties;
    bool answer;
    std::string config;
    Lines lines;
    Lines driverCalls;
};
void PrintTo(const ConfigCase& row, std::ostream* os) { *os << row.name; }

// Writes the same text as getConfig. The identifiers are passed without the extended flag, which
// has its own argument, and baud is signed because the component shows it as a signed 16-bit
// number.
std::string config(int baud, uint32_t readId, bool readIde, uint32_t writeId, bool writeIde) {
    return "{\"baud\":" + std::to_string(baud) + ",\"readID\":" + std::to_string(readId) +
           ",\"readIDE\":" + (readIde ? "true" : "false") + ",\"writeID\":" + std::to_string(writeId) +
           ",\"writeIDE\":" + (writeIde ? "true" : "false") + "}";
}

// A key that is absent or null gets a "not found" line and leaves its value alone. After a key of
// the wrong type, later keys that are present are passed over without a line, but later absent
// ones are still reported; this is why the refused rows list some keys and not others.
std::vector<ConfigCase> configCases() {
    const std::string readNF = notFound("readID"), readIdeNF = notFound("readIDE"), writeNF = notFound("writeID"),
                      writeIdeNF = notFound("writeIDE"), baudNF = notFound("baud");
    // The baud rate is kept in 16 bits, signed when shown and unsigned when passed to the driver.
    // 70000 becomes 70000 - 65536 = 4464 in both; 40000 is shown as 40000 - 65536 = -25536 but
    // passed as 40000; -250.7 is cut to -250 and passed as 65286.
    auto baudRow = [&](std::string name, FB::variant value, int stored, unsigned passed) {
        return ConfigCase{name,
                          {{"baud", value}},
                          true,
                          config(stored, 318832672, true, 335544608, true),
                          {"mBaudRate was 1000", "mBaudRate set to " + std::to_string(stored), readNF, readIdeNF,
                           writeNF, writeIdeNF, kConfigured},
                          {"ResetInterface(0,0)", "SetCANBaud(0,0," + std::to_string(passed) + ")",
                           "RecCANMess(0,0,2466316320,6)"}};
    };
    // readID is first stored with the extended flag then in force, and readIDE changes bit 31
    // afterwards. For 291 with readIDE false the value goes from 0x80000123, shown as -2147483357,
    // to 291. With -1 each bit is set: the driver gets 4294967295, and getConfig shows the low 29
    // bits, 536870911.
    return {
        baudRow("BaudInt", FB::variant(500), 500, 500),
        baudRow("BaudLong", FB::variant(500L), 500, 500),
        baudRow("BaudDoubleTruncated", FB::variant(250.7), 250, 250),
        baudRow("BaudNegativeDoubleTruncatedTowardZero", FB::variant(-250.7), -250, 65286),
        baudRow("BaudKeepsItsLow16Bits", FB::variant(70000), 4464, 4464),
        baudRow("BaudAbove32767ShownNegative", FB::variant(40000), -25536, 40000),
        {"EmptyObject",
         {},
         true,
         kDefaultConfig,
         {baudNF, readNF, readIdeNF, writeNF, writeIdeNF, kConfigured},
         kSetUpAt1000},
        {"NullCountsAsAbsent",
         {{"baud", FB::variant::null()}, {"readID", FB::variant::null()}},
         true,
         kDefaultConfig,
         {baudNF, readNF, readIdeNF, writeNF, writeIdeNF, kConfigured},
         kSetUpAt1000},
        {"BaudBoolRefusedAndLaterKeysNotApplied",
         {{"baud", true}, {"readID", 291}},
         false,
         kDefaultConfig,
         {"CorvaneIOCan::setConfig => baud is not int, long or double. Got bool instead", readIdeNF, writeNF,
          writeIdeNF, kNotConverted},
         {}},
        {"ReadIdStandardFrame",
         {{"readID", 291}, {"readIDE", false}},
         true,
         config(1000, 291, false, 335544608, true),
         {baudNF, "mReadID was -1828650976", "mReadID got 291", "mReadID set to -2147483357",
          "mReadID was -2147483357", "mReadExtendedId set to 0", "mReadID set to 291", writeNF, writeIdeNF,
          kConfigured},
         {"ResetInterface(0,0)", "SetCANBaud(0,0,1000)", "RecCANMess(0,0,291,6)"}},
        {"ReadIdMinusOneSetsEveryBit",
         {{"readID", -1}},
         true,
         config(1000, 536870911, true, 335544608, true),
         {baudNF, "mReadID was -1828650976", "mReadID got -1", "mReadID set to -1", readIdeNF, writeNF, writeIdeNF,
          kConfigured},
         {"ResetInterface(0,0)", "SetCANBaud(0,0,1000)", "RecCANMess(0,0,4294967295,6)"}},
        {"ReadIdeNumberRefused",
         {{"readIDE", 1}},
         false,
         kDefaultConfig,
         {baudNF, readNF, "CorvaneIOCan::setConfig => readIDE is not bool. Got int instead", writeNF, writeIdeNF,
          kNotConverted},
         {}},
        {"ReadIdBoolRefused",
         {{"readID", false}},
         false,
         kDefaultConfig,
         {baudNF, "CorvaneIOCan::setConfig => readID is not int, long or double. Got bool instead", readIdeNF,
          writeNF, writeIdeNF, kNotConverted},
         {}},
        {"WriteIdeDoubleRefused",
         {{"writeIDE", 0.0}},
         false,
         kDefaultConfig,
         {baudNF, readNF, readIdeNF, writeNF, "CorvaneIOCan::setConfig => writeIDE is not bool. Got double instead",
          kNotConverted},
         {}},
        // The name shown for a type that is not accepted is the script
        // value's own type name.
        {"ReadIdUndefinedRefused",
         {{"readID", FB::variant()}},
         false,
         kDefaultConfig,
         {baudNF, "CorvaneIOCan::setConfig => readID is not int, long or double. Got " +
                      std::string(FB::variant().get_type_name()) + " instead",
          readIdeNF, writeNF, writeIdeNF, kNotConverted},
         {}},
        {"BaudTextRefused",
         {{"baud", std::string("500")}},
         false,
         kDefaultConfig,
         {"CorvaneIOCan::setConfig => baud is not int, long or double. Got " +
              std::string(FB::variant(std::string()).get_type_name()) + " instead",
          readNF, readIdeNF, writeNF, writeIdeNF, kNotConverted},
         {}},
        {"WriteIdStandardFrame",
         {{"writeID", 291L}, {"writeIDE", false}},
         true,
         config(1000, 318832672, true, 291, false),
         {baudNF, readNF, readIdeNF, "mWriteID was -1811939040", "mWriteID got 291", "mWriteID set to -2147483357",
          "mWriteID was -2147483357", "mWriteExtendedId set to 0", "mWriteID set to 291", kConfigured},
         kSetUpAt1000},
        {"EveryKeyInItsOrder",
         {{"writeIDE", false}, {"writeID", 16.9}, {"readIDE", true}, {"readID", 536870911L}, {"baud", 125}},
         true,
         config(125, 536870911, true, 16, false),
         {"mBaudRate was 1000", "mBaudRate set to 125", "mReadID was -1828650976", "mReadID got 536870911",
          "mReadID set to -1610612737", "mReadID was -1610612737", "mReadExtendedId set to 1",
          "mReadID set to -1610612737", "mWriteID was -1811939040", "mWriteID got 16", "mWriteID set to -2147483632",
          "mWriteID was -2147483632", "mWriteExtendedId set to 0", "mWriteID set to 16", kConfigured},
         {"ResetInterface(0,0)", "SetCANBaud(0,0,125)", "RecCANMess(0,0,2684354559,6)"}},
        {"KeysBeforeARefusedOneStayApplied",
         {{"baud", 500}, {"readIDE", 1}, {"writeID", 7}},
         false,
         config(500, 318832672, true, 335544608, true),
         {"mBaudRate was 1000", "mBaudRate set to 500", readNF,
          "CorvaneIOCan::setConfig => readIDE is not bool. Got int instead", writeIdeNF, kNotConverted},
         {}},
    };
}

class CanConfig : public CanTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(CanConfig, AppliesTheKeysInOrderAndSetsTheAdapterUpAgain) {
    const ConfigCase& row = GetParam();
    // Must come after construction and before configure: the configuration lines are hidden at the
    // starting level, and the comparison below expects the complete list in order.
    can->mDebugLevel = 1;
    EXPECT_EQ(configure(row.properties), row.answer);
    EXPECT_EQ(lines(), row.lines);
    EXPECT_EQ(driverCalls(), row.driverCalls);
    EXPECT_EQ(can->getConfig(), row.config);
    // getConfig makes no driver call.
    EXPECT_EQ(driverCalls(), row.driverCalls);
}

INSTANTIATE_TEST_SUITE_P(Keys, CanConfig, ::testing::ValuesIn(configCases()), rowName<ConfigCase>);

struct OutOfRange {
    std::string name;
    std::vector<std::pair<std::string, FB::variant>> properties;
    std::string config;
    Lines lines;
};
void PrintTo(const OutOfRange& row, std::ostream* os) { *os << row.name; }

// These doubles do not fit a 32-bit integer, so the conversion throws instead of cutting the
// value, and the exception leaves configCan. Contrast this with a wrong type, which is answered
// with false and a closing line.
class CanConfigOutOfRange : public CanTest, public ::testing::WithParamInterface<OutOfRange> {};

TEST_P(CanConfigOutOfRange, RaisesTheConversionErrorAndStopsThere) {
    const OutOfRange& row = GetParam();
    can->mDebugLevel = 1;
    EXPECT_THROW(configure(row.properties), FB::bad_variant_cast);
    // The lines show how far the call came. For baud the old value has already been printed when
    // the conversion throws; for the identifiers the conversion comes before their first line.
    // Keys after the failing one leave no line at all, not even a "not found" one.
    EXPECT_EQ(lines(), row.lines);
    EXPECT_EQ(driverCalls(), Lines{});
    EXPECT_EQ(can->getConfig(), row.config);
}

INSTANTIATE_TEST_SUITE_P(
    Doubles, CanConfigOutOfRange,
    ::testing::Values(
        OutOfRange{"ReadId", {{"readID", 3000000000.0}, {"readIDE", false}}, kDefaultConfig, {notFound("baud")}},
        OutOfRange{"Baud", {{"baud", 3000000000.0}, {"readID", 5}}, kDefaultConfig, {"mBaudRate was 1000"}},
        OutOfRange{"WriteIdAfterAnAppliedBaud",
                   {{"baud", 500}, {"writeID", -3000000000.0}},
                   config(500, 318832672, true, 335544608, true),
                   {"mBaudRate was 1000", "mBaudRate set to 500", notFound("readID"), notFound("readIDE")}}),
    rowName<OutOfRange>);

// A status for one set-up step and its consequences. A negative status ends the set-up at that
// step, while 0 and positive ones let it go on.
struct SetUpFailure {
    std::string name;
    std::string entry;
    int status;
    bool answer;
    std::string line;
    Lines driverCalls;
    std::string statusAfter; // statusText() afterwards: of the last driver call made
};
void PrintTo(const SetUpFailure& row, std::ostream* os) { *os << row.name; }

class CanConfigSetUp : public CanTest, public ::testing::WithParamInterface<SetUpFailure> {};

TEST_P(CanConfigSetUp, StopsAtTheFirstNegativeStatus) {
    const SetUpFailure& row = GetParam();
    can->mDebugLevel = 1;
    // The status is set after construction, so the constructor's own set-up has succeeded and the
    // failure belongs to configCan alone.
    adapter->setStatus(row.entry, row.status);
    EXPECT_EQ(configure({{"baud", 500}}), row.answer);
    const Lines shown = lines();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), row.line);
    EXPECT_EQ(driverCalls(), row.driverCalls);
    // A status counted as success is visible here just for the last step. ResetInterface answering
    // 0 is followed by two calls that answer 1, so "Success" remains; RecCANMess answering 0
    // leaves "undefined(0);".
    EXPECT_EQ(can->statusText(), row.statusAfter);
    // The new value stays, whatever the set-up answered.
    EXPECT_EQ(can->getConfig(), config(500, 318832672, true, 335544608, true));
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, CanConfigSetUp,
    ::testing::Values(
        SetUpFailure{"ResetInterfaceNoResponse", "ResetInterface", -2, false,
                     "CorvaneIOCan::configCan => ResetInterface for no response", {"ResetInterface(0,0)"},
                     "for no response"},
        SetUpFailure{"SetCANBaudImproperParameter", "SetCANBaud", -3, false,
                     "CorvaneIOCan::configCan => SetCANBaud for improper calling parameter",
                     {"ResetInterface(0,0)", "SetCANBaud(0,0,500)"},
                     "for improper calling parameter"},
        SetUpFailure{"RecCANMessNotResponding", "RecCANMess", -9, false,
                     "CorvaneIOCan::configCan => RecCANMess for interface not responding",
                     {"ResetInterface(0,0)", "SetCANBaud(0,0,500)", "RecCANMess(0,0,2466316320,6)"},
                     "for interface not responding"},
        SetUpFailure{"ZeroCountsAsSuccess", "ResetInterface", 0, true, kConfigured,
                     {"ResetInterface(0,0)", "SetCANBaud(0,0,500)", "RecCANMess(0,0,2466316320,6)"}, "Success"},
        SetUpFailure{"PositiveCountsAsSuccess", "SetCANBaud", 2, true, kConfigured,
                     {"ResetInterface(0,0)", "SetCANBaud(0,0,500)", "RecCANMess(0,0,2466316320,6)"}, "Success"},
        SetUpFailure{"LastStepZeroKeptAsStatus", "RecCANMess", 0, true, kConfigured,
                     {"ResetInterface(0,0)", "SetCANBaud(0,0,500)", "RecCANMess(0,0,2466316320,6)"},
                     "undefined(0);"}),
    rowName<SetUpFailure>);

TEST_F(CanTest, NewIdentifiersApplyToTheNextFramesEvenWhenTheSetUpFailed) {
    // The set-up ends at its first step, so RecCANMess is not called with the new receive
    // identifier. The write and the read below must nevertheless use the new values, because they
    // are stored before the set-up starts.
    adapter->setStatus("ResetInterface", -2);
    EXPECT_FALSE(configure({{"writeID", 0x123}, {"writeIDE", false}, {"readID", 0x456}}));
    EXPECT_EQ(write("1", 0), done("Success"));
    const auto sent = sentFrames();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, 0x123u);
    // A frame with the former identifier is foreign now and must be skipped. The frame that
    // follows has 0x456 without bit 31 and still matches, although readIDE was left at true.
    adapter->queueFrame(kReceiveId, {9});
    adapter->queueFrame(0x456, {4, 5});
    EXPECT_EQ(readRaw(8, 1000), done("4,5"));
}

// ---- reads ------------------------------------------------------------------------

TEST_F(CanTest, ReadGathersAMessageFromSeveralFramesAndSkipsForeignOnes) {
    can->mDebugLevel = 1;
    // The length bytes 10 and 0 make a message of 10 + 2 = 12 bytes. This frame brings 8 of them
    // and the later own frame the missing 4; the two foreign frames between them are consumed but
    // add nothing.
    adapter->queueFrame(kReceiveId, {10, 0, 1, 2, 3, 4, 5, 6});
    adapter->queueFrame(kForeignId, {99, 99});
    adapter->queueFrame(0x93010021u, {98});           // bit 31 set, another identifier
    adapter->queueFrame(kReceiveIdBit31Clear, {7, 8, 9, 10, 97, 96}); // the last two lie beyond the message
    adapter->queueFrame(kReceiveId, {1, 0, 55});       // the next message stays held
    EXPECT_EQ(read(100, 1000), done("10,0,1,2,3,4,5,6,7,8,9,10"));
    // The packetSize lines count the two length bytes too. The identifier is printed without its
    // top four bits, 0x03010020 = 50397216, while the received one is printed whole and signed.
    EXPECT_EQ(lines(), (Lines{" packetSize:12 packetOffset:8", "read(): receivedId:291 mReadID:50397216",
                              "read(): receivedId:-1828650975 mReadID:50397216", " packetSize:12 packetOffset:12"}));
    // Four fetches for five frames: the read stops as soon as the message is complete and does not
    // look ahead into the next one.
    EXPECT_EQ(adapter->heldCount(), 1);
    EXPECT_EQ(adapter->callCount("GetCANMess"), 4);
    EXPECT_EQ(can->statusText(), "Success");
}

TEST_F(CanTest, ReadReportsAtMostCountBytes) {
    // The count includes the two length bytes, so 4 shows "3,0,10,20". It limits the text alone:
    // the message is still taken from the adapter to its end, even for a count of 0, and nothing
    // of it is left for the next read.
    const std::vector<std::pair<unsigned, std::string>> cases = {
        {4, "3,0,10,20"}, {5, "3,0,10,20,30"}, {1000, "3,0,10,20,30"}, {1, "3"}, {0, ""}};
    for (const auto& [count, text] : cases) {
        SCOPED_TRACE("count " + std::to_string(count));
        adapter->queueFrame(kReceiveId, {3, 0, 10, 20, 30});
        EXPECT_EQ(read(count, 0), done(text));
        EXPECT_EQ(adapter->heldCount(), 0);
    }
}

TEST_F(CanTest, ReadSkipsForeignFramesBeforeItsMessage) {
    can->mDebugLevel = 1;
    // This frame carries the low part of the component's own send identifier and a well-formed
    // length prefix. Its bytes must not be taken for the start of a message, so the identifier has
    // to be compared before the length is read.
    adapter->queueFrame(0x14000120u, {3, 0, 10, 20, 30});
    adapter->queueFrame(kForeignId, {2, 0, 1, 2});
    adapter->queueFrame(kReceiveId, {3, 0, 40, 50, 60});
    EXPECT_EQ(read(100, 1000), done("3,0,40,50,60"));
    EXPECT_EQ(lines(), (Lines{"read(): receivedId:335544608 mReadID:50397216",
                              "read(): receivedId:291 mReadID:50397216", " packetSize:5 packetOffset:5"}));
    EXPECT_EQ(adapter->heldCount(), 0);
    // Only foreign frames: the read waits on, and ends at its time-out.
    adapter->queueFrame(kForeignId, {3, 0, 10, 20, 30});
    EXPECT_EQ(read(100, 50), error(kEmpty));
    EXPECT_EQ(adapter->heldCount(), 0);
}

TEST_F(CanTest, ReadDropsTheBytesOfAFrameBeyondTheAnnouncedLength) {
    can->mDebugLevel = 1;
    // The six bytes after the length field belong to no message. They are discarded with the frame
    // and do not become the start of the next read's message.
    adapter->queueFrame(kReceiveId, {0, 0, 1, 2, 3, 4, 5, 6}); // L = 0: a 2-byte message
    EXPECT_EQ(read(100, 0), done("0,0"));
    EXPECT_EQ(lines(), Lines{" packetSize:2 packetOffset:2"});
    // A length of 256 + 1 travels in the low and high byte.
    adapter->queueFrame(kReceiveId, {1, 1, 0, 0, 0, 0, 0, 0});
    // 1 and 1 announce 1 + 256 = 257 bytes, so a message of 259 of which 8 have come. The time-out
    // reports what was gathered, cut by the count of 4. Had the high byte been ignored, the read
    // would have ended with a 3-byte message.
    EXPECT_EQ(read(4, 0), error("read: WaitUntilReceiveMessageOrTimeout == false 1,1,0,0"));
}

TEST_F(CanTest, ALengthFieldAbove8DeliversEightBytes) {
    // A length field can say up to 15 while a frame holds 8 bytes, so the larger values must be
    // cut to 8. Otherwise the read would copy past the frame's data and put stray bytes into the
    // middle of a message.
    for (int field = 9; field <= 15; ++field) {
        SCOPED_TRACE("length field " + std::to_string(field));
        adapter->queueFrame(kReceiveId, {6, 0, 1, 2, 3, 4, 5, 6}, field);
        EXPECT_EQ(read(100, 0), done("6,0,1,2,3,4,5,6"));
        adapter->queueFrame(kReceiveId, {6, 0, 1, 2, 3, 4, 5, 6}, field);
        EXPECT_EQ(readRaw(100, 0), done("6,0,1,2,3,4,5,6"));
        // In the middle of a longer message, too.
        adapter->queueFrame(kReceiveId, {12, 0, 1, 2, 3, 4, 5, 6}, field);
        // The message has 12 + 2 = 14 bytes. The first frame gives 8 and this one the remaining 6,
        // so 13 and 14 are dropped.
        adapter->queueFrame(kReceiveId, {7, 8, 9, 10, 11, 12, 13, 14}, field);
        EXPECT_EQ(read(100, 0), done("12,0,1,2,3,4,5,6,7,8,9,10,11,12"));
    }
    // A length field below the data held counts, not the data.
    adapter->queueFrame(kReceiveId, {3, 0, 10, 20, 30, 40}, 3);
    adapter->queueFrame(kReceiveId, {50, 60});
    EXPECT_EQ(read(100, 0), done("3,0,10,50,60"));
}

TEST_F(CanTest, AWaitThatRunsOutAfterTheFirstFrameReportsWhatWasGathered) {
    // The announced message is 12 bytes long and 8 have come, so each of these waits runs out. The
    // count cuts the gathered bytes as it does for a complete message; a count of 0 leaves the
    // fixed text with nothing after its final space.
    const std::vector<std::tuple<unsigned, int, std::string>> cases = {
        {12, 0, "10,0,1,2,3,4,5,6"}, {3, 0, "10,0,1"}, {0, 0, ""}, {12, 30, "10,0,1,2,3,4,5,6"}};
    for (const auto& [count, timeout, gathered] : cases) {
        SCOPED_TRACE("count " + std::to_string(count) + ", time-out " + std::to_string(timeout));
        adapter->queueFrame(kReceiveId, {10, 0, 1, 2, 3, 4, 5, 6});
        EXPECT_EQ(read(count, timeout), error("read: WaitUntilReceiveMessageOrTimeout == false " + gathered));
    }
}

TEST_F(CanTest, AWaitOfNoTimeOutPollsExactlyOnce) {
    // INT_MIN is among the values because negating it or counting down from it would overflow.
    // Zero and negative time-outs mean the same: look once and answer.
    for (int timeout : {0, -1, -1000, INT_MIN}) {
        SCOPED_TRACE("time-out " + std::to_string(timeout));
        adapter->reset();
        EXPECT_EQ(read(10, timeout), error(kEmpty));
        EXPECT_EQ(adapter->callCount("GetNumCANMess"), 1);
        EXPECT_EQ(readRaw(10, timeout), error(kEmpty));
        EXPECT_EQ(adapter->callCount("GetNumCANMess"), 2);
        EXPECT_EQ(adapter->callCount("GetCANMess"), 0);
    }
    // A positive time-out polls until it has passed.
    adapter->reset();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read(10, 50), error(kEmpty));
    // The bound lies a little below the 50 ms asked for, so that clocks of different granularity
    // do not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
    EXPECT_GT(adapter->callCount("GetNumCANMess"), 1);
}

TEST_F(CanTest, TheLastFetchStatusDecidesTheReadsEvent) {
    struct Case {
        std::vector<int> statuses; // of the fetches, in order
        Event event;
    };
    // 0 and 1 are successes and other positive codes are not, but only the status of the last
    // fetch counts: {2, 1} delivers the message, {1, 3} does not, though both gathered all 12
    // bytes. An error of this kind carries the status text alone, without the bytes.
    const std::vector<Case> cases = {
        // A fetch of status 0 took its frame: the message is delivered.
        {{0}, done("3,0,10,20,30")},
        {{2}, error("undefined(2);")},
        {{1, 0}, done("10,0,1,2,3,4,5,6,7,8,9,10")},
        {{0, 1}, done("10,0,1,2,3,4,5,6,7,8,9,10")},
        {{0, 0}, done("10,0,1,2,3,4,5,6,7,8,9,10")},
        {{1, 3}, error("undefined(3);")},
        {{2, 1}, done("10,0,1,2,3,4,5,6,7,8,9,10")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("statuses " + ::testing::PrintToString(c.statuses));
        adapter->reset();
        // The number of statuses fixes the number of frames, one status for each fetch: a 5-byte
        // message in one frame, or a 12-byte one in two.
        if (c.statuses.size() == 1) {
            adapter->queueFrame(kReceiveId, {3, 0, 10, 20, 30});
        } else {
            adapter->queueFrame(kReceiveId, {10, 0, 1, 2, 3, 4, 5, 6});
            adapter->queueFrame(kReceiveId, {7, 8, 9, 10});
        }
        for (int status : c.statuses)
            adapter->pushStatus("GetCANMess", status);
        EXPECT_EQ(read(100, 0), c.event);
        // The frames are gone in the failing rows too, because a fetch with a positive status has
        // taken its frame.
        EXPECT_EQ(adapter->heldCount(), 0);
    }
    // readRaw likewise.
    for (const auto& [status, event] : {std::make_pair(0, done("7,8")), std::make_pair(2, error("undefined(2);"))}) {
        SCOPED_TRACE("readRaw, status " + std::to_string(status));
        adapter->reset();
        adapter->queueFrame(kReceiveId, {7, 8});
        adapter->pushStatus("GetCANMess", status);
        EXPECT_EQ(readRaw(100, 0), event);
    }
}

TEST_F(CanTest, ANegativeFetchStatusEndsTheReadWithItsText) {
    adapter->queueFrame(kReceiveId, {10, 0, 1, 2, 3, 4, 5, 6});
    adapter->queueFrame(kReceiveId, {7, 8, 9, 10});
    // The first fetch succeeds and the second fails with -8. Unlike a positive status, a negative
    // one ends the read in the middle of the message, and the 8 bytes already gathered do not
    // appear in the event.
    adapter->pushStatus("GetCANMess", 1);
    adapter->pushStatus("GetCANMess", -8);
    EXPECT_EQ(read(100, 0), error("read::GetCANMess for failed in bulk read"));
    EXPECT_EQ(can->statusText(), "for failed in bulk read");
    adapter->pushStatus("GetCANMess", -13);
    EXPECT_EQ(readRaw(100, 0), error("read::GetCANMess could not open device"));
    // Two frames were queued and one fetch took its frame. The two fetches with a negative status
    // took none, so the second frame is still there.
    EXPECT_EQ(adapter->heldCount(), 1);
}

TEST_F(CanTest, ANegativePendingCountEndsTheWaitAtOnce) {
    // Nothing is held, but the driver's count is negative: the read fetches
    // at once instead of waiting out its 10 s.
    adapter->setStatus("GetNumCANMess", -1);
    const auto start = std::chrono::steady_clock::now();
    // The wait treats a count other than zero as something to fetch. The fetch on an empty adapter
    // then answers -1, and it is that status whose text is reported, not the one of the poll.
    EXPECT_EQ(read(100, 10000), error("read::GetCANMess for generic fail (no board present)"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(adapter->callCount("GetNumCANMess"), 1);
    EXPECT_EQ(adapter->callCount("GetCANMess"), 1);
    // With a frame held the fetch delivers it.
    adapter->reset();
    adapter->setStatus("GetNumCANMess", -2);
    adapter->queueFrame(kReceiveId, {3, 0, 10, 20, 30});
    EXPECT_EQ(read(100, 10000), done("3,0,10,20,30"));
    EXPECT_EQ(adapter->callCount("GetNumCANMess"), 1);
}

TEST_F(CanTest, ReadRawSkipsForeignFramesWithoutALine) {
    can->mDebugLevel = 1;
    const std::vector<std::pair<unsigned, std::string>> cases = {{3, "7,8,9"}, {100, "7,8,9"}, {2, "7,8"}, {0, ""}};
    for (const auto& [count, text] : cases) {
        SCOPED_TRACE("count " + std::to_string(count));
        // Also drops the frame {4} that the previous round left held; without this it would be the
        // first own frame of the next round.
        adapter->reset();
        adapter->queueFrame(kForeignId, {1});
        adapter->queueFrame(0x14000120u, {2});
        adapter->queueFrame(kReceiveIdBit31Clear, {7, 8, 9});
        adapter->queueFrame(kReceiveId, {4});
        // readRaw ends with the first frame of its own, whatever its length. The count cuts the
        // text, and a count of 0 still uses the frame up.
        EXPECT_EQ(readRaw(count, 1000), done(text));
        // One poll for each frame held.
        EXPECT_EQ(adapter->callCount("GetNumCANMess"), 3);
        EXPECT_EQ(adapter->callCount("GetCANMess"), 3);
        EXPECT_EQ(adapter->heldCount(), 1);
    }
    // The level is 1, at which read would print a line for each foreign frame. The empty list
    // shows a real difference between the two calls and not a hidden line.
    EXPECT_EQ(lines(), Lines{});
    // Only foreign frames: the time-out.
    adapter->reset();
    adapter->queueFrame(kForeignId, {1});
    adapter->queueFrame(kForeignId, {2});
    EXPECT_EQ(readRaw(10, 50), error(kEmpty));
    EXPECT_EQ(adapter->heldCount(), 0);
    EXPECT_EQ(lines(), Lines{});
}

// Frames as the driver holds them: data bytes and the length field of the
// record (-1: the number of data bytes). Bytes beyond the length field are
// what the driver left in the record.
using HeldFrames = std::vector<std::pair<std::vector<uint8_t>, int>>;

struct PrefixCase {
    std::string name;
    HeldFrames frames;
    Event event;
};
void PrintTo(const PrefixCase& row, std::ostream* os) { *os << row.name; }

// The two length bytes may be spread over several frames, with empty ones among them. The filler
// bytes behind a short length field would give a wrong length if taken: 12 followed by 0x55 would
// announce 12 + 85 * 256 = 21772 bytes instead of 12.
class CanLengthPrefix : public CanTest, public ::testing::WithParamInterface<PrefixCase> {};

TEST_P(CanLengthPrefix, ComesFromTheFirstTwoDataBytesOfTheMessage) {
    for (const auto& [data, lengthField] : GetParam().frames)
        adapter->queueFrame(kReceiveId, data, lengthField);
    // Each row ends either with a complete message or at the time-out of 50 ms. With one byte
    // gathered the error lists it; with a frame that had no data bytes the answer is the same as
    // if no frame had come.
    EXPECT_EQ(read(100, 50), GetParam().event);
    EXPECT_EQ(adapter->heldCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, CanLengthPrefix,
    ::testing::Values(
        PrefixCase{"FirstFrameOfOneDataByte",
                   {{{12, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}, 1}, {{0, 1, 2, 3, 4, 5, 6, 7}, -1},
                    {{8, 9, 10, 11, 12, 99}, -1}},
                   done("12,0,1,2,3,4,5,6,7,8,9,10,11,12")},
        PrefixCase{"AFrameWithoutDataBytesAddsNothing",
                   {{{0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40}, 0}, {{3, 0, 10, 20, 30}, -1}},
                   done("3,0,10,20,30")},
        PrefixCase{"OneByteAtATime",
                   {{{3, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77}, 1},
                    {{0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77}, 0},
                    {{0, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77}, 1},
                    {{10, 20, 30}, -1}},
                   done("3,0,10,20,30")},
        PrefixCase{"OneByteThenTheTimeOut",
                   {{{5, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77}, 1}},
                   error("read: WaitUntilReceiveMessageOrTimeout == false 5")},
        PrefixCase{"OnlyAFrameWithoutDataBytesThenTheTimeOut",
                   {{{1, 0, 7, 7, 7, 7, 7, 7}, 0}},
                   error(kEmpty)}),
    rowName<PrefixCase>);

TEST_F(CanTest, AFetchThatWritesNoFrameHandsOnNoEarlierFrame) {
    adapter->queueFrame(kReceiveId, {3, 0, 10, 20, 30});
    // This first read matters: it leaves a valid frame in whatever record the component fetches
    // into. If a later fetch reused the record without clearing it, the old message would be
    // delivered a second time.
    EXPECT_EQ(read(100, 0), done("3,0,10,20,30"));
    // The driver reports a frame and answers its fetch with status 0, but
    // writes no record: the read sees no frame of its own and times out.
    for (bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "readRaw" : "read");
        adapter->reset();
        adapter->pushStatus("GetNumCANMess", 1);
        adapter->pushStatus("GetCANMess", 0);
        EXPECT_EQ(raw ? readRaw(100, 50) : read(100, 50), error(kEmpty));
        // After the one pushed count the adapter reports nothing held, so the read goes back to
        // polling until its 50 ms are over and makes no second fetch.
        EXPECT_EQ(adapter->callCount("GetCANMess"), 1);
    }
}

TEST_F(CanTest, AMessageOfTheGreatestLengthArrivesWhole) {
    // 0xFF and 0xFF announce 65535 bytes, the most that two length bytes can express, and with
    // those two the message has 65537. It takes 8192 full frames and one of a single byte. The
    // size does not fit 16 bits, so a narrow offset or size would wrap here.
    std::vector<uint8_t> message(65537);
    message[0] = 0xFF;
    message[1] = 0xFF;
    for (size_t i = 2; i < message.size(); ++i)
        message[i] = uint8_t(i * 7);
    for (unsigned count : {70000u, 65537u, 65536u}) {
        SCOPED_TRACE("count " + std::to_string(count));
        const auto frames = framesOf(message);
        for (size_t i = 0; i < frames.size(); ++i) {
            adapter->queueFrame(kReceiveId, frames[i]);
            if (i == frames.size() / 2)
                adapter->queueFrame(kForeignId, {1, 2, 3});
        }
        adapter->queueFrame(kReceiveId, {1, 0, 9}); // the next message stays held
        // The count of 65536 is one less than the message and cuts off its last byte, while the
        // read must still take the final frame; the held count below proves that it did.
        const size_t shown = std::min<size_t>(count, message.size());
        EXPECT_EQ(read(count, 1000), done(byteList(std::vector<uint8_t>(message.begin(), message.begin() + shown))));
        EXPECT_EQ(adapter->heldCount(), 1);
        adapter->reset();
    }
}

TEST_F(CanTest, AReceiveIdentifierWithoutTheExtendedFlagMatchesNoFrame) {
    // This clears bit 31 of the stored identifier and leaves 0x13010020. Neither a frame with
    // exactly that number nor one with bit 31 set is then delivered: a received identifier is
    // compared as though its bit 31 were set.
    ASSERT_TRUE(configure({{"readIDE", false}}));
    can->mDebugLevel = 1;
    adapter->queueFrame(kReceiveIdBit31Clear, {3, 0, 10, 20, 30});
    EXPECT_EQ(read(100, 50), error(kEmpty));
    // The printed receive identifier is the same as with the flag set, because its top bits are
    // left out of the line. The line alone does not tell the two configurations apart.
    EXPECT_EQ(lines(), Lines{"read(): receivedId:318832672 mReadID:50397216"});
    adapter->queueFrame(kReceiveIdBit31Clear, {3, 0, 10, 20, 30});
    adapter->queueFrame(kReceiveId, {3, 0, 10, 20, 30});
    EXPECT_EQ(readRaw(100, 50), error(kEmpty));
    EXPECT_EQ(adapter->heldCount(), 0);
}

// ---- writes -----------------------------------------------------------------------

TEST_F(CanTest, WriteCutsTheBytesIntoFramesOfEight) {
    // Zero bytes still send one frame, of length 0, and a multiple of 8 adds no empty frame at the
    // end: 16 gives 8 and 8. The limit of 9 bytes is where the second frame begins.
    const std::vector<std::pair<int, std::vector<int>>> cases = {
        {0, {0}}, {1, {1}}, {8, {8}}, {9, {8, 1}}, {16, {8, 8}}, {20, {8, 8, 4}}};
    for (const auto& [n, lengths] : cases) {
        SCOPED_TRACE(std::to_string(n) + " bytes");
        adapter->reset();
        // Starting at 250 takes the values across 255 to 0, so bytes above 127 and a zero byte
        // pass through the text and the frame unchanged.
        const std::vector<uint8_t> bytes = countingBytes(n, 250); // 250..255, 0, 1, ...
        EXPECT_EQ(write(byteList(bytes), 0), done("Success"));
        Lines calls;
        for (int length : lengths)
            calls.push_back("SendCANMess(0,0,2483028256,7," + std::to_string(length) + ")");
        EXPECT_EQ(driverCalls(), calls);
        const auto sent = sentFrames();
        ASSERT_EQ(sent.size(), lengths.size());
        size_t offset = 0;
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].id, kSendId);
            // offset runs along the whole byte list, so this checks the cutting points as well as
            // the contents: no byte may be repeated or left out between two frames.
            EXPECT_EQ(sent[i].data, std::vector<uint8_t>(bytes.begin() + offset, bytes.begin() + offset + lengths[i]));
            offset += size_t(lengths[i]);
        }
    }
}

TEST_F(CanTest, ASendStatusZeroCountsAsSentWithItsLine) {
    can->mDebugLevel = 1;
    adapter->pushStatus("SendCANMess", 0);
    EXPECT_EQ(write("1,2,3", 0), done("Success"));
    EXPECT_EQ(adapter->callCount("SendCANMess"), 1);
    EXPECT_EQ(can->statusText(), "Success");
    // A frame shorter than two bytes shows the data bytes as they stand.
    EXPECT_EQ(write("7,8", 0), done("Success"));
    // The previous write put 7 and 8 into the write data. The single byte 9 replaces the first and
    // leaves the 8, which is why the line below shows 9 and 8. The frame itself is sent with
    // length 1.
    adapter->pushStatus("SendCANMess", 0);
    EXPECT_EQ(write("9", 0), done("Success"));
    EXPECT_EQ(lines(), (Lines{"0 == mStatus: mWriteData[0]:1 mWriteData[1]:2",
                              "0 == mStatus: mWriteData[0]:9 mWriteData[1]:8"}));
    EXPECT_EQ(adapter->sentCount(), 3);
}

TEST_F(CanTest, ASendThatKeepsFailingEndsTheWriteAtItsTimeOut) {
    // Time-out 0: one attempt.
    adapter->setStatus("SendCANMess", -4);
    // The 20 bytes would need three frames, but the write ends with the first one that could not
    // be sent. The text is that of the last attempt's status.
    EXPECT_EQ(write(byteList(countingBytes(20)), 0), error("write::SendCANMess for improper response"));
    EXPECT_EQ(adapter->callCount("SendCANMess"), 1);
    EXPECT_EQ(lines(), Lines{"-4 == mStatus"});
    // A positive time-out: attempts without pause until it has passed, one
    // line for each.
    adapter->reset();
    clearLines();
    adapter->setStatus("SendCANMess", -4);
    EXPECT_EQ(write("1,2", 30), error("write::SendCANMess for improper response"));
    // The number of attempts depends on the machine's speed, so it is read from the adapter and
    // then used as the expected number of lines.
    const int attempts = adapter->callCount("SendCANMess");
    EXPECT_GT(attempts, 1);
    EXPECT_EQ(lines(), Lines(size_t(attempts), "-4 == mStatus"));
    EXPECT_EQ(adapter->sentCount(), 0);
    // Another status: no line.
    adapter->reset();
    clearLines();
    // At level 1 the line for -4 and the one for 0 would both be visible. An empty list therefore
    // means that -7 has no line of its own.
    can->mDebugLevel = 1;
    adapter->setStatus("SendCANMess", -7);
    EXPECT_EQ(write("1", 0), error("write::SendCANMess for failed in bulk write"));
    EXPECT_EQ(lines(), Lines{});
}

TEST_F(CanTest, AFailedFrameStopsTheWriteAndTheFramesBeforeItStaySent) {
    // The pushed status is used up first, then the standing one applies: frame one is sent, frame
    // two fails, and frame three of the 20 bytes is never tried.
    adapter->pushStatus("SendCANMess", 1);
    adapter->setStatus("SendCANMess", -4);
    EXPECT_EQ(write(byteList(countingBytes(20)), 0), error("write::SendCANMess for improper response"));
    EXPECT_EQ(adapter->callCount("SendCANMess"), 2);
    const auto sent = sentFrames();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, countingBytes(8));
}

TEST_F(CanTest, AFrameIsRetriedUntilItIsSentWithinItsTimeOut) {
    // Three failures are followed by the adapter's ordinary success, all within the first frame's
    // time. The line for -4 appears once; -6 is retried in the same way but prints nothing.
    adapter->pushStatus("SendCANMess", -6);
    adapter->pushStatus("SendCANMess", -4);
    adapter->pushStatus("SendCANMess", -6);
    EXPECT_EQ(write(byteList(countingBytes(9)), 10000), done("Success"));
    EXPECT_EQ(adapter->callCount("SendCANMess"), 5); // four for the first frame, one for the second
    EXPECT_EQ(lines(), Lines{"-4 == mStatus"});
    const auto sent = sentFrames();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].data, countingBytes(8));
    // The second frame carries the byte 9 alone. The repeated attempts of the first frame must not
    // move the position in the byte list.
    EXPECT_EQ(sent[1].data, countingBytes(1, 9));
    // Time-out 0 attempts each frame exactly once.
    adapter->reset();
    EXPECT_EQ(write(byteList(countingBytes(20)), 0), done("Success"));
    EXPECT_EQ(adapter->callCount("SendCANMess"), 3);
    adapter->reset();
    adapter->pushStatus("SendCANMess", -6);
    // A negative time-out behaves like 0: a single failure ends the write, without a retry.
    EXPECT_EQ(write(byteList(countingBytes(20)), -5), error("write::SendCANMess if system is busy at this time"));
    EXPECT_EQ(adapter->callCount("SendCANMess"), 1);
}

TEST_F(CanTest, AMalformedByteListSendsNothing) {
    // The whole list is converted before the first frame goes out: "1,x" begins with a valid
    // number and still sends nothing. The two large numbers lie just outside the 32-bit signed
    // range, and the others have an empty or non-numeric part.
    for (const std::string list : {"1,,2", "x", ",", "1,x", "1,2147483648", "-2147483649", ",1"}) {
        SCOPED_TRACE('"' + list + '"');
        EXPECT_EQ(write(list, 1000), error(kBadInput));
    }
    EXPECT_EQ(adapter->callCount("SendCANMess"), 0);
    EXPECT_EQ(adapter->sentCount(), 0);
}

// ---- device information -------------------------------------------------------------

struct InfoCase {
    std::string name;
    // The first two numbers are shown and the third is not: {1, 2, 9} gives "Version:1.2".
    std::array<uint8_t, 3> version;
    uint8_t feature;
    std::string manufacturer;
    // The first element is the number of controllers and the up to nine after it are their codes.
    // Codes beyond that number are ignored, so {0, 1, 1, 1} lists none, and a number above nine,
    // such as 12, is limited to the nine places there are.
    std::array<uint8_t, 10> controllers;
    std::string text;
};
void PrintTo(const InfoCase& row, std::ostream* os) { *os << row.name; }

class CanDevices : public CanTest, public ::testing::WithParamInterface<InfoCase> {};

// The row with a manufacturer of 20 letters fills the name's field without a final zero, so the
// text must be bounded by the field's size and not by a terminator.
TEST_P(CanDevices, DescribeTheAdapter) {
    const InfoCase& row = GetParam();
    adapter->setInfo(row.version, row.feature, row.manufacturer, row.controllers);
    EXPECT_EQ(can->getDevices(), row.text);
    EXPECT_EQ(driverCalls(), Lines{"GetInfo(0,0)"});
}

INSTANTIATE_TEST_SUITE_P(
    Info, CanDevices,
    ::testing::Values(
        InfoCase{"Example", {1, 2, 9}, 3, "", {2, 1, 99}, "Version:1.2,Feature:3,Manufacture:,CANControllers:SJA1000;undefined(99);"},
        InfoCase{"NoControllers", {10, 200, 0}, 255, "ZLG", {0, 1, 1, 1}, "Version:10.200,Feature:255,Manufacture:ZLG,CANControllers:"},
        InfoCase{"CountAboveNineShowsNine",
                 {0, 0, 0}, 0, "x",
                 {12, 0, 1, 2, 3, 16, 20, 21, 22, 23},
                 "Version:0.0,Feature:0,Manufacture:x,CANControllers:82C200;SJA1000;80C591;80C592;MCP2510;C505C;MCP2515;"
                 "C161;C164;"},
        InfoCase{"AdjacentNames", {1, 0, 0}, 0, "", {2, 1, 21}, "Version:1.0,Feature:0,Manufacture:,CANControllers:SJA1000;MCP2515;"},
        InfoCase{"CodeBetweenEntries", {1, 0, 0}, 0, "", {1, 17}, "Version:1.0,Feature:0,Manufacture:,CANControllers:undefined(17);"},
        InfoCase{"ManufacturerWithoutZero",
                 {1, 0, 0}, 0, "ABCDEFGHIJKLMNOPQRST",
                 {1, 64},
                 "Version:1.0,Feature:0,Manufacture:ABCDEFGHIJKLMNOPQRST,CANControllers:MPC555;"}),
    rowName<InfoCase>);

TEST_F(CanTest, EveryControllerCodeHasItsNameOrUndefined) {
    const std::vector<std::pair<int, std::string>> names = {
        {0, "82C200"},  {1, "SJA1000"},  {2, "80C591"},     {3, "80C592"},     {16, "MCP2510"},
        {20, "C505C"},  {21, "MCP2515"}, {22, "C161"},      {23, "C164"},      {24, "C167"},
        {25, "81C90"},  {26, "81C91"},   {40, "AN82527"},   {41, "AN87C196CA"}, {42, "AN87C196CB"},
        {60, "68HC05"}, {61, "68HC08"},  {62, "68HC912"},   {63, "68376"},     {64, "MPC555"},
    };
    // Builds the expected entry for each of the 256 byte values, so a code that wrongly got a
    // neighbour's name, or a gap between two listed codes, is noticed.
    auto expected = [&](int code) {
        for (const auto& n : names)
            if (n.first == code)
                return n.second + ";";
        return "undefined(" + std::to_string(code) + ");";
    };
    // One record holds nine codes, so the 256 values take 29 calls: 28 with nine codes and a last
    // one with the four from 252 to 255.
    for (int first = 0; first < 256; first += 9) {
        std::array<uint8_t, 10> controllers{};
        std::string text;
        int count = 0;
        for (int code = first; code < std::min(first + 9, 256); ++code, ++count) {
            // Index 0 is kept for the number of codes, which is filled in once the loop has
            // counted them.
            controllers[size_t(count + 1)] = uint8_t(code);
            text += expected(code);
        }
        controllers[0] = uint8_t(count);
        adapter->setInfo({1, 0, 0}, 0, "", controllers);
        EXPECT_EQ(can->getDevices(), "Version:1.0,Feature:0,Manufacture:,CANControllers:" + text);
    }
}

TEST_F(CanTest, AGetInfoErrorGivesItsCodeAlone) {
    // For this call 1 is the one status among these that counts as success: 0 and 2 are errors as
    // well. The event shows the bare number and not the status text that reads and writes use.
    for (int status : {0, -1, 2, -32768}) {
        adapter->setStatus("GetInfo", status);
        EXPECT_EQ(can->getDevices(), "GetInfo Error Code: " + std::to_string(status));
    }
    adapter->clearStatus("GetInfo");
    EXPECT_EQ(can->getDevices(), "Version:1.0,Feature:0,Manufacture:Simulated CAN,CANControllers:SJA1000;");
}

// ---- worker threads -------------------------------------------------------------------

TEST_F(CanTest, AReadWaitingOnAnEmptyBusDoesNotKeepAWriteFromSending) {
    auto readCallback = host->makeCallback();
    auto writeCallback = host->makeCallback();
    Threads threads;
    threads.list.emplace_back([&] { can->read(100, readCallback, 20000); });
    // The write starts only after the read has been seen polling, so the two calls really run at
    // the same time. Had the read kept the driver for its whole wait of 20 s, the write could not
    // have answered within the 10 s of nextEvent.
    ASSERT_TRUE(waitFor([&] { return adapter->callCount("GetNumCANMess") > 0; })) << "the read does not poll";
    threads.list.emplace_back([&] { can->write("1,2,3", writeCallback, 5000); });
    EXPECT_EQ(nextEvent(*writeCallback), done("Success"));
    EXPECT_EQ(readCallback->count(), 0u) << "the read ended before a frame came";
    EXPECT_EQ(adapter->sentCount(), 1);
    // The read still waits, and takes the frame that comes now.
    adapter->queueFrame(kReceiveId, {3, 0, 10, 20, 30});
    EXPECT_EQ(nextEvent(*readCallback), done("3,0,10,20,30"));
    threads.join();
    EXPECT_FALSE(readCallback->next(std::chrono::milliseconds(0)));
    EXPECT_FALSE(writeCallback->next(std::chrono::milliseconds(0)));
}

TEST_F(CanTest, AWorkerHoldsNoGuardWhileItsLineWaitsForTheMainThread) {
    // Each line that a worker passes to the main thread is answered there by
    // a main-thread call into the component, made on a helper thread with a
    // deadline: it would wait for ever on a guard that the worker holds.
    can->mDebugLevel = 1;
    Lines shown;
    std::vector<std::future<void>> probes; // kept: a blocked probe ends once the guard is free
    std::vector<std::string> blockedAt;
    // The replaced log method runs on the main thread while nextEvent pumps, and the worker stands
    // still until it returns. That is the moment at which a guard held by the worker would be
    // found.
    host->console()->setMethod("log", [&](const FB::VariantList& args) {
        const std::string line = args.at(0).convert_cast<std::string>();
        shown.push_back(line);
        probes.push_back(std::async(std::launch::async, [&] { can->getConfig(); }));
        // A future from std::async waits in its destructor for its task. Kept in the outer vector,
        // a blocked probe cannot stop this method from returning, so the worker goes on, frees the
        // guard and the test can report the line instead of hanging.
        if (probes.back().wait_for(std::chrono::seconds(2)) != std::future_status::ready)
            blockedAt.push_back(line);
        return FB::variant();
    });
    adapter->queueFrame(kReceiveId, {5, 0, 10, 20});
    adapter->queueFrame(kForeignId, {1});
    adapter->queueFrame(kReceiveId, {30, 40, 50});
    adapter->pushStatus("SendCANMess", -4);
    adapter->pushStatus("SendCANMess", 0);
    auto readCallback = host->makeCallback();
    auto writeCallback = host->makeCallback();
    Threads threads;
    threads.list.emplace_back([&] { can->read(100, readCallback, 5000); });
    EXPECT_EQ(nextEvent(*readCallback), done("5,0,10,20,30,40,50"));
    // Started after the read's event has arrived, so the lines of the two workers come in one
    // fixed order and can be compared as a list.
    threads.list.emplace_back([&] { can->write("4,5", writeCallback, 5000); });
    EXPECT_EQ(nextEvent(*writeCallback), done("Success"));
    threads.join();
    EXPECT_EQ(shown, (Lines{" packetSize:7 packetOffset:4", "read(): receivedId:291 mReadID:50397216",
                            " packetSize:7 packetOffset:7", "-4 == mStatus",
                            "0 == mStatus: mWriteData[0]:4 mWriteData[1]:5"}));
    EXPECT_EQ(blockedAt, Lines{});
}

// A call on a worker thread, and a call that the main thread makes while the
// worker's line waits for it, between the worker's driver call and its
// event: neither sees the other's status or frame.
struct Interleaving {
    // A worker's call is stopped at its trigger line, the main thread makes its own call at that
    // point, and then the worker goes on. Both use the same component, so a status or frame kept
    // in a member and read again after the line would be the main call's.
    std::string name;
    std::function<void(zcansim::Adapter&)> prepare;
    std::function<void(CorvaneIOCan&, const FB::JSObjectPtr&)> worker;
    std::string trigger; // the worker's line during which the main thread calls
    std::function<void(zcansim::Adapter&)> prepareMain;
    std::function<void(CorvaneIOCan&, const FB::JSObjectPtr&)> main;
    Event workerEvent;
    Event mainEvent;
};
void PrintTo(const Interleaving& row, std::ostream* os) { *os << row.name; }

class CanInterleaving : public CanTest, public ::testing::WithParamInterface<Interleaving> {};

TEST_P(CanInterleaving, EachCallKeepsItsOwnStatusAndFrame) {
    const Interleaving& row = GetParam();
    can->mDebugLevel = 1;
    auto workerCallback = host->makeCallback();
    auto mainCallback = host->makeCallback();
    bool triggered = false;
    host->console()->setMethod("log", [&](const FB::VariantList& args) {
        if (!triggered && args.at(0).convert_cast<std::string>() == row.trigger) {
            // Set before the main thread's call, which may itself print a line equal to the
            // trigger and come back into this method; it must not start a second call.
            triggered = true;
            row.prepareMain(*adapter);
            // Runs to its end inside the log method, while the worker waits. It must therefore not
            // need anything that the worker holds for longer than its own time-out, and its event
            // is collected later.
            row.main(*can, mainCallback);
        }
        return FB::variant();
    });
    row.prepare(*adapter);
    Threads threads;
    threads.list.emplace_back([&] { row.worker(*can, workerCallback); });
    EXPECT_EQ(nextEvent(*workerCallback), row.workerEvent);
    // Joined before the late checks, so that nothing is still running when a second event is
    // looked for.
    threads.join();
    EXPECT_TRUE(triggered) << "the line \"" << row.trigger << "\" never came";
    EXPECT_EQ(onlyEvent(*mainCallback), row.mainEvent);
    EXPECT_FALSE(workerCallback->next(std::chrono::milliseconds(0)));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CanInterleaving,
    ::testing::Values(
        Interleaving{"ReadDuringAFailedFetch",
                     [](zcansim::Adapter& a) {
                         // The worker's message is complete with status 1 when its line appears.
                         // The main thread then fetches the frame of nines with status 2. The
                         // worker must still report its own five bytes, and the main call its own
                         // error.
                         a.queueFrame(kReceiveId, {3, 0, 10, 20, 30});
                         a.queueFrame(kReceiveId, {9, 9, 9, 9, 9, 9, 9, 9});
                     },
                     [](CorvaneIOCan& can, const FB::JSObjectPtr& cb) { can.read(100, cb, 5000); },
                     " packetSize:5 packetOffset:5",
                     [](zcansim::Adapter& a) { a.pushStatus("GetCANMess", 2); },
                     [](CorvaneIOCan& can, const FB::JSObjectPtr& cb) { can.readRaw(100, cb, 0); },
                     done("3,0,10,20,30"), error("undefined(2);")},
        Interleaving{"ReadDuringAFailedSend",
                     [](zcansim::Adapter& a) { a.queueFrame(kReceiveId, {3, 0, 10, 20, 30}); },
                     [](CorvaneIOCan& can, const FB::JSObjectPtr& cb) { can.read(100, cb, 5000); },
                     " packetSize:5 packetOffset:5",
                     [](zcansim::Adapter& a) { a.pushStatus("SendCANMess", -7); },
                     [](CorvaneIOCan& can, const FB::JSObjectPtr& cb) { can.write("1", cb, 0); },
                     done("3,0,10,20,30"), error("write::SendCANMess for failed in bulk write")},
        Interleaving{"FetchStatusTwoDuringASuccessfulSend",
                     [](zcansim::Adapter& a) {
                         // The reverse of the row above: the worker's fetch ended with 2, and the
                         // main thread's send succeeds before the worker reports. If the worker
                         // looked at the latest status, it would deliver the message as a success.
                         a.queueFrame(kReceiveId, {3, 0, 10, 20, 30});
                         a.pushStatus("GetCANMess", 2);
                     },
                     [](CorvaneIOCan& can, const FB::JSObjectPtr& cb) { can.read(100, cb, 5000); },
                     " packetSize:5 packetOffset:5",
                     [](zcansim::Adapter&) {},
                     [](CorvaneIOCan& can, const FB::JSObjectPtr& cb) { can.write("1", cb, 0); },
                     error("undefined(2);"), done("Success")},
        Interleaving{"FailingSendDuringASuccessfulOne",
                     [](zcansim::Adapter& a) { a.pushStatus("SendCANMess", -4); },
                     [](CorvaneIOCan& can, const FB::JSObjectPtr& cb) { can.write("1,2", cb, 0); },
                     "-4 == mStatus",
                     [](zcansim::Adapter&) {},
                     [](CorvaneIOCan& can, const FB::JSObjectPtr& cb) { can.write("3", cb, 0); },
                     error("write::SendCANMess for improper response"), done("Success")},
        Interleaving{"SendStatusZeroDuringAFailedFetch",
                     [](zcansim::Adapter& a) {
                         // The worker's send has counted as sent when its line appears. The failed
                         // fetch with -8 that comes in between must reach just the raw read that
                         // made it.
                         a.pushStatus("SendCANMess", 0);
                         a.queueFrame(kReceiveId, {1});
                         a.pushStatus("GetCANMess", -8);
                     },
                     [](CorvaneIOCan& can, const FB::JSObjectPtr& cb) { can.write("4,5", cb, 0); },
                     "0 == mStatus: mWriteData[0]:4 mWriteData[1]:5",
                     [](zcansim::Adapter&) {},
                     [](CorvaneIOCan& can, const FB::JSObjectPtr& cb) { can.readRaw(100, cb, 0); },
                     done("Success"), error("read::GetCANMess for failed in bulk read")},
        // A read that comes while another one is in the middle of its
        // message waits for its turn, here no longer than its time-out of 0,
        // and takes none of that message's frames.
        Interleaving{"ASecondReadInTheMiddleOfAMessageWaitsForItsTurn",
                     [](zcansim::Adapter& a) {
                         // The foreign frame's line falls between the two halves of the first
                         // message. The main thread's read finds frames held at that moment and
                         // yet answers that nothing came; the last frame, a complete message, is
                         // left over when the worker is done.
                         a.queueFrame(kReceiveId, {10, 0, 1, 2, 3, 4, 5, 6});
                         a.queueFrame(kForeignId, {1});
                         a.queueFrame(kReceiveId, {7, 8, 9, 10});
                         a.queueFrame(kReceiveId, {3, 0, 10, 20, 30});
                     },
                     [](CorvaneIOCan& can, const FB::JSObjectPtr& cb) { can.read(100, cb, 5000); },
                     "read(): receivedId:291 mReadID:50397216",
                     [](zcansim::Adapter&) {},
                     [](CorvaneIOCan& can, const FB::JSObjectPtr& cb) { can.read(100, cb, 0); },
                     done("10,0,1,2,3,4,5,6,7,8,9,10"), error(kEmpty)},
        Interleaving{"ARawReadInTheMiddleOfAMessageWaitsForItsTurn",
                     [](zcansim::Adapter& a) {
                         // A raw read takes any frame of its identifier, so without the turn it
                         // would deliver 7,8,9,10 and leave the worker waiting for the rest of its
                         // message.
                         a.queueFrame(kReceiveId, {10, 0, 1, 2, 3, 4, 5, 6});
                         a.queueFrame(kForeignId, {1});
                         a.queueFrame(kReceiveId, {7, 8, 9, 10});
                     },
                     [](CorvaneIOCan& can, const FB::JSObjectPtr& cb) { can.read(100, cb, 5000); },
                     "read(): receivedId:291 mReadID:50397216",
                     [](zcansim::Adapter&) {},
                     [](CorvaneIOCan& can, const FB::JSObjectPtr& cb) { can.readRaw(100, cb, 0); },
                     done("10,0,1,2,3,4,5,6,7,8,9,10"), error(kEmpty)}),
    rowName<Interleaving>);

// ---- reads at once ------------------------------------------------------------------

// The events of two callbacks, one each, in a fixed order.
std::vector<Event> oneEventEach(test::RecordingCallback& a, test::RecordingCallback& b) {
    // Which of the two reads gets which frame is not determined. Sorting by method and text gives
    // a fixed order, in which "2,0,40,50" comes before "3,0,10,20,30".
    std::vector<Event> events{nextEvent(a), nextEvent(b)};
    std::sort(events.begin(), events.end(), [](const Event& x, const Event& y) {
        return std::tie(x.method, x.text) < std::tie(y.method, y.text);
    });
    return events;
}

// Two reads started together, of one component or of two, both waiting
// once the adapter has been polled for a while: the frames that come then
// are shared out between them.
class TwoReads {
public:
    TwoReads(InProcessHost& firstHost, CorvaneIOCan& firstCan, InProcessHost& secondHost, CorvaneIOCan& secondCan,
             zcansim::Adapter& adapter)
        : first(firstHost.makeCallback()), second(secondHost.makeCallback()) {
        // The pointer and the callback are copied into each lambda by init-captures, because C++17
        // does not allow a structured binding to be captured by its name. The copied callback
        // stays alive as long as the thread uses it.
        for (auto [can, callback] : {std::make_pair(&firstCan, first), std::make_pair(&secondCan, second)})
            threads.list.emplace_back([this, can = can, callback = callback] {
                ++started;
                can->read(100, callback, 5000);
            });
        // Polling alone does not show that both reads have begun, since of one component just one
        // read polls at a time. The start counter covers the other one, and the 2000 further polls
        // give it time to get from the counter into its wait.
        const int polls = adapter.callCount("GetNumCANMess");
        ready = waitFor([&] { return started == 2 && adapter.callCount("GetNumCANMess") > polls + 2000; });
    }
    TwoReads(InProcessHost& host, CorvaneIOCan& can, zcansim::Adapter& adapter)
        : TwoReads(host, can, host, can, adapter) {}
    std::shared_ptr<test::RecordingCallback> first, second;
    std::atomic<int> started{0};
    bool ready = false;
    // Declared last and so destroyed first, before the callbacks and the counter that the running
    // threads use.
    Threads threads;
};

TEST_F(CanTest, TwoReadsWaitingTogetherTakeOneFrameEach) {
    // Of one component, the reads take turns; of two components, which share
    // the driver, both poll, and the poll that finds a frame and its fetch
    // are one step.
    auto otherHost = InProcessHost::create();
    // A local object, so it is gone when the test's body ends and TearDown can find the library
    // unloaded.
    auto other = std::make_unique<CorvaneIOCan>(otherHost);
    for (bool twoComponents : {false, true}) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(twoComponents ? "two components" : "one component") + ", round " +
                         std::to_string(round));
            TwoReads reads(*host, *can, twoComponents ? *otherHost : *host, twoComponents ? *other : *can, *adapter);
            ASSERT_TRUE(reads.ready);
            adapter->queueFrame(kReceiveId, {3, 0, 10, 20, 30});
            // The pause lets one read take the first frame and finish before the second comes, so
            // the frames meet the waiting reads one after the other.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            adapter->queueFrame(kReceiveId, {2, 0, 40, 50});
            EXPECT_EQ(oneEventEach(*reads.first, *reads.second),
                      (std::vector<Event>{done("2,0,40,50"), done("3,0,10,20,30")}));
            reads.threads.join();
        }
    }
}

TEST_F(CanTest, TwoReadsWaitingTogetherEachGetAWholeMessage) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TwoReads reads(*host, *can, *adapter);
        ASSERT_TRUE(reads.ready);
        // Each message has 18 + 2 = 20 bytes and takes three frames. The bodies start at 1 and at
        // 101, so a frame that went to the wrong read would show at once in the text.
        const std::vector<uint8_t> one = countingBytes(18, 1), two = countingBytes(18, 101);
        for (const auto* body : {&one, &two}) {
            std::vector<uint8_t> message{18, 0};
            message.insert(message.end(), body->begin(), body->end());
            for (const auto& frame : framesOf(message))
                adapter->queueFrame(kReceiveId, frame);
        }
        EXPECT_EQ(oneEventEach(*reads.first, *reads.second),
                  (std::vector<Event>{done("18,0," + byteList(one)), done("18,0," + byteList(two))}));
        reads.threads.join();
        EXPECT_EQ(adapter->heldCount(), 0);
    }
}

TEST_F(CanTest, TheTimeOutBoundsEachGapBetweenTheReadsOwnFrames) {
    // Five frames 300 ms apart, with foreign frames between them: the message
    // takes longer than the time-out of 1 s, each gap is well within it.
    auto callback = host->makeCallback();
    Threads threads;
    threads.list.emplace_back([&] { can->read(100, callback, 1000); });
    // 34 + 2 = 36 bytes make five frames and four pauses: 1200 ms in all against a time-out of
    // 1000 ms. A time-out counted once for the whole message would end the read before its last
    // frame.
    std::vector<uint8_t> message{34, 0};
    const std::vector<uint8_t> body = countingBytes(34);
    message.insert(message.end(), body.begin(), body.end());
    const auto frames = framesOf(message);
    for (size_t i = 0; i < frames.size(); ++i) {
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // A foreign frame arrives together with each own one, so the gap is measured while other
        // traffic is being skipped.
        adapter->queueFrame(kForeignId, {1});
        adapter->queueFrame(kReceiveId, frames[i]);
    }
    EXPECT_EQ(nextEvent(*callback), done("34,0," + byteList(countingBytes(34))));
    threads.join();
}

TEST_F(CanTest, AReadWaitingForItsTurnAnswersAtItsOwnTimeOut) {
    // The time-out of a read counts from its own start, the wait for its
    // turn included.
    auto longRead = host->makeCallback();
    Threads threads;
    threads.list.emplace_back([&] { can->read(100, longRead, 20000); });
    ASSERT_TRUE(waitFor([&] { return adapter->callCount("GetNumCANMess") > 0; })) << "the read does not poll";
    for (bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "readRaw" : "read");
        auto shortRead = host->makeCallback();
        // raw and shortRead are captured by value because they belong to this round of the loop,
        // while the thread is joined after the loop. The remaining captures refer to objects that
        // outlive it.
        threads.list.emplace_back([&, raw, shortRead] {
            if (raw)
                can->readRaw(100, shortRead, 100);
            else
                can->read(100, shortRead, 100);
        });
        // The limit of 5 s lies far below the 20 s of the first read. A short read that began
        // counting after getting its turn would still be waiting when it passes.
        EXPECT_EQ(nextEvent(*shortRead, std::chrono::seconds(5)), error(kEmpty));
        EXPECT_EQ(longRead->count(), 0u) << "the first read ended before its frame came";
    }
    adapter->queueFrame(kReceiveId, {3, 0, 10, 20, 30});
    EXPECT_EQ(nextEvent(*longRead), done("3,0,10,20,30"));
    threads.join();
}

struct TrafficCase {
    std::string name;
    std::vector<std::vector<uint8_t>> ownFrames; // held before the traffic starts
    std::function<void(CorvaneIOCan&, const FB::JSObjectPtr&)> run;
    Event event;
};
void PrintTo(const TrafficCase& row, std::ostream* os) { *os << row.name; }

class CanForeignTraffic : public CanTest, public ::testing::WithParamInterface<TrafficCase> {};

TEST_P(CanForeignTraffic, DoesNotStretchTheTimeOut) {
    const TrafficCase& row = GetParam();
    // Queued ahead of the traffic, so the read meets its own frame first and has 8 of its 12 bytes
    // before the foreign frames begin.
    for (const auto& data : row.ownFrames)
        adapter->queueFrame(kReceiveId, data);
    // Foreign frames are held all the time: a backlog that is topped up
    // faster than the read takes frames, so that every poll finds one.
    const std::vector<uint8_t> foreign{1, 2};
    const auto topUp = [&](int frames) {
        for (int i = 0; i < frames; ++i)
            adapter->queueFrame(kForeignId, foreign);
    };
    // The stock exists before the read starts, and the helper thread refills it whenever it falls
    // under 100000. With no empty poll to end the wait, the read has to look at the clock while it
    // skips frames as well.
    topUp(200000);
    std::atomic<bool> stop{false};
    Threads threads;
    threads.list.emplace_back([&] {
        while (!stop) {
            if (adapter->heldCount() < 100000)
                topUp(10000);
            else
                std::this_thread::yield();
        }
    });
    auto callback = host->makeCallback();
    threads.list.emplace_back([&] { row.run(*can, callback); });
    // The event is stored instead of being checked here, because the helper thread has to be
    // stopped in either case. The fetch count is also taken first, so it shows what the read
    // itself did under the traffic.
    const Event event = nextEvent(*callback, std::chrono::seconds(5));
    const int fetches = adapter->callCount("GetCANMess");
    stop = true;
    threads.join();
    EXPECT_EQ(event, row.event);
    EXPECT_GT(fetches, 10) << "no steady traffic during the read";
}

INSTANTIATE_TEST_SUITE_P(
    Reads, CanForeignTraffic,
    ::testing::Values(
        TrafficCase{"Read", {}, [](CorvaneIOCan& can, const FB::JSObjectPtr& cb) { can.read(100, cb, 100); },
                    error(kEmpty)},
        TrafficCase{"ReadAfterItsFirstFrame",
                    {{10, 0, 1, 2, 3, 4, 5, 6}},
                    [](CorvaneIOCan& can, const FB::JSObjectPtr& cb) { can.read(100, cb, 100); },
                    error("read: WaitUntilReceiveMessageOrTimeout == false 10,0,1,2,3,4,5,6")},
        TrafficCase{"ReadRaw", {}, [](CorvaneIOCan& can, const FB::JSObjectPtr& cb) { can.readRaw(100, cb, 100); },
                    error(kEmpty)}),
    rowName<TrafficCase>);

TEST_F(CanTest, TwoComponentsNeverCallTheDriverAtOnce) {
    // The driver and its channel are the whole process's: reads, writes and
    // the set-up of two components take turns at it. Each driver call lasts
    // 100 us here, so that calls made at once would overlap.
    auto secondHost = InProcessHost::create();
    auto second = std::make_unique<CorvaneIOCan>(secondHost);
    adapter->reset();
    // Set after the second component's constructor and after the reset, so the set-up calls stay
    // quick and the delay applies to the calls being compared.
    adapter->setCallTime(100);
    auto read1 = host->makeCallback(), write1 = host->makeCallback();
    auto read2 = secondHost->makeCallback(), write2 = secondHost->makeCallback();
    const std::string bytes = byteList(countingBytes(64));
    {
        // The inner scope ends the threads before the counters are read. The two reads, the two
        // writes and the main thread's configCan all run inside it.
        Threads threads;
        threads.list.emplace_back([&] { can->read(100, read1, 200); });
        threads.list.emplace_back([&] { second->readRaw(100, read2, 200); });
        threads.list.emplace_back([&] { can->write(bytes, write1, 1000); });
        threads.list.emplace_back([&] { second->write(bytes, write2, 1000); });
        EXPECT_TRUE(configure({{"baud", 500}}));
        EXPECT_EQ(nextEvent(*write1), done("Success"));
        EXPECT_EQ(nextEvent(*write2), done("Success"));
        EXPECT_EQ(nextEvent(*read1), error(kEmpty));
        EXPECT_EQ(nextEvent(*read2), error(kEmpty));
    }
    // 64 bytes are 8 frames, sent once by each component. The next check makes sure that the reads
    // were really polling in the meantime; without it an overlap count of 0 would say little.
    EXPECT_EQ(adapter->sentCount(), 16);
    EXPECT_GT(adapter->callCount("GetNumCANMess"), 100);
    EXPECT_EQ(adapter->overlapCount(), 0);
}

struct ShutDownCase {
    std::string name;
    std::function<void(CorvaneIOCan&, const FB::JSObjectPtr&)> run;
    // The driver function whose first call shows that the operation is under way, so the host is
    // not shut down before the call has reached its wait.
    std::string polled;
};
void PrintTo(const ShutDownCase& row, std::ostream* os) { *os << row.name; }

class CanShutDown : public CanTest, public ::testing::WithParamInterface<ShutDownCase> {};

TEST_P(CanShutDown, AShutDownHostEndsTheCallPromptly) {
    // No lines: a line from the worker would wait for the main thread.
    can->mDebugLevel = -1;
    // Keeps the writing row in its retries until its time-out of 10 s. The reading rows make no
    // sends and are not affected.
    adapter->setStatus("SendCANMess", -4);
    auto callback = host->makeCallback();
    std::atomic<bool> ended{false};
    Threads threads;
    threads.list.emplace_back([&] {
        GetParam().run(*can, callback);
        ended = true;
    });
    ASSERT_TRUE(waitFor([&] { return adapter->callCount(GetParam().polled) > 0; }));
    EXPECT_FALSE(ended.load());
    const auto start = std::chrono::steady_clock::now();
    host->shutdown();
    // The calls would last 10 s by themselves. An end within 5 s can therefore come from the
    // shut-down alone and not from the time-out.
    EXPECT_TRUE(waitFor([&] { return ended.load(); }, std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    threads.join();
    // Gives an event that was queued during the shut-down its chance to be delivered, so that the
    // zero below covers late ones too.
    host->pump();
    EXPECT_EQ(callback->count(), 0u) << "an event reached a page whose host has shut down";
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CanShutDown,
    ::testing::Values(
        ShutDownCase{"Read", [](CorvaneIOCan& can, const FB::JSObjectPtr& cb) { can.read(100, cb, 10000); },
                     "GetNumCANMess"},
        ShutDownCase{"ReadRaw", [](CorvaneIOCan& can, const FB::JSObjectPtr& cb) { can.readRaw(100, cb, 10000); },
                     "GetNumCANMess"},
        ShutDownCase{"WriteRetrying", [](CorvaneIOCan& can, const FB::JSObjectPtr& cb) { can.write("1,2", cb, 10000); },
                     "SendCANMess"},
        // The second read waits for its turn, not at the driver.
        ShutDownCase{"ReadWaitingForItsTurn",
                     [](CorvaneIOCan& can, const FB::JSObjectPtr& cb) {
                         // Both reads use the one component, so one of them polls while the other
                         // waits for its turn. The extra thread is joined inside the case, which
                         // means the ended flag is set after both have returned, whichever of them
                         // had the turn.
                         std::thread first([&] { can.read(100, cb, 10000); });
                         can.read(100, cb, 10000);
                         first.join();
                     },
                     "GetNumCANMess"}),
    rowName<ShutDownCase>);

} // namespace
