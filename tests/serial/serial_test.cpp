// CorvaneIOSerial against real COM ports: pseudo-terminal pairs linked into
// the prefix, driven from their far end (PtyPeer). Opening with its line
// settings, the names it refuses, closing, reads and writes with their
// time-outs and events, closing while reads and writes are under way, the
// port list from the prefix's serial-port map, and the device report, whose
// device list comes from a test double (the system lists no port devices).
//
// readSerial and writeSerial block; the tests call them on threads of their
// own, as the scripting object does, and take the events from the callback
// object, which pumps the host of the test's thread.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "serial/CorvaneIOSerial.h"
#include "tests/serial/PtyPeer.h"
#include "tests/serial/SerialSeams.h"
#include "tests/support/InProcessHost.h"
#include "tests/support/Threads.h"

using test::events::Event;
using test::InProcessHost;
using test::events::nextEvent;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Texts = std::vector<std::string>;

namespace {

const std::string kOk = "Ok.";
const std::string kBadInput = "Fail. Incorrect input parameter";
const std::string kNoPort = "Fail. CreateFile failed (INVALID_HANDLE_VALUE)";
const std::string kNotOpened = "The serial port has not been opened";
const std::string kNothingRead = "Fail. Couldn't read anything.";
const std::string kReadShort = "Timeout before all the requested bytes were read.";
const std::string kWriteCut = "Fail. Wrote less data than expected (or time-out occured)";

// The port of these tests, as the helper names its link and as a page names it.
const std::string kPort = "com20";
const std::string kPortConfig = "COM20,9600,NO,ONE";

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

std::vector<uint8_t> counting(int n, int first = 1) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < n; ++i)
        bytes.push_back(static_cast<uint8_t>(first + i));
    return bytes;
}

std::string decimalList(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i)
        text += (i ? "," : "") + std::to_string(bytes[i]);
    return text;
}

// A byte list of at least atLeast bytes of the helper's stream: each byte
// one more than the one before (after 255 comes 0), from first on or, when
// first is negative, from any byte on.
void expectConsecutive(const std::string& list, size_t atLeast, int first = -1) {
    int expected = first;
    size_t at = 0, count = 0;
    while (at <= list.size()) {
        const size_t comma = std::min(list.find(',', at), list.size());
        const int value = std::stoi(list.substr(at, comma - at));
        if (expected >= 0) {
            ASSERT_EQ(value, expected) << "byte " << count;
        }
        expected = (value + 1) % 256;
        ++count;
        at = comma + 1;
    }
    EXPECT_GE(count, atLeast);
}

bool waitFor(const std::function<bool()>& condition, milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

// The helper runs for the whole suite; each test opens the ports it uses.
class SerialTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peer = new test::PtyPeer(); }
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
    }

    void SetUp() override {
        ASSERT_EQ(peer->failure(), "");
        ASSERT_TRUE(peer->open(kPort));
        host = InProcessHost::create();
        serial = std::make_unique<CorvaneIOSerial>(host);
    }
    void TearDown() override {
        // A test that failed half-way may leave reads waiting: the close
        // ends them.
        if (serial)
            serial->closeSerial();
        threads.join();
        serial.reset();
        EXPECT_EQ(peer->command("close " + kPort), "ok");
    }

    // The operations on threads of their own, as the scripting object runs
    // them; the events come through the returned callback.
    std::shared_ptr<test::RecordingCallback> startRead(unsigned count, int timeoutMs) {
        auto callback = host->makeCallback();
        threads.list.emplace_back([this, callback, count, timeoutMs] { serial->readSerial(count, callback, timeoutMs); });
        return callback;
    }
    std::shared_ptr<test::RecordingCallback> startWrite(const std::string& list, int timeoutMs) {
        auto callback = host->makeCallback();
        threads.list.emplace_back([this, callback, list, timeoutMs] { serial->writeSerial(list, callback, timeoutMs); });
        return callback;
    }
    // One whole operation and its only event.
    Event read(unsigned count, int timeoutMs) {
        auto callback = startRead(count, timeoutMs);
        const Event event = nextEvent(*callback);
        threads.join();
        host->pump();
        EXPECT_EQ(callback->count(), 1u) << "more than one event after " << event;
        return event;
    }
    Event write(const std::string& list, int timeoutMs) {
        auto callback = startWrite(list, timeoutMs);
        const Event event = nextEvent(*callback);
        threads.join();
        host->pump();
        EXPECT_EQ(callback->count(), 1u) << "more than one event after " << event;
        return event;
    }
    // Nothing more arrives at the far end.
    std::vector<uint8_t> farEndGets(size_t count = 100000, int quietMs = 200) {
        return peer->recv(kPort, count, quietMs);
    }

    static test::PtyPeer* peer;
    std::shared_ptr<InProcessHost> host;
    std::unique_ptr<CorvaneIOSerial> serial;
    test::Threads threads;
};

test::PtyPeer* SerialTest::peer = nullptr;

// ---- opening -----------------------------------------------------------------

// The line settings handed to the system: a pseudo-terminal keeps the bit
// rate and the stop bits, but not the parity, so the DCB is looked at too.
DCB gLastDcb;
int gSetCommStateCalls = 0;
BOOL WINAPI recordingSetCommState(HANDLE port, LPDCB dcb) {
    gLastDcb = *dcb;
    ++gSetCommStateCalls;
    return CorvaneIOSerial::realSystem().SetCommState(port, dcb);
}
COMMTIMEOUTS gLastTimeouts;
BOOL WINAPI recordingSetCommTimeouts(HANDLE port, LPCOMMTIMEOUTS timeouts) {
    gLastTimeouts = *timeouts;
    return CorvaneIOSerial::realSystem().SetCommTimeouts(port, timeouts);
}

struct OpenCase {
    const char* name;
    std::string config;
    DWORD baud;
    BYTE parity;
    BYTE stopBits;
    std::string terminal; // baud, data bits, parity (always N here), stop bits
};
std::ostream& operator<<(std::ostream& os, const OpenCase& c) {
    return os << c.config;
}

class Opening : public SerialTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(Opening, SetsTheLineAsAsked) {
    const OpenCase& c = GetParam();
    test::SerialSystemGuard seam;
    seam->SetCommState = &recordingSetCommState;
    gSetCommStateCalls = 0;
    seam->SetCommTimeouts = &recordingSetCommTimeouts;
    // Settings that every case changes.
    ASSERT_EQ(serial->openSerial("COM20,50,NO,TWO"), kOk);
    ASSERT_EQ(peer->attrs(kPort), "50 8 N 2");

