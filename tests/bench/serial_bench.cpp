// The serial component through a pseudo-terminal port at 115200 baud: a
// 64 KiB write while a read waits beside the same write with no read; a
// 1 MiB read of a known count beside a raw ReadFile loop on the same port;
// and how long the main thread waits in closeSerial and at teardown while a
// long read and a held-off write are under way, and when the port is closed
// after the teardown. A pseudo-terminal carries bytes without the line's
// pace, so the rates say what the component costs.
//
// A run fails when the far end did not get every byte in order, when a
// read's list is not what the far end sent, when an operation ends in
// another event than the one expected, or when a deadline passed.
#include <windows.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/CorvaneTesslineAPI.h"
#include "serial/CorvaneIOSerial.h"
#include "tests/bench/Bench.h"
#include "tests/serial/PtyPeer.h"
#include "tests/serial/SerialSeams.h"
#include "tests/support/InProcessHost.h"

namespace {

using bench::check;
using test::events::Event;

const char* const kPort = "com59";
const char* const kConfig = "COM59,115200,NO,ONE";
const wchar_t* const kDevice = L"\\\\.\\COM59";

bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The event as the tests print it, its arguments cut after 200 characters.
std::string describe(const Event& e) {
    std::ostringstream text;
    text << e;
    return text.str();
}

// The callback's next event must be method with these arguments.
void expectEvent(test::RecordingCallback& callback, const char* what, const Event& wanted,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const Event got = test::events::nextEvent(callback, limit);
    check(got == wanted, std::string(what) + " ended in " + describe(got) + ", not " + describe(wanted));
}

// The far end reads count bytes on a thread of its own; finish() checks
// them.
class FarEndRead {
public:
    FarEndRead(test::PtyPeer& peer, std::vector<uint8_t> expected)
        : mExpected(std::move(expected)),
          mThread([this, &peer] { mGot = peer.recv(kPort, mExpected.size(), 30000); }) {}
    void finish() {
        mThread.join();
        check(mGot == mExpected, "the far end got " + std::to_string(mGot.size()) + " bytes, not the " +
                                     std::to_string(mExpected.size()) + " written in order");
    }
    ~FarEndRead() {
        if (mThread.joinable())
            mThread.join();
    }

private:
    std::vector<uint8_t> mExpected;
    std::vector<uint8_t> mGot;
    std::thread mThread;
};

// One write of bytes (as the list), with the far end reading; bytes/s.
double timedWrite(test::PtyPeer& peer, CorvaneIOSerial& serial, test::InProcessHost& host,
                  const std::vector<uint8_t>& bytes, const std::string& list) {
    auto callback = host.makeCallback();
    FarEndRead farEnd(peer, bytes);
    const bench::Stopwatch clock;
    // Long enough for a write that takes turns with a waiting read, one
    // 50-byte chunk per read slice of 100 ms.
    serial.writeSerial(list, callback, 200000);
    expectEvent(*callback, "the write", {"done", {std::to_string(bytes.size())}}, std::chrono::minutes(5));
    const double seconds = clock.seconds();
    farEnd.finish();
    return bytes.size() / seconds;
}

// The same write while a read of one byte waits with a long time-out; the
// far end then sends that byte.
double writeWhileReadWaits(test::PtyPeer& peer, CorvaneIOSerial& serial, test::InProcessHost& host,
                           const std::vector<uint8_t>& bytes, const std::string& list) {
    test::SerialSystemGuard seam;
    test::ReadWatch::install(seam);
    auto readCallback = host.makeCallback();
    std::thread reader([&] { serial.readSerial(1, readCallback, 600000); });
    // A run that fails ends its read by closing the port; the comparison
    // stops there.
    struct Join {
        std::thread& t;
        CorvaneIOSerial& serial;
        bool ended = false;
        ~Join() {
            if (!ended)
                serial.closeSerial();
            t.join();
        }
    } join{reader, serial};
    check(waitUntil([] { return test::ReadWatch::calls() > 0; }), "the read did not start");
    const double rate = timedWrite(peer, serial, host, bytes, list);
    check(peer.send(kPort, {0x42}), "the far end could not send the read's byte");
    expectEvent(*readCallback, "the waiting read", {"done", {"66"}});
    join.ended = true;
    return rate;
}

// The far end's command that sends bytes in the background.
std::string sendCommand(const std::vector<uint8_t>& bytes) {
    return std::string("sendbg ") + kPort + " " + test::hex(bytes);
}

// A read of the count that the far end sends, by the component or by a raw
// ReadFile loop on a port opened by hand; bytes/s.
double componentRead(test::PtyPeer& peer, const std::vector<uint8_t>& bytes, const std::string& list) {
    auto host = test::InProcessHost::create(test::InProcessHost::Page::WithoutConsole);
    CorvaneIOSerial serial(host);
    check(serial.openSerial(kConfig) == "Ok.", "the port did not open");
    auto callback = host->makeCallback();
    const std::string send = sendCommand(bytes);
    const bench::Stopwatch clock;
    check(peer.command(send) == "ok", "the far end did not send");
    serial.readSerial(static_cast<unsigned>(bytes.size()), callback, 1000);
    const Event got = test::events::nextEvent(*callback);
    const double seconds = clock.seconds();
    check(got == Event{"done", {list}}, "the read ended in " + describe(got) + ", not the list sent");
    return bytes.size() / seconds;
}

double rawRead(test::PtyPeer& peer, const std::vector<uint8_t>& bytes) {
    HANDLE port = CreateFileW(kDevice, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    check(port != INVALID_HANDLE_VALUE, "the port did not open: error " + std::to_string(GetLastError()));
    struct Close {
        HANDLE h;
        ~Close() { CloseHandle(h); }
    } close{port};
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    GetCommState(port, &dcb);
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    // What is there at once, or up to a second for the first byte.
    COMMTIMEOUTS timeouts = {MAXDWORD, MAXDWORD, 1000, 0, 0};
    check(SetCommState(port, &dcb) && SetCommTimeouts(port, &timeouts), "the port could not be set up");
    std::vector<uint8_t> got;
    got.reserve(bytes.size());
    const std::string send = sendCommand(bytes);
    const bench::Stopwatch clock;
    check(peer.command(send) == "ok", "the far end did not send");
    unsigned char buffer[4096];
    DWORD n = 1;
    while (got.size() < bytes.size() && n != 0) {
        n = 0;
        if (!ReadFile(port, buffer, static_cast<DWORD>(std::min<size_t>(sizeof buffer, bytes.size() - got.size())),
                      &n, nullptr))
            break;
        got.insert(got.end(), buffer, buffer + n);
    }
    const double seconds = clock.seconds();
    check(got == bytes, "the loop read " + std::to_string(got.size()) + " bytes, not the " +
                            std::to_string(bytes.size()) + " sent in order");
    return bytes.size() / seconds;
}

// Counts the component's reads and notes when a write is held off, until
// seam restores the system table. The runs below start the write first, and
// the read once the write is held off: a write that takes turns with a
// waiting read may take many slices to fill the terminal's buffer.
void watchReadsAndWrites(test::SerialSystemGuard& seam) {
    test::ReadWatch::install(seam);
    test::WriteWatch::install(seam);
}

// Brings the port's far end back fresh: a new pseudo-terminal pair, without
// what a held-off write left in the old one.
void freshPort(test::PtyPeer& peer) { check(peer.close(kPort) && peer.open(kPort), "the port could not be made anew"); }

// closeSerial while a read of 10 s waits and a write is held off: the main
// thread's wait, in ms.
double closeDuringReadAndWrite(test::PtyPeer& peer) {
    freshPort(peer);
    auto host = test::InProcessHost::create(test::InProcessHost::Page::WithoutConsole);
    CorvaneIOSerial serial(host);
    check(serial.openSerial(kConfig) == "Ok.", "the port did not open");
    auto callback = host->makeCallback();
    test::SerialSystemGuard seam;
    watchReadsAndWrites(seam);
    const std::string big = bench::decimalList(std::vector<unsigned char>(60000, 0x55));
    std::thread writer([&] { serial.writeSerial(big, callback, 10000); });
    const bool heldOff = waitUntil([] { return test::WriteWatch::heldOff().load(); });
    std::thread reader([&] { serial.readSerial(1, callback, 10000); });
    const bool reading = waitUntil([] { return test::ReadWatch::calls() > 0; });
    const bench::Stopwatch clock;
    const int closed = serial.closeSerial();
    const double ms = clock.seconds() * 1000;
    reader.join();
    writer.join();
    check(heldOff, "the write was not held off within 30 s");
    check(reading, "the read did not start within 30 s");
    check(closed == 0, "closeSerial gave " + std::to_string(closed));
    check(waitUntil([&] { return !peer.isOpen(kPort); }), "the port was still open 30 s after closeSerial");
    return ms;
}

// The same state torn down with its page, through the scripting object: the
// main thread's wait in ms, and when the port is closed.
double teardownDuringReadAndWrite(test::PtyPeer& peer, bench::Run& run) {
    freshPort(peer);
    test::SerialSystemGuard seam;
    watchReadsAndWrites(seam);
    auto page = test::InProcessHost::create(test::InProcessHost::Page::WithoutConsole);
    auto api = std::make_shared<CorvaneTesslineAPI>(nullptr, page);
    check(api->Invoke("openSerial", {kConfig}).convert_cast<std::string>() == "Ok.", "the port did not open");
    auto callback = page->makeCallback();
    api->Invoke("writeSerial", {bench::decimalList(std::vector<unsigned char>(60000, 0x55)), FB::variant(callback),
                                10000});
    const bool heldOff = waitUntil([] { return test::WriteWatch::heldOff().load(); });
    api->Invoke("readSerial", {1, FB::variant(callback), 10000});
    const bool reading = waitUntil([] { return test::ReadWatch::calls() > 0; });
    if (!heldOff || !reading)
        page->shutdown();
    check(heldOff, "the write was not held off within 30 s");
    check(reading, "the read did not start within 30 s");
    const bench::Stopwatch clock;
    page->shutdown();
    std::weak_ptr<CorvaneTesslineAPI> watch = api;
    api.reset();
    const double mainThread = clock.seconds();
    const bool closed = waitUntil([&] { return !peer.isOpen(kPort); });
    const double portClosed = clock.seconds();
    // The next run starts only once this one's threads have let go.
    const bool gone = page->pumpUntil([&] { return watch.expired(); }, std::chrono::seconds(30));
    check(closed, "the port was still open 30 s after the teardown");
    check(gone, "the scripting object was still alive 30 s after the teardown");
    run.note("the port closed after", portClosed * 1000, "ms");
    return mainThread * 1000;
}

BENCHMARK_GROUP("serial") {
    test::PtyPeer peer;
    if (!peer.failure().empty() || !peer.open(kPort)) {
        report.fail("the pseudo-terminal port", peer.failure().empty() ? "it could not be made" : peer.failure());
        return;
    }
    const std::vector<uint8_t> bytes = bench::randomBytes(65536, 13);
    const std::string list = bench::decimalList(bytes);
    {
        auto host = test::InProcessHost::create(test::InProcessHost::Page::WithoutConsole);
        CorvaneIOSerial serial(host);
        if (serial.openSerial(kConfig) != "Ok.") {
            report.fail("the writes", "the port did not open");
        } else {
            report.compare({"64 KiB writeSerial while a read waits", "bytes/s",
                            [&](bench::Run&) { return writeWhileReadWaits(peer, serial, *host, bytes, list); }},
                           {"the same write, no read waiting", "bytes/s",
                            [&](bench::Run&) { return timedWrite(peer, serial, *host, bytes, list); }},
                           // A write of 64 KiB takes about 0.1 s on the pseudo-terminal:
                           // enough pairs that the machine's noise averages out.
                           0.9, 21);
        }
    }

    const std::vector<uint8_t> many = bench::randomBytes(1024 * 1024, 17);
    const std::string manyList = bench::decimalList(many);
    report.compare({"1 MiB readSerial of that count", "bytes/s",
                    [&](bench::Run&) { return componentRead(peer, many, manyList); }},
                   {"raw ReadFile loop, 4096-byte reads", "bytes/s", [&](bench::Run&) { return rawRead(peer, many); }});

    report.figure({"closeSerial, a write held off and a read waiting: main thread held", "ms",
                   [&](bench::Run&) { return closeDuringReadAndWrite(peer); }});
    report.figure({"teardown, a write held off and a read waiting: main thread held", "ms",
                   [&](bench::Run& run) { return teardownDuringReadAndWrite(peer, run); }});
}

} // namespace