    EXPECT_EQ(serial->openSerial(c.config), kOk);
    EXPECT_TRUE(peer->isOpen(kPort));
    EXPECT_EQ(peer->attrs(kPort), c.terminal);
    ASSERT_EQ(gSetCommStateCalls, 2);
    EXPECT_EQ(gLastDcb.BaudRate, c.baud);
    EXPECT_EQ(gLastDcb.ByteSize, 8);
    EXPECT_EQ(gLastDcb.Parity, c.parity);
    EXPECT_EQ(gLastDcb.StopBits, c.stopBits);
    EXPECT_EQ(gLastDcb.fDtrControl, unsigned(DTR_CONTROL_ENABLE));
    // The time-outs of an opening.
    EXPECT_EQ(gLastTimeouts.ReadIntervalTimeout, MAXDWORD);
    EXPECT_EQ(gLastTimeouts.ReadTotalTimeoutMultiplier, MAXDWORD);
    EXPECT_EQ(gLastTimeouts.ReadTotalTimeoutConstant, 1000u);
    EXPECT_EQ(gLastTimeouts.WriteTotalTimeoutMultiplier, 1u);
    EXPECT_EQ(gLastTimeouts.WriteTotalTimeoutConstant, 10000u);
    EXPECT_EQ(serial->closeSerial(), 0);
    EXPECT_FALSE(peer->isOpen(kPort));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Opening,
    ::testing::Values(
        OpenCase{"LowerCaseWords", "com20,115200,even,one", 115200, EVENPARITY, ONESTOPBIT, "115200 8 N 1"},
        OpenCase{"EmptyFieldsTakeDefaults", "COM20,,,,", 9600, NOPARITY, ONESTOPBIT, "9600 8 N 1"},
        OpenCase{"OddTwo", "COM20,2400,ODD,TWO", 2400, ODDPARITY, TWOSTOPBITS, "2400 8 N 2"},
        OpenCase{"MarkOneFive", "COM20,4800,MARK,ONEFIVE", 4800, MARKPARITY, ONE5STOPBITS, "4800 8 N 2"},
        OpenCase{"SpaceOne", "COM20,19200,SPACE,ONE", 19200, SPACEPARITY, ONESTOPBIT, "19200 8 N 1"},
        OpenCase{"NoParityWord", "COM20,1200,NO,ONE", 1200, NOPARITY, ONESTOPBIT, "1200 8 N 1"},
        // Words are compared whole: a blank or an unknown word selects no
        // parity and one stop bit.
        OpenCase{"BlankBeforeParity", "COM20,9600, ODD,TWO", 9600, NOPARITY, TWOSTOPBITS, "9600 8 N 2"},
        OpenCase{"UnknownWords", "COM20,9600,NONE,THREE", 9600, NOPARITY, ONESTOPBIT, "9600 8 N 1"},
        // The baud field: white space before the number, a sign, and text
        // after the digits.
        OpenCase{"BlankBeforeBaud", "COM20, 38400,NO,ONE", 38400, NOPARITY, ONESTOPBIT, "38400 8 N 1"},
        OpenCase{"TextAfterBaud", "COM20,57600abc,NO,ONE", 57600, NOPARITY, ONESTOPBIT, "57600 8 N 1"},
        OpenCase{"PlusSign", "COM20,+4800,NO,ONE", 4800, NOPARITY, ONESTOPBIT, "4800 8 N 1"},
        // A comma at the very end adds no field.
        OpenCase{"TrailingComma", "COM20,1200,NO,ONE,", 1200, NOPARITY, ONESTOPBIT, "1200 8 N 1"}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

TEST_F(SerialTest, FourCommasOpenComOneWithTheDefaults) {
    ASSERT_TRUE(peer->open("com1"));
    EXPECT_EQ(serial->openSerial(",,,,"), kOk);
    EXPECT_TRUE(peer->isOpen("com1"));
    EXPECT_EQ(peer->attrs("com1"), "9600 8 N 1");
    EXPECT_EQ(serial->closeSerial(), 0);
    EXPECT_FALSE(peer->isOpen("com1"));
    EXPECT_TRUE(peer->close("com1"));
}

struct FailCase {
    const char* name;
    std::string config;
    std::string result;
    bool portStaysOpen; // the port open before the call
    bool newPortOpen;   // the call's own port is open afterwards
};

class OpeningFails : public SerialTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(OpeningFails, AnswersAndLeavesThePortAsItSays) {
    const FailCase& c = GetParam();
    ASSERT_TRUE(peer->open("com21"));
    ASSERT_EQ(serial->openSerial("COM21,1200,NO,TWO"), kOk);
    ASSERT_EQ(peer->attrs("com21"), "1200 8 N 2");
    ASSERT_EQ(serial->openSerial("COM20,300,NO,TWO"), kOk);
    ASSERT_TRUE(peer->isOpen(kPort));
    ASSERT_FALSE(peer->isOpen("com21"));

    EXPECT_EQ(serial->openSerial(c.config), c.result);
    EXPECT_EQ(peer->isOpen(kPort), c.portStaysOpen);
    EXPECT_EQ(peer->isOpen("com21"), c.newPortOpen);
    // A port opened with a refused baud field keeps its settings.
    EXPECT_EQ(peer->attrs("com21"), "1200 8 N 2");
    EXPECT_EQ(peer->attrs(kPort), "300 8 N 2");
    EXPECT_EQ(serial->closeSerial(), c.portStaysOpen || c.newPortOpen ? 0 : 1);
    EXPECT_FALSE(peer->isOpen(kPort));
    EXPECT_FALSE(peer->isOpen("com21"));
    EXPECT_TRUE(peer->close("com21"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, OpeningFails,
    ::testing::Values(
        FailCase{"ThreeFields", "COM21,9600,NO", kBadInput, true, false},
        FailCase{"FiveFields", "COM21,9600,NO,ONE,X", kBadInput, true, false},
        FailCase{"Empty", "", kBadInput, true, false},
        FailCase{"BaudNotANumber", "COM21,fast,NO,ONE", kBadInput, false, true},
        FailCase{"BaudOnlyASign", "COM21,-,NO,ONE", kBadInput, false, true},
        FailCase{"BaudOutOfRange", "COM21,2147483648,NO,ONE", kBadInput, false, true},
        // A blank before the port name names another device.
        FailCase{"BlankBeforePort", " COM21,9600,NO,ONE", kNoPort, false, false},
        FailCase{"MissingPort", "COM58,9600,NO,ONE", kNoPort, false, false}),
    [](const ::testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

TEST_F(SerialTest, TheOpenPortOpenedAgainIsClosedFirst) {
    EXPECT_EQ(serial->openSerial(kPortConfig), kOk);
    EXPECT_EQ(serial->openSerial("COM20,2400,NO,TWO"), kOk);
    EXPECT_EQ(peer->attrs(kPort), "2400 8 N 2");
    EXPECT_EQ(serial->closeSerial(), 0);
    EXPECT_EQ(serial->closeSerial(), 1);
}

// ---- only serial ports -----------------------------------------------------------

// The prefix's serial-port map, with values that a test adds and removes.
class PortMap {
public:
    PortMap() {
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr, REG_OPTION_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &mKey, nullptr);
    }
    ~PortMap() {
        for (const std::wstring& name : mNames)
            RegDeleteValueW(mKey, name.c_str());
        if (mKey)
            RegCloseKey(mKey);
    }
    bool text(const std::wstring& name, const std::wstring& data) {
        return raw(name, REG_SZ, data.c_str(), (data.size() + 1) * sizeof(wchar_t));
    }
    bool raw(const std::wstring& name, DWORD type, const void* data, size_t bytes) {
        mNames.push_back(name);
        return mKey && RegSetValueExW(mKey, name.c_str(), 0, type, static_cast<const BYTE*>(data),
                                      static_cast<DWORD>(bytes)) == ERROR_SUCCESS;
    }

private:
    HKEY mKey = nullptr;
    std::vector<std::wstring> mNames;
};

class RefusedName : public SerialTest, public ::testing::WithParamInterface<const char*> {};

// Any of these would reach something else than a serial port: each is
// answered as a missing port, without opening anything, and closes the
// open port as a missing port does.
TEST_P(RefusedName, IsAnsweredAsAMissingPort) {
    // A real pipe and a real file, which would open if the name got through.
    HANDLE pipe = CreateNamedPipeW(L"\\\\.\\pipe\\CORVANESERIALTEST", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_NOWAIT,
                                   4, 512, 512, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    ASSERT_EQ(serial->openSerial(kPortConfig), kOk);
    ASSERT_TRUE(peer->isOpen(kPort));

    EXPECT_EQ(serial->openSerial(std::string(GetParam()) + ",9600,NO,ONE"), kNoPort);
    EXPECT_FALSE(peer->isOpen(kPort));
    EXPECT_EQ(serial->closeSerial(), 1);
    // Nobody connected to the pipe.
    EXPECT_FALSE(ConnectNamedPipe(pipe, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PIPE_LISTENING));
    CloseHandle(pipe);
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedName,
                         ::testing::Values("C:\\windows\\win.ini", "C:", "PhysicalDrive0", "pipe\\corvaneserialtest",
                                           "UNC\\127.0.0.1\\c$\\windows\\win.ini", "COM", "COM20X",
                                           "COM20\\..\\C:\\windows\\win.ini", "COM20\\", "COM-1", "GLOBALROOT",
                                           "corvaneport"));

TEST_F(SerialTest, ANameThatTheMapListsIsAPort) {
    ASSERT_TRUE(peer->open("corvaneport"));
    // Not in the map: refused although the device is there.
    EXPECT_EQ(serial->openSerial("corvaneport,9600,NO,ONE"), kNoPort);
    EXPECT_FALSE(peer->isOpen("corvaneport"));
    {
        PortMap map;
        ASSERT_TRUE(map.text(L"\\Device\\CorvaneTestPort", L"CorvanePort"));
        EXPECT_EQ(serial->openSerial("corvaneport,4800,NO,ONE"), kOk);
        EXPECT_TRUE(peer->isOpen("corvaneport"));
        EXPECT_EQ(peer->attrs("corvaneport"), "4800 8 N 1");
        EXPECT_EQ(serial->closeSerial(), 0);
    }
    EXPECT_TRUE(peer->close("corvaneport"));
}

// ---- closing ----------------------------------------------------------------

TEST_F(SerialTest, CloseAnswersOneWithoutAPortAndZeroForAnOpenOne) {
    EXPECT_EQ(serial->closeSerial(), 1);
    ASSERT_EQ(serial->openSerial(kPortConfig), kOk);
    EXPECT_TRUE(peer->isOpen(kPort));
    EXPECT_EQ(serial->closeSerial(), 0);
    EXPECT_FALSE(peer->isOpen(kPort));
    EXPECT_EQ(serial->closeSerial(), 1);
}

// A system call that fails with the given code.
template <DWORD code, class... Args> BOOL WINAPI failsWith(Args...) {
    SetLastError(code);
    return FALSE;
}

BOOL WINAPI closeThatFails(HANDLE handle) {
    CorvaneIOSerial::realSystem().CloseHandle(handle);
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

TEST_F(SerialTest, AFailedCloseAnswersOneAndThePortCountsAsClosed) {
    test::SerialSystemGuard seam;
    seam->CloseHandle = &closeThatFails;
    ASSERT_EQ(serial->openSerial(kPortConfig), kOk);
    EXPECT_EQ(serial->closeSerial(), 1);
    EXPECT_EQ(read(1, 10), (Event{"error", {kNotOpened}}));
    EXPECT_EQ(serial->closeSerial(), 1);
}

TEST_F(SerialTest, TheComponentClosesItsPortWhenItGoes) {
    ASSERT_EQ(serial->openSerial(kPortConfig), kOk);
    ASSERT_TRUE(peer->isOpen(kPort));
    serial.reset();
    EXPECT_FALSE(peer->isOpen(kPort));
}


TEST_F(SerialTest, FailuresOfTheLineSettingsLeaveTheNewPortOpen) {
    {
        test::SerialSystemGuard seam;
        seam->GetCommState = &failsWith<ERROR_INVALID_FUNCTION, HANDLE, LPDCB>;
        EXPECT_EQ(serial->openSerial(kPortConfig), "Fail. Failed to get comm state");
        EXPECT_TRUE(peer->isOpen(kPort));
    }
    {
        test::SerialSystemGuard seam;
        seam->SetCommState = &failsWith<ERROR_INVALID_PARAMETER, HANDLE, LPDCB>;
        EXPECT_EQ(serial->openSerial(kPortConfig), "Fail. Failed to set commstate");
        EXPECT_TRUE(peer->isOpen(kPort));
    }
    // Reads and writes use the port.
    EXPECT_EQ(write("5,6", 1000), (Event{"done", {"2"}}));
    EXPECT_EQ(farEndGets(), (std::vector<uint8_t>{5, 6}));
    EXPECT_EQ(serial->closeSerial(), 0);
}

// ---- reads and writes without a port ---------------------------------------------

TEST_F(SerialTest, ReadsAndWritesWithoutAPortSayItIsNotOpened) {
    const Event notOpened{"error", {kNotOpened}};
    EXPECT_EQ(read(1, 100), notOpened);
    EXPECT_EQ(write("1,2", 100), notOpened);
    // Also for a byte list that is not one.
    EXPECT_EQ(write("x", 100), notOpened);
    // And after an opening that failed.
    EXPECT_EQ(serial->openSerial("COM58,9600,NO,ONE"), kNoPort);
    EXPECT_EQ(serial->closeSerial(), 1);
    EXPECT_EQ(read(0, 100), notOpened);
    EXPECT_EQ(write("1", 100), notOpened);
}

// ---- reads ------------------------------------------------------------------------

class Reads : public SerialTest {
protected:
    void SetUp() override {
        SerialTest::SetUp();
        ASSERT_EQ(serial->openSerial("COM20,115200,NO,ONE"), kOk);
    }
};

TEST_F(Reads, ACountEndsTheReadAndLaterBytesWaitForTheNext) {
    ASSERT_TRUE(peer->send(kPort, counting(6)));
    EXPECT_EQ(read(5, 500), (Event{"done", {"1,2,3,4,5"}}));
    EXPECT_EQ(read(1, 500), (Event{"done", {"6"}}));
}

TEST_F(Reads, CountZeroTakesEverythingUntilTheLineIsQuietForTheDefaultSecond) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 600; ++i)
        bytes.push_back(static_cast<uint8_t>(i * 7));
    ASSERT_TRUE(peer->send(kPort, bytes));
    const auto start = Clock::now();
    EXPECT_EQ(read(0, -1), (Event{"done", {decimalList(bytes)}}));
    EXPECT_GE(msSince(start), 950);
}

struct QuietCase {
    int timeoutMs;
    long long atLeastMs;
};

class ReadsOfNothing : public Reads, public ::testing::WithParamInterface<QuietCase> {};

// A plain time-out reports the error code 0, whatever the thread's last
// error was before.
TEST_P(ReadsOfNothing, EndAfterTheTimeOutWithCodeZero) {
    const QuietCase& c = GetParam();
    for (unsigned count : {0u, 3u}) {
        auto callback = host->makeCallback();
        const auto start = Clock::now();
        threads.list.emplace_back([this, callback, count, c] {
            SetLastError(ERROR_ACCESS_DENIED);
            serial->readSerial(count, callback, c.timeoutMs);
        });
        EXPECT_EQ(nextEvent(*callback), (Event{"error", {kNothingRead, "0"}}));
        const long long took = msSince(start);
        EXPECT_GE(took, c.atLeastMs);
        EXPECT_LT(took, c.atLeastMs + 5000);
        threads.join();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ReadsOfNothing,
                         ::testing::Values(QuietCase{0, 0}, QuietCase{1, 1}, QuietCase{250, 240},
                                           QuietCase{-1, 950}),
                         [](const ::testing::TestParamInfo<QuietCase>& info) {
                             return info.param.timeoutMs < 0 ? std::string("Default")
                                                             : "Ms" + std::to_string(info.param.timeoutMs);
                         });

TEST_F(Reads, ATimeOutOfZeroTakesWhatIsWaitingWithoutWaiting) {
    ASSERT_TRUE(peer->send(kPort, {9, 8, 7}));
    // The bytes are in the port once a read that waits has seen them.
    EXPECT_EQ(read(1, 1000), (Event{"done", {"9"}}));
    EXPECT_EQ(read(0, 0), (Event{"done", {"8,7"}}));
}

// The read time-outs in effect at each ReadFile, and the number of calls.
std::vector<COMMTIMEOUTS> gReadTimeouts;
BOOL WINAPI readSeeingTimeouts(HANDLE h, LPVOID buffer, DWORD size, LPDWORD got, LPOVERLAPPED overlapped) {
    COMMTIMEOUTS timeouts = {};
    CorvaneIOSerial::realSystem().GetCommTimeouts(h, &timeouts);
    gReadTimeouts.push_back(timeouts);
    return CorvaneIOSerial::realSystem().ReadFile(h, buffer, size, got, overlapped);
}

TEST_F(Reads, ATimeOutOfZeroIsOneReadThatDoesNotWait) {
    test::SerialSystemGuard seam;
    seam->ReadFile = &readSeeingTimeouts;
    gReadTimeouts.clear();
    for (unsigned count : {0u, 2u})
        EXPECT_EQ(read(count, 0), (Event{"error", {kNothingRead, "0"}}));
    ASSERT_EQ(gReadTimeouts.size(), 2u);
    for (const COMMTIMEOUTS& t : gReadTimeouts) {
        // With these a ReadFile returns at once, with what is waiting.
        EXPECT_EQ(t.ReadIntervalTimeout, MAXDWORD);
        EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
        EXPECT_EQ(t.ReadTotalTimeoutConstant, 0u);
    }

    // Also while bytes never stop coming: the one ReadFile takes what is
    // waiting, in order, and the read ends.
    ASSERT_TRUE(peer->floodOn(kPort));
    ASSERT_EQ(read(1, 5000).method, "done");
    gReadTimeouts.clear();
    const Event event = read(0, 0);
    EXPECT_EQ(gReadTimeouts.size(), 1u);
    peer->streamOff(kPort);
    ASSERT_EQ(event.method, "done");
    ASSERT_EQ(event.args.size(), 1u);
    expectConsecutive(event.args[0], 1);
}

TEST_F(Reads, BytesThatComeWithinTheTimeOutOfEachOtherMakeOneRead) {
    // Five bytes 150 ms apart: no pause reaches the time-out of 300.
    ASSERT_TRUE(peer->paced(kPort, 150, counting(5)));
    EXPECT_EQ(read(0, 300), (Event{"done", {"1,2,3,4,5"}}));
}

TEST_F(Reads, TooFewBytesAreReportedAndDropped) {
    ASSERT_TRUE(peer->send(kPort, {1, 2, 3}));
    const auto start = Clock::now();
    EXPECT_EQ(read(5, 300), (Event{"error", {kReadShort, "0"}}));
    EXPECT_GE(msSince(start), 290);
    EXPECT_EQ(read(0, 0), (Event{"error", {kNothingRead, "0"}}));
}

TEST_F(Reads, AFarEndThatHangsUpEndsTheReadLikeATimeOut) {
    ASSERT_TRUE(peer->send(kPort, {4}));
    EXPECT_EQ(read(1, 1000), (Event{"done", {"4"}}));
    ASSERT_TRUE(peer->hangup(kPort));
    EXPECT_EQ(read(1, 100), (Event{"error", {kNothingRead, "0"}}));
}

// ReadFile calls that deliver `good` bytes from the port, one each, and then
// one that fails.
std::atomic<int> gGoodReads{0};
BOOL WINAPI readThatFails(HANDLE h, LPVOID buffer, DWORD size, LPDWORD got, LPOVERLAPPED overlapped) {
    if (gGoodReads-- > 0)
        return CorvaneIOSerial::realSystem().ReadFile(h, buffer, std::min<DWORD>(size, 1), got, overlapped);
    *got = 0;
    SetLastError(ERROR_OPERATION_ABORTED);
    return FALSE;
}

struct ReadFailureCase {
    const char* name;
    unsigned count;
    int goodReads;
    Event event;
};

class ReadFailures : public Reads, public ::testing::WithParamInterface<ReadFailureCase> {};

TEST_P(ReadFailures, CarryTheCodeOfTheFailedRead) {
    const ReadFailureCase& c = GetParam();
    ASSERT_TRUE(peer->send(kPort, counting(4)));
    ASSERT_EQ(read(1, 1000), (Event{"done", {"1"}}));
    {
        test::SerialSystemGuard seam;
        seam->ReadFile = &readThatFails;
        gGoodReads = c.goodReads;
        EXPECT_EQ(read(c.count, 5000), c.event);
    }
    // Nothing was lost beyond what the read took.
    const std::vector<uint8_t> sent = counting(4);
    const std::vector<uint8_t> rest(sent.begin() + 1 + c.goodReads, sent.end());
    EXPECT_EQ(read(0, 200), (Event{"done", {decimalList(rest)}}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadFailures,
    ::testing::Values(ReadFailureCase{"NothingRead", 5, 0, {"error", {kNothingRead, "995"}}},
                      ReadFailureCase{"FewerThanTheCount", 5, 2, {"error", {kReadShort, "995"}}},
                      ReadFailureCase{"CountZeroKeepsWhatCame", 0, 2, {"done", {"2,3"}}}),
    [](const ::testing::TestParamInfo<ReadFailureCase>& info) { return std::string(info.param.name); });

TEST_F(Reads, TimeOutsThatCannotBeReadOrSetEndTheReadWithoutABytesMoved) {
    ASSERT_TRUE(peer->send(kPort, {1, 2}));
    ASSERT_EQ(read(1, 1000), (Event{"done", {"1"}}));
    {
        test::SerialSystemGuard seam;
        seam->GetCommTimeouts = &failsWith<ERROR_GEN_FAILURE, HANDLE, LPCOMMTIMEOUTS>;
        EXPECT_EQ(read(0, 1000), (Event{"error", {kNothingRead, "31"}}));
        EXPECT_EQ(write("9", 1000), (Event{"error", {kWriteCut}}));
    }
    {
        test::SerialSystemGuard seam;
        seam->SetCommTimeouts = &failsWith<ERROR_BAD_COMMAND, HANDLE, LPCOMMTIMEOUTS>;
        // A read that does not wait needs other time-outs than the last
        // read's, which waited: they must be set.
        EXPECT_EQ(read(0, 0), (Event{"error", {kNothingRead, "22"}}));
    }
    EXPECT_EQ(farEndGets(), std::vector<uint8_t>{});
    EXPECT_EQ(read(0, 200), (Event{"done", {"2"}}));
}

// ---- writes -------------------------------------------------------------------------

struct WriteCase {
    const char* name;
    std::string list;
    Event event;
    std::vector<uint8_t> line;
};

class Writes : public Reads, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(Writes, SendTheListOrNothing) {
    const WriteCase& c = GetParam();
    EXPECT_EQ(write(c.list, -1), c.event);
    EXPECT_EQ(farEndGets(), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Writes,
    ::testing::Values(WriteCase{"Three", "72,105,10", {"done", {"3"}}, {72, 105, 10}},
                      WriteCase{"Empty", "", {"done", {"0"}}, {}},
                      WriteCase{"TrailingComma", "1,2,", {"done", {"2"}}, {1, 2}},
                      WriteCase{"LowEightBits", "256,-1,300", {"done", {"3"}}, {0, 255, 44}},
                      WriteCase{"EmptyPart", "1,,2", {"error", {kBadInput}}, {}},
                      WriteCase{"NotANumber", "x", {"error", {kBadInput}}, {}},
                      WriteCase{"BadLastPart", "1,2,x", {"error", {kBadInput}}, {}},
                      WriteCase{"OutOfRange", "1,2147483648", {"error", {kBadInput}}, {}}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST_F(Reads, AWriteOfManyChunksArrivesWholeAndInOrder) {
    ASSERT_TRUE(peer->sinkOn(kPort));
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 5000; ++i)
        bytes.push_back(static_cast<uint8_t>(i));
    EXPECT_EQ(write(decimalList(bytes), 1000), (Event{"done", {"5000"}}));
    EXPECT_TRUE(waitFor([&] { return peer->sinkCount(kPort) == 5000; }));
    EXPECT_EQ(peer->sinkOff(kPort), 5000);
}

// The longest total time-out (multiplier times the bytes plus the
// constant) of any WriteFile, and the most bytes one WriteFile was given.
std::atomic<DWORD> gLongestWriteMs{0};
std::atomic<DWORD> gLargestChunk{0};
BOOL WINAPI writeSeeingTimeouts(HANDLE h, LPCVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped) {
    COMMTIMEOUTS timeouts = {};
    if (CorvaneIOSerial::realSystem().GetCommTimeouts(h, &timeouts)) {
        const DWORD total = timeouts.WriteTotalTimeoutMultiplier * size + timeouts.WriteTotalTimeoutConstant;
        gLongestWriteMs = std::max<DWORD>(gLongestWriteMs, total);
    }
    gLargestChunk = std::max<DWORD>(gLargestChunk, size);
    return CorvaneIOSerial::realSystem().WriteFile(h, buffer, size, done, overlapped);
}

struct PerByteCase {
    std::string config;
    DWORD largestChunk; // half a slice of the line's character time (rounded up), at least 1
};
std::ostream& operator<<(std::ostream& os, const PerByteCase& c) {
    return os << c.config;
}

class WriteTimeOuts : public Reads, public ::testing::WithParamInterface<PerByteCase> {};

// A slow line gives each WriteFile fewer bytes, so that a chunk takes about
// half a slice on the line; and no WriteFile may hold the port longer than
// a slice, even where one character takes longer.
TEST_P(WriteTimeOuts, KeepEachWriteFileWithinASlice) {
    const PerByteCase& c = GetParam();
    ASSERT_EQ(serial->openSerial(c.config), kOk);
    test::SerialSystemGuard seam;
    seam->WriteFile = &writeSeeingTimeouts;
    gLongestWriteMs = 0;
    gLargestChunk = 0;
    EXPECT_EQ(write(decimalList(counting(40)), -1), (Event{"done", {"40"}}));
    EXPECT_EQ(farEndGets(), counting(40));
    EXPECT_EQ(gLargestChunk.load(), c.largestChunk);
    EXPECT_GE(gLongestWriteMs.load(), 1u);
    EXPECT_LE(gLongestWriteMs.load(), CorvaneIOSerial::kSliceMs);
}

INSTANTIATE_TEST_SUITE_P(Table, WriteTimeOuts,
                         ::testing::Values(PerByteCase{"COM20,115200,NO,ONE", 40}, PerByteCase{"COM20,9600,NO,ONE", 25},
                                           PerByteCase{"COM20,2400,NO,ONE", 10}, PerByteCase{"COM20,300,NO,TWO", 1},
                                           // One character takes 220 ms here.
                                           PerByteCase{"COM20,50,NO,TWO", 1}));

// The overall deadline of a write on a line that keeps its pace: the page's
// time-out plus one character time per byte (at 9600 baud, 8N1, 2 ms
// rounded up).
struct DeadlineCase {
    const char* name;
    int bytes;
    int timeoutMs;
    bool heldOff;
    Event event;
    long long atLeastMs;
};

std::ostream& operator<<(std::ostream& os, const DeadlineCase& c) {
    return os << c.name;
}

class WriteDeadlines : public Reads, public ::testing::WithParamInterface<DeadlineCase> {};

TEST_P(WriteDeadlines, AllowTheTimeOutAndEachBytesTimeOnTheLine) {
    const DeadlineCase& c = GetParam();
    ASSERT_EQ(serial->openSerial("COM20,9600,NO,ONE"), kOk);
    test::SerialSystemGuard seam;
    test::PacedLine::install(seam);
    test::PacedLine::heldOff() = c.heldOff;
    ASSERT_TRUE(peer->sinkOn(kPort));
    const auto start = Clock::now();
    EXPECT_EQ(write(decimalList(std::vector<uint8_t>(c.bytes, 0x5A)), c.timeoutMs), c.event);
    const long long took = msSince(start);
    EXPECT_GE(took, c.atLeastMs);
    EXPECT_LT(took, c.atLeastMs + 10000);
    EXPECT_TRUE(waitFor([&] { return peer->sinkCount(kPort) == (c.heldOff ? 0 : c.bytes); }));
    EXPECT_EQ(peer->sinkOff(kPort), c.heldOff ? 0 : c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriteDeadlines,
    ::testing::Values(
        // 2.08 s on the line, far beyond the time-out of 500.
        DeadlineCase{"LongerThanItsTimeOutCompletes", 2000, 500, false, {"done", {"2000"}}, 2080},
        // Nothing goes: the write fails at 1000 + 500 * 2 ms.
        DeadlineCase{"HeldOffFailsAtItsDeadline", 500, 1000, true, {"error", {kWriteCut}}, 2000}),
    [](const ::testing::TestParamInfo<DeadlineCase>& info) { return std::string(info.param.name); });

TEST_F(Reads, TwoWritesAtOnceDoNotMix) {
    // At 300 baud every chunk is one byte, so two writes that ran side by
    // side would alternate byte by byte.
    ASSERT_EQ(serial->openSerial("COM20,300,NO,ONE"), kOk);
    auto first = startWrite(decimalList(std::vector<uint8_t>(300, 0x11)), -1);
    auto second = startWrite(decimalList(std::vector<uint8_t>(300, 0x22)), -1);
    EXPECT_EQ(nextEvent(*first), (Event{"done", {"300"}}));
    EXPECT_EQ(nextEvent(*second), (Event{"done", {"300"}}));
    const std::vector<uint8_t> line = farEndGets(600, 1000);
    ASSERT_EQ(line.size(), 600u);
    std::vector<uint8_t> runs;
    for (uint8_t b : line)
        if (runs.empty() || runs.back() != b)
            runs.push_back(b);
    EXPECT_EQ(runs.size(), 2u) << test::hex(runs);
}

// WriteFile calls that write one byte each, and then one that fails.
std::atomic<int> gGoodWrites{0};
BOOL WINAPI writeThatFails(HANDLE h, LPCVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped) {
    if (gGoodWrites-- > 0)
        return CorvaneIOSerial::realSystem().WriteFile(h, buffer, std::min<DWORD>(size, 1), done, overlapped);
    *done = 0;
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
}

TEST_F(Reads, AFailedWriteEndsTheWriteAtOnce) {
    test::SerialSystemGuard seam;
    seam->WriteFile = &writeThatFails;
    gGoodWrites = 2;
    const auto start = Clock::now();
    EXPECT_EQ(write("1,2,3", 60000), (Event{"error", {kWriteCut}}));
    EXPECT_LT(msSince(start), 5000);
    EXPECT_EQ(farEndGets(), (std::vector<uint8_t>{1, 2}));
}

// ---- at the same time -----------------------------------------------------------------

TEST_F(Reads, AWriteGoesOutWhileALongReadWaits) {
    test::SerialSystemGuard seam;
    test::ReadWatch::install(seam);
    auto reader = startRead(1, 60000);
    ASSERT_TRUE(waitFor([] { return test::ReadWatch::calls() >= 2; }));
    EXPECT_EQ(nextEvent(*startWrite("1,2,3", 60000), std::chrono::seconds(5)), (Event{"done", {"3"}}));
    EXPECT_EQ(peer->recv(kPort, 3, 5000), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(reader->count(), 0u);
    ASSERT_TRUE(peer->send(kPort, {42}));
    EXPECT_EQ(nextEvent(*reader), (Event{"done", {"42"}}));
}

struct EchoCase {
    const char* name;
    std::string config;
    int bytes;
    int timeoutMs;
    bool paced;        // WriteFile at the line's pace
    unsigned readCount;
    bool readFirst;    // the read is answered before the write
};

std::ostream& operator<<(std::ostream& os, const EchoCase& c) {
    return os << c.name;
}

class WritesWhileAReadWaits : public Reads, public ::testing::WithParamInterface<EchoCase> {};

// The read time-out constant of each ReadFile, with the number of paced
// WriteFile calls made before it.
std::mutex gReadWaitsLock;
std::vector<std::pair<int, DWORD>> gReadWaits;
BOOL WINAPI readSeeingItsWait(HANDLE h, LPVOID buffer, DWORD size, LPDWORD got, LPOVERLAPPED overlapped) {
    COMMTIMEOUTS timeouts = {};
    CorvaneIOSerial::realSystem().GetCommTimeouts(h, &timeouts);
    {
        std::lock_guard<std::mutex> guard(gReadWaitsLock);
        gReadWaits.emplace_back(test::PacedLine::calls().load(), timeouts.ReadTotalTimeoutConstant);
    }
    return CorvaneIOSerial::realSystem().ReadFile(h, buffer, size, got, overlapped);
}

// The far end sends back what it gets. The write goes out without waiting
// for the read's turns, and the read takes the echo as it comes, in order.
TEST_P(WritesWhileAReadWaits, GoOutAtOnceAndTheReadTakesTheEcho) {
    const EchoCase& c = GetParam();
    ASSERT_EQ(serial->openSerial(c.config), kOk);
    test::SerialSystemGuard seam;
    test::PacedLine::calls() = 0;
    gReadWaits.clear();
    seam->ReadFile = &readSeeingItsWait;
    if (c.paced)
        test::PacedLine::install(seam);
    ASSERT_TRUE(peer->echoOn(kPort));
    std::vector<uint8_t> bytes;
    for (int i = 0; i < c.bytes; ++i)
        bytes.push_back(static_cast<uint8_t>(i * 7 + i / 256));
    // One callback for both, so that it records which answer came first.
    auto callback = host->makeCallback();
    const unsigned readCount = c.readCount;
    threads.list.emplace_back([this, callback, readCount] { serial->readSerial(readCount, callback, 60000); });
    ASSERT_TRUE(waitFor([this] { return serial->readsUnderWay() == 1; }));
    const auto start = Clock::now();
    const std::string list = decimalList(bytes);
    const int timeoutMs = c.timeoutMs;
    threads.list.emplace_back([this, callback, list, timeoutMs] { serial->writeSerial(list, callback, timeoutMs); });
    const Event written{"done", {std::to_string(c.bytes)}};
    const Event echoed{"done", {decimalList(std::vector<uint8_t>(bytes.begin(), bytes.begin() + c.readCount))}};
    EXPECT_EQ(nextEvent(*callback, std::chrono::seconds(60)), c.readFirst ? echoed : written);
    if (!c.readFirst) {
        // Well within the write's deadline: its time-out plus 1 ms a byte.
        EXPECT_LT(msSince(start), (c.timeoutMs < 0 ? 10000 : c.timeoutMs) + c.bytes / 2);
    }
    EXPECT_EQ(nextEvent(*callback, std::chrono::seconds(60)), c.readFirst ? written : echoed);
    threads.join();
    EXPECT_EQ(peer->echoOff(kPort), c.bytes);
    // No ReadFile waits for data longer than a poll, so that a write that
    // comes has the port after one of them.
    for (const auto& entry : gReadWaits)
        EXPECT_LE(entry.second, CorvaneIOSerial::kPollMs);
    if (c.paced) {
        // Between two chunks the read has the port only while the write
        // waits for it: it takes what has come and does not wait.
        const int chunks = test::PacedLine::calls();
        int turns = 0;
        for (const auto& [writesBefore, waitMs] : gReadWaits) {
            if (writesBefore == 0 || writesBefore == chunks)
                continue;
            ++turns;
            EXPECT_EQ(waitMs, 0u) << "after chunk " << writesBefore << " of " << chunks;
        }
        EXPECT_GE(turns, 10);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WritesWhileAReadWaits,
    ::testing::Values(EchoCase{"FiveThousand", "COM20,115200,NO,ONE", 5000, 1000, false, 5000, false},
                      EchoCase{"TwentyThousandDefaultTimeOut", "COM20,115200,NO,ONE", 20000, -1, false, 20000, false},
                      // Two seconds on the line: the read has its first
                      // 1500 bytes back half a second before the write ends.
                      EchoCase{"PacedTheReadTakesItsTurns", "COM20,9600,NO,ONE", 2000, 500, true, 1500, true}),
    [](const ::testing::TestParamInfo<EchoCase>& info) { return std::string(info.param.name); });

TEST_F(Reads, CloseEndsAWaitingReadAtOnce) {
    test::SerialSystemGuard seam;
    test::ReadWatch::install(seam);
    ASSERT_TRUE(peer->send(kPort, {7}));
    auto reader = startRead(0, 60000);
    // The read has taken the byte and waits for more.
    ASSERT_TRUE(waitFor([] { return test::ReadWatch::calls() >= 3; }));
    const auto start = Clock::now();
    EXPECT_EQ(serial->closeSerial(), 0);
    EXPECT_LT(msSince(start), 1000);
    EXPECT_FALSE(peer->isOpen(kPort));
    EXPECT_EQ(nextEvent(*reader, std::chrono::seconds(5)), (Event{"done", {"7"}}));
}

TEST_F(Reads, CloseGoesAheadOfTwentyWaitingReads) {
    test::SerialSystemGuard seam;
    test::ReadWatch::install(seam);
    std::vector<std::shared_ptr<test::RecordingCallback>> readers;
    for (int i = 0; i < 20; ++i)
        readers.push_back(startRead(0, 60000));
    ASSERT_TRUE(waitFor([] { return test::ReadWatch::threadCount() == 20; }))
        << test::ReadWatch::threadCount() << " threads read, " << test::ReadWatch::calls() << " reads";
    const auto start = Clock::now();
    EXPECT_EQ(serial->closeSerial(), 0);
    // Twenty reads in turn would hold the port for two seconds.
    EXPECT_LT(msSince(start), 600);
    for (auto& reader : readers)
        EXPECT_EQ(nextEvent(*reader, std::chrono::seconds(10)), (Event{"error", {kNothingRead, "0"}}));
}

TEST_F(Reads, CloseEndsAReadDuringASteadyStream) {
    test::SerialSystemGuard seam;
    test::ReadWatch::install(seam);
    ASSERT_TRUE(peer->streamOn(kPort));
    auto reader = startRead(0, 60000);
    ASSERT_TRUE(waitFor([] { return test::ReadWatch::calls() >= 100; }));
    const auto start = Clock::now();
    EXPECT_EQ(serial->closeSerial(), 0);
    EXPECT_LT(msSince(start), 1000);
    const Event event = nextEvent(*reader, std::chrono::seconds(5));
    peer->streamOff(kPort);
    ASSERT_EQ(event.method, "done");
    ASSERT_EQ(event.args.size(), 1u);
    // The bytes so far, in the order sent.
    expectConsecutive(event.args[0], 100, 0);
}

TEST_F(Reads, CloseCutsAWriteThatTheFarEndHoldsOff) {
    test::SerialSystemGuard seam;
    test::WriteWatch::install(seam);
    // The far end reads nothing: its buffer fills and the line stops.
    auto writer = startWrite(decimalList(std::vector<uint8_t>(60000, 0x55)), 60000);
    ASSERT_TRUE(waitFor([] { return test::WriteWatch::heldOff().load(); }));
    EXPECT_LT(test::WriteWatch::written(), 60000);
    const auto start = Clock::now();
    EXPECT_EQ(serial->closeSerial(), 0);
    EXPECT_LT(msSince(start), 1000);
    EXPECT_EQ(nextEvent(*writer, std::chrono::seconds(5)), (Event{"error", {kWriteCut}}));
}

class CloseDuringAHeldOffWrite : public Reads, public ::testing::WithParamInterface<const char*> {};

// Each WriteFile of a held-off write waits out its whole time-out under the
// port lock, so that is the longest the main thread may wait.
TEST_P(CloseDuringAHeldOffWrite, WaitsAtMostASlice) {
    ASSERT_EQ(serial->openSerial(GetParam()), kOk);
    test::SerialSystemGuard seam;
    test::PacedLine::install(seam);
    test::PacedLine::heldOff() = true;
    auto writer = startWrite(decimalList(std::vector<uint8_t>(1000, 0x55)), 60000);
    ASSERT_TRUE(waitFor([] { return test::PacedLine::calls() >= 3; }));
    const auto start = Clock::now();
    EXPECT_EQ(serial->closeSerial(), 0);
    EXPECT_LT(msSince(start), 1000);
    EXPECT_EQ(nextEvent(*writer, std::chrono::seconds(5)), (Event{"error", {kWriteCut}}));
    EXPECT_GE(test::PacedLine::longestTimeoutMs().load(), 1u);
    EXPECT_LE(test::PacedLine::longestTimeoutMs().load(), CorvaneIOSerial::kSliceMs);
}

INSTANTIATE_TEST_SUITE_P(Table, CloseDuringAHeldOffWrite,
                         ::testing::Values("COM20,115200,NO,ONE", "COM20,300,NO,TWO", "COM20,50,NO,TWO"));

TEST_F(Reads, AWriteThatTheFarEndHoldsOffGoesOnWhenItReadsAgain) {
    test::SerialSystemGuard seam;
    test::WriteWatch::install(seam);
    auto writer = startWrite(decimalList(std::vector<uint8_t>(60000, 0x55)), 20000);
    // Several chunks in a row found the line stopped.
    ASSERT_TRUE(waitFor([] { return test::WriteWatch::shortWrites() >= 5; }));
    EXPECT_EQ(writer->count(), 0u);
    ASSERT_TRUE(peer->sinkOn(kPort));
    EXPECT_EQ(nextEvent(*writer), (Event{"done", {"60000"}}));
    EXPECT_TRUE(waitFor([&] { return peer->sinkCount(kPort) == 60000; }));
    EXPECT_EQ(peer->sinkOff(kPort), 60000);
}

TEST_F(Reads, AnOpeningEndsAWaitingRead) {
    test::SerialSystemGuard seam;
    test::ReadWatch::install(seam);
    auto reader = startRead(2, 60000);
    ASSERT_TRUE(waitFor([] { return test::ReadWatch::calls() >= 2; }));
    const auto start = Clock::now();
    EXPECT_EQ(serial->openSerial(kPortConfig), kOk);
    EXPECT_LT(msSince(start), 1000);
    EXPECT_EQ(nextEvent(*reader, std::chrono::seconds(5)), (Event{"error", {kNothingRead, "0"}}));
    // The new port is left to the next read.
    ASSERT_TRUE(peer->send(kPort, {3}));
    EXPECT_EQ(read(1, 5000), (Event{"done", {"3"}}));
}

// ---- what the page receives --------------------------------------------------------

// An event's method and the kinds of its arguments.
std::string kindsOf(test::RecordingCallback& callback) {
    auto call = callback.next(std::chrono::seconds(20));
    if (!call)
        return "<no event>";
    std::string out = call->method + "(";
    for (size_t i = 0; i < call->args.size(); ++i) {
        const FB::variant& v = call->args[i];
        out += i ? "," : "";
        out += v.is_of_type<std::string>()                                         ? "text"
               : v.is_of_type<unsigned int>() || v.is_of_type<unsigned long>() ? "unsigned"
                                                                                 : "other";
    }
    return out + ")";
}

// Texts are texts; error codes and the count written are unsigned numbers.
TEST_F(SerialTest, EventArgumentsAreTextsAndUnsignedNumbers) {
    EXPECT_EQ(kindsOf(*startRead(1, 0)), "error(text)");
    EXPECT_EQ(kindsOf(*startWrite("1", 0)), "error(text)");
    ASSERT_EQ(serial->openSerial("COM20,115200,NO,ONE"), kOk);
    EXPECT_EQ(kindsOf(*startRead(0, 0)), "error(text,unsigned)");
    ASSERT_TRUE(peer->send(kPort, {1, 2}));
    EXPECT_EQ(kindsOf(*startRead(1, 1000)), "done(text)");
    EXPECT_EQ(kindsOf(*startRead(3, 50)), "error(text,unsigned)");
    EXPECT_EQ(kindsOf(*startWrite("1,2", 1000)), "done(unsigned)");
    EXPECT_EQ(kindsOf(*startWrite("x", 1000)), "error(text)");
    EXPECT_EQ(farEndGets(), (std::vector<uint8_t>{1, 2}));
}

// ---- the port list ------------------------------------------------------------------

Texts splitList(const std::wstring& text) {
    Texts parts;
    if (text.empty())
        return parts;
    size_t at = 0;
    for (;;) {
        const size_t comma = text.find(L',', at);
        parts.emplace_back(text.begin() + at, comma == std::wstring::npos ? text.end() : text.begin() + comma);
        if (comma == std::wstring::npos)
            return parts;
        at = comma + 1;
    }
}

TEST(PortList, NamesTheTextValuesOfTheMapInOrder) {
    const Texts before = splitList(CorvaneIOSerial::getSerialPorts());
    Texts added;
    {
        PortMap map;
        ASSERT_TRUE(map.text(L"\\Device\\CorvaneTestA", L"COM41"));
        const DWORD number = 5;
        ASSERT_TRUE(map.raw(L"\\Device\\CorvaneTestB", REG_DWORD, &number, sizeof number));
        // Data larger than the list's buffer.
        const std::wstring huge(20000, L'X');
        ASSERT_TRUE(map.text(L"\\Device\\CorvaneTestC", huge));
        // Text up to the first NUL.
        const wchar_t withNul[] = L"COM42\0junk";
        ASSERT_TRUE(map.raw(L"\\Device\\CorvaneTestD", REG_SZ, withNul, sizeof withNul));
        ASSERT_TRUE(map.text(L"\\Device\\CorvaneTestE", L"COM43"));
        const std::wstring text = CorvaneIOSerial::getSerialPorts();
        const Texts after = splitList(text);
        for (const std::string& name : after) {
            EXPECT_FALSE(name.empty()) << "in " << std::string(text.begin(), text.end());
            if (std::find(before.begin(), before.end(), name) == before.end())
                added.push_back(name);
        }
        EXPECT_EQ(after.size(), before.size() + 3);
    }
    EXPECT_EQ(added, (Texts{"COM41", "COM42", "COM43"}));
    EXPECT_EQ(splitList(CorvaneIOSerial::getSerialPorts()), before);
}

// ---- the device report ---------------------------------------------------------------

// A list of port devices that the test double of SetupAPI hands out; the
// device keys are real keys of the prefix's registry.
struct FakeDevice {
    std::wstring portName; // empty: the device has no key
    std::wstring friendlyName;
    bool hasFriendlyName = true;
    std::wstring hardwareIds; // a list of texts, each ending in NUL
};

std::vector<FakeDevice> gDevices;
bool gNoDeviceList = false;
bool gListDestroyed = false;
const HDEVINFO kFakeList = reinterpret_cast<HDEVINFO>(0x5E7);
const wchar_t* const kDeviceKeys = L"Software\\CorvaneSerialTest";

std::wstring deviceKeyName(size_t index) {
    return std::wstring(kDeviceKeys) + L"\\Device" + std::to_wstring(index);
}

HDEVINFO WINAPI fakeGetClassDevs(const GUID* guid, PCWSTR enumerator, HWND window, DWORD flags) {
    const GUID ports = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
    if (gNoDeviceList || !guid || !IsEqualGUID(*guid, ports) || enumerator || window || flags != DIGCF_PRESENT) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return kFakeList;
}
BOOL WINAPI fakeEnumDeviceInfo(HDEVINFO list, DWORD index, PSP_DEVINFO_DATA data) {
    if (list != kFakeList || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (index >= gDevices.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    data->DevInst = index;
    return TRUE;
}
HKEY WINAPI fakeOpenDevRegKey(HDEVINFO, PSP_DEVINFO_DATA data, DWORD scope, DWORD profile, DWORD type,
                              REGSAM access) {
    HKEY key = nullptr;
    if (scope != DICS_FLAG_GLOBAL || profile != 0 || type != DIREG_DEV || access != KEY_READ ||
        gDevices[data->DevInst].portName.empty() ||
        RegOpenKeyExW(HKEY_CURRENT_USER, deviceKeyName(data->DevInst).c_str(), 0, access, &key) != ERROR_SUCCESS)
        return static_cast<HKEY>(INVALID_HANDLE_VALUE);
    return key;
}
BOOL WINAPI fakeGetProperty(HDEVINFO, PSP_DEVINFO_DATA data, DWORD property, PDWORD type, PBYTE buffer, DWORD size,
                            PDWORD required) {
    const FakeDevice& device = gDevices[data->DevInst];
    std::wstring value;
    if (property == SPDRP_FRIENDLYNAME && device.hasFriendlyName)
        value = device.friendlyName + L'\0';
    else if (property == SPDRP_HARDWAREID && !device.hardwareIds.empty())
        value = device.hardwareIds + L'\0' + L'\0';
    else {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    const DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (required)
        *required = bytes;
    if (type)
        *type = property == SPDRP_HARDWAREID ? REG_MULTI_SZ : REG_SZ;
    if (!buffer || size < bytes) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(buffer, value.data(), bytes);
    return TRUE;
}
BOOL WINAPI fakeDestroyList(HDEVINFO list) {
    gListDestroyed = list == kFakeList;
    return TRUE;
}

class DeviceReport : public ::testing::Test {
protected:
    void SetUp() override {
        seam->SetupDiGetClassDevsW = &fakeGetClassDevs;
        seam->SetupDiEnumDeviceInfo = &fakeEnumDeviceInfo;
        seam->SetupDiOpenDevRegKey = &fakeOpenDevRegKey;
        seam->SetupDiGetDeviceRegistryPropertyW = &fakeGetProperty;
        seam->SetupDiDestroyDeviceInfoList = &fakeDestroyList;
        gDevices.clear();
        gNoDeviceList = false;
        gListDestroyed = false;
        host = InProcessHost::create();
    }
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, kDeviceKeys); }

    void addDevice(const FakeDevice& device) {
        if (!device.portName.empty()) {
            HKEY key = nullptr;
            ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, deviceKeyName(gDevices.size()).c_str(), 0, nullptr, 0,
                                      KEY_ALL_ACCESS, nullptr, &key, nullptr),
                      ERROR_SUCCESS);
            RegSetValueExW(key, L"PortName", 0, REG_SZ, reinterpret_cast<const BYTE*>(device.portName.c_str()),
                           static_cast<DWORD>((device.portName.size() + 1) * sizeof(wchar_t)));
            RegCloseKey(key);
        }
        gDevices.push_back(device);
    }

    Texts report() {
        CorvaneIOSerial serial(host);
        host->console()->clear();
        serial.getSerialConfig();
        return host->console()->lines();
    }

    test::SerialSystemGuard seam;
    std::shared_ptr<InProcessHost> host;
};

TEST_F(DeviceReport, GivesThreeLinesPerDeviceThenTheCountAndTheCode) {
    addDevice({L"com7", L"Communications Port (COM7)", true, std::wstring(L"ACPI\\PNP0501\0*PNP0501", 21)});
    // A name of fifteen characters and its terminator fill the name's
    // buffer of sixteen; a name of sixteen does not fit and is left out.
    addDevice({L"abcdefghijklmno", L"", false, L"USB\\VID_1234&PID_5678"});
    addDevice({L"abcdefghijklmnop", L"Sixteen", true, L"Y"});
    EXPECT_EQ(report(), (Texts{"SPDRP_FRIENDLYNAME cbData:54", "SPDRP_HARDWAREID cbData:46",
                               "COM7 ACPI\\PNP0501 Communications Port (COM7)", "SPDRP_FRIENDLYNAME cbData:0",
                               "SPDRP_HARDWAREID cbData:46", "ABCDEFGHIJKLMNO USB\\VID_1234&PID_5678 ",
                               "SPDRP_FRIENDLYNAME cbData:16", "SPDRP_HARDWAREID cbData:6", " Y Sixteen", "3 times",
                               "259"}));
    EXPECT_TRUE(gListDestroyed);
}

TEST_F(DeviceReport, LongAndMissingTextsAreEmptyAndOthersAreUtf8) {
    // No key, a friendly name of 300 characters, no hardware id.
    addDevice({L"", std::wstring(300, L'F'), true, L""});
    addDevice({L"com9", L"Port s\u00e9rie \u00fc", true, L"X"});
    // At the edge of the 512 bytes: 255 characters and the terminator fit,
    // 256 do not.
    addDevice({L"com10", std::wstring(255, L'G'), true, L"Y"});
    addDevice({L"com11", std::wstring(256, L'H'), true, L"Z"});
    EXPECT_EQ(report(), (Texts{"SPDRP_FRIENDLYNAME cbData:602", "SPDRP_HARDWAREID cbData:0", "  ",
                               "SPDRP_FRIENDLYNAME cbData:26", "SPDRP_HARDWAREID cbData:6",
                               "COM9 X Port s\xc3\xa9rie \xc3\xbc", "SPDRP_FRIENDLYNAME cbData:512",
                               "SPDRP_HARDWAREID cbData:6", "COM10 Y " + std::string(255, 'G'),
                               "SPDRP_FRIENDLYNAME cbData:514", "SPDRP_HARDWAREID cbData:6", "COM11 Z ", "4 times",
                               "259"}));
}

TEST_F(DeviceReport, TheCodeLineIsTheWalksOwnWhatEverTheConsoleDoes) {
    // A console whose log leaves another last error behind.
    auto console = std::make_shared<test::Console>(host);
    auto logged = std::make_shared<Texts>();
    console->setMethod("log", [logged](const FB::VariantList& args) {
        logged->push_back(args.at(0).convert_cast<std::string>());
        SetLastError(ERROR_ACCESS_DENIED);
        return FB::variant();
    });
    host->window()->setProperty("console", FB::variant(console));
    CorvaneIOSerial serial(host);
    serial.getSerialConfig();
    EXPECT_EQ(*logged, (Texts{"0 times", "259"}));
}

TEST_F(DeviceReport, WithoutADeviceListOnlyTheHeldBackLineIsLogged) {
    gNoDeviceList = true;
    EXPECT_EQ(report(), Texts{});
    EXPECT_FALSE(gListDestroyed);
    // The line is there, at level 0.
    CorvaneIOSerial serial(host);
    serial.mDebugLevel = 1;
    serial.getSerialConfig();
    EXPECT_EQ(host->console()->lines(), Texts{"INVALID_HANDLE_VALUE from SetupDiGetClassDevs"});
}

TEST(DeviceReportOfTheSystem, ListsNoDevicesHere) {
    auto host = InProcessHost::create();
    CorvaneIOSerial serial(host);
    serial.getSerialConfig();
    EXPECT_EQ(host->console()->lines(), (Texts{"0 times", "259"}));
    // Without a console the walk runs and nothing is sent.
    auto quiet = InProcessHost::create(InProcessHost::Page::WithoutConsole);
    CorvaneIOSerial silent(quiet);
    silent.getSerialConfig();
}

} // namespace
