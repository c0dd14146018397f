// The socket bridge: receive throughput to "dataRead" events handled on the
// main thread, in its three delivery forms, each beside a plain recv loop of
// the same stream; echo round trips on one socket and across 100; the time
// the scripting object's construction holds the main thread; and peak memory
// while a fast peer sends to a slow page.
//
// Every stream is a random period repeated, so that each piece that arrives
// can be checked against the place where it belongs: a run fails when a
// byte is lost, changed or out of order, when the socket reports an error
// or closes, or when not everything came before the deadline.
#include <winsock2.h>
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/CorvaneTesslineAPI.h"
#include "socket/CorvaneIOSocket.h"
#include "tests/bench/Bench.h"
#include "tests/socket/TcpPeer.h"
#include "tests/support/InProcessHost.h"

namespace {

using bench::check;

constexpr double kMiB = 1024.0 * 1024.0;
// Random bytes (or letters) repeated; prime, so that no send or receive size
// lines up with it.
constexpr size_t kPeriod = 65521;
constexpr size_t kSendChunk = 65536;
constexpr size_t kLine = 100;
constexpr size_t kLinesPerPeriod = 10007;

std::string asText(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Lines of 100 bytes that each carry their number: "0000042 kqz...\n".
std::string numberedLines() {
    const std::string filler = asText(bench::randomBytes(kLine, 3, true));
    std::string lines;
    char number[16];
    for (size_t i = 0; i < kLinesPerPeriod; ++i) {
        std::snprintf(number, sizeof number, "%07u ", static_cast<unsigned>(i));
        lines += number;
        lines.append(filler, 0, kLine - 9);
        lines += '\n';
    }
    return lines;
}

// What one delivery form receives: the period of the bytes on the wire, and
// of what the page gets.
struct Form {
    const char* name;
    int mode;
    char end;
    std::string wire;     // the period sent
    std::string expected; // the period of the page's texts
    size_t periods;       // how many are sent
    size_t bytes() const { return wire.size() * periods; }
};

Form textForm() {
    const std::string text = asText(bench::randomBytes(kPeriod, 1, true));
    return {"dataRead, text", 0, 0, text, text, 512};
}
Form framedForm() {
    const std::string lines = numberedLines();
    return {"dataRead, framed, 100-byte lines", 0, '\n', lines, lines, 32};
}
Form listForm() {
    const std::vector<unsigned char> bytes = bench::randomBytes(kPeriod, 2);
    // Each event is a list without a comma after its last byte: the page
    // puts one there before it checks.
    return {"dataRead, byte list", 1, 0, asText(bytes), bench::decimalList(bytes) + ",", 128};
}

// A page's callback object that checks every "dataRead" against the stream
// each socket should carry, and notes the first thing that went wrong.
struct StreamPage {
    std::shared_ptr<test::PageObject> callback;
    std::map<int, bench::CyclicStream> streams;
    std::string period;
    bool list = false;
    size_t lineSize = 0; // framed: the size of every message
    size_t events = 0;
    bool slow = false;
    int connected = 0;
    std::string problem;

    StreamPage(const std::shared_ptr<test::InProcessHost>& host, std::string streamPeriod)
        : callback(host->makeObject()), period(std::move(streamPeriod)) {
        callback->setMethod("dataRead", [this](const FB::VariantList& args) {
            received(args[0].convert_cast<int>(), args[1].cast<std::string>());
            return FB::variant();
        });
        callback->setMethod("connected", [this](const FB::VariantList&) {
            ++connected;
            return FB::variant();
        });
        for (const char* other : {"connectionClosed", "error"})
            callback->setMethod(other, [this, other](const FB::VariantList& args) {
                note(std::string("\"") + other + "\" arrived: " + bench::describe(args));
                return FB::variant();
            });
        callback->setMethod("dataWritten", [](const FB::VariantList&) { return FB::variant(); });
    }

    void note(const std::string& what) {
        if (problem.empty())
            problem = what;
    }

    void received(int id, const std::string& text) {
        ++events;
        bench::CyclicStream& stream = streams.try_emplace(id, period).first->second;
        const size_t at = stream.position();
        if (lineSize != 0 && text.size() != lineSize)
            note("event " + std::to_string(events) + " has " + std::to_string(text.size()) + " bytes, not " +
                 std::to_string(lineSize));
        if (!stream.next(text) || (list && !stream.next(",", 1)))
            note("event " + std::to_string(events) + " of socket " + std::to_string(id) +
                 " is not what was sent from its offset " + std::to_string(at));
        if (slow && events % 2 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    size_t position(int id) const {
        auto it = streams.find(id);
        return it == streams.end() ? 0 : it->second.position();
    }
};

// Sends periods times the period from a thread of its own, in sends of up
// to 64 KiB. The socket is made non-blocking, so that a run that fails
// while its receiver has stopped reading can stop the sender and end.
class Sender {
public:
    Sender(test::Peer& peer, const std::string& period, size_t periods)
        : mThread([this, s = peer.handle(), period, periods] {
              const std::string window = bench::CyclicStream(period).slice(0, period.size() + kSendChunk);
              const size_t total = period.size() * periods;
              u_long nonBlocking = 1;
              ioctlsocket(s, FIONBIO, &nonBlocking);
              for (size_t sent = 0; sent < total && !mStop;) {
                  const int n = send(s, window.data() + sent % period.size(),
                                     static_cast<int>(std::min(kSendChunk, total - sent)), 0);
                  if (n > 0)
                      sent += static_cast<size_t>(n);
                  else if (WSAGetLastError() == WSAEWOULDBLOCK)
                      test::ready(s, true, std::chrono::milliseconds(100));
                  else
                      return void(mFailed = true);
              }
          }) {}
    // Once everything arrived: joins, and throws Failed when a send failed.
    void finish() {
        mThread.join();
        check(!mFailed, "the peer's send failed");
    }
    ~Sender() {
        mStop = true;
        if (mThread.joinable())
            mThread.join();
    }

private:
    std::atomic<bool> mStop{false};
    std::atomic<bool> mFailed{false};
    std::thread mThread;
};

// One socket of a fresh component to a peer of this process.
struct Link {
    std::unique_ptr<CorvaneIOSocket> component = std::make_unique<CorvaneIOSocket>();
    test::Peer peer;
    void open(test::Listener& listener, test::InProcessHost& host, StreamPage& page, int mode, char end) {
        component->openSocket("127.0.0.1", static_cast<unsigned>(listener.port()), page.callback, mode, 0, end);
        peer = listener.accept();
        check(peer.valid() && host.pumpUntil([&] { return page.connected == 1 || !page.problem.empty(); }) &&
                  page.problem.empty(),
              "the socket did not connect: " + page.problem);
    }
};

std::string shortBy(size_t got, size_t wanted, const char* what) {
    return std::to_string(got) + " of " + std::to_string(wanted) + " " + what;
}

double componentThroughput(const Form& form, bench::Run&) {
    auto host = test::InProcessHost::create(test::InProcessHost::Page::WithoutConsole);
    test::Listener listener;
    StreamPage page(host, form.expected);
    page.list = form.mode == 1;
    page.lineSize = form.end != 0 ? kLine : 0;
    Link link;
    link.open(listener, *host, page, form.mode, form.end);
    const size_t expected = form.expected.size() * form.periods;
    const bench::Stopwatch clock;
    Sender sender(link.peer, form.wire, form.periods);
    const bool arrived =
        host->pumpUntil([&] { return page.position(0) >= expected || !page.problem.empty(); }, std::chrono::minutes(2));
    const double seconds = clock.seconds();
    check(page.problem.empty(), page.problem);
    check(arrived && page.position(0) == expected,
          "not all arrived before the deadline of 120 s: " + shortBy(page.position(0), expected, "characters"));
    sender.finish();
    return form.bytes() / seconds / kMiB;
}

double rawThroughput(const Form& form, bench::Run&) {
    test::Listener listener;
    test::Peer client = test::Peer::connectTo("127.0.0.1", listener.port());
    test::Peer server = listener.accept();
    check(client.valid() && server.valid(), "the raw connection was not made");
    bench::CyclicStream stream(form.wire);
    const size_t total = form.bytes();
    const bench::Stopwatch clock;
    Sender sender(client, form.wire, form.periods);
    char buffer[4096];
    while (stream.position() < total) {
        const int n = recv(server.handle(), buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        check(stream.next(buffer, static_cast<size_t>(n)),
              "the bytes from offset " + std::to_string(stream.position()) + " are not what was sent");
    }
    const double seconds = clock.seconds();
    check(stream.position() == total, "the connection ended early: " + shortBy(stream.position(), total, "bytes"));
    sender.finish();
    return total / seconds / kMiB;
}

// An echo peer for each accepted connection, on threads of its own.
struct EchoPeers {
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<test::Peer>> peers;
    void add(test::Peer peer) {
        peers.push_back(std::make_unique<test::Peer>(std::move(peer)));
        test::Peer* p = peers.back().get();
        threads.emplace_back([p] {
            char buffer[4096];
            for (;;) {
                int n = recv(p->handle(), buffer, sizeof buffer, 0);
                if (n <= 0 || !p->sendAll(std::string(buffer, static_cast<size_t>(n))))
                    return;
            }
        });
    }
    ~EchoPeers() {
        for (auto& p : peers)
            shutdown(p->handle(), SD_BOTH);
        for (auto& t : threads)
            t.join();
    }
};

double echoRoundTrips(int sockets, int rounds) {
    auto host = test::InProcessHost::create(test::InProcessHost::Page::WithoutConsole);
    test::Listener listener;
    StreamPage page(host, "ping");
    CorvaneIOSocket component;
    EchoPeers echo;
    for (int i = 0; i < sockets; ++i) {
        component.openSocket("127.0.0.1", static_cast<unsigned>(listener.port()), page.callback, 0, 0, 0);
        test::Peer peer = listener.accept();
        check(peer.valid(), "socket " + std::to_string(i) + " did not reach the echo peer");
        echo.add(std::move(peer));
        check(host->pumpUntil([&] { return page.connected == i + 1; }),
              "socket " + std::to_string(i) + " did not report \"connected\"");
    }
    const bench::Stopwatch clock;
    for (int r = 1; r <= rounds; ++r) {
        for (int i = 0; i < sockets; ++i)
            component.writeString(static_cast<unsigned>(i), "ping");
        const bool back = host->pumpUntil([&] {
            for (int i = 0; i < sockets; ++i)
                if (page.position(i) < 4u * r)
                    return !page.problem.empty();
            return true;
        });
        check(page.problem.empty(), page.problem);
        check(back, "round " + std::to_string(r) + ": not every echo came back within 20 s");
    }
    const double seconds = clock.seconds();
    for (int i = 0; i < sockets; ++i)
        check(page.position(i) == 4u * rounds, "socket " + std::to_string(i) + " got more than its echoes");
    return double(rounds) * sockets / seconds;
}

size_t privateBytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return counters.PagefileUsage;
}

// The page is busy for 1 ms after every other event, about 8 MiB/s with
// 4096-byte events: slower than the peer.
double peakMemoryWithASlowPage(bench::Run& run) {
    const Form form = textForm();
    const size_t periods = 4096; // 256 MiB
    const size_t total = form.wire.size() * periods;
    const auto limit = std::chrono::seconds(600);
    auto host = test::InProcessHost::create(test::InProcessHost::Page::WithoutConsole);
    test::Listener listener;
    StreamPage page(host, form.expected);
    page.slow = true;
    Link link;
    link.open(listener, *host, page, 0, 0);
    const size_t baseline = privateBytes();
    size_t peak = baseline;
    const bench::Stopwatch clock;
    Sender sender(link.peer, form.wire, periods);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (page.position(0) < total && page.problem.empty() && std::chrono::steady_clock::now() < deadline) {
        host->pumpUntil([] { return true; }, std::chrono::milliseconds(0));
        peak = std::max(peak, privateBytes());
    }
    const double seconds = clock.seconds();
    check(page.problem.empty(), page.problem);
    check(page.position(0) == total,
          "not all arrived before the deadline of 600 s: " + shortBy(page.position(0), total, "bytes"));
    sender.finish();
    run.note("time to deliver all of it (deadline 600 s)", seconds, "s");
    return double(peak - baseline) / kMiB;
}

// Microseconds that making what make() makes holds the calling thread; the
// object is destroyed after the clock stops.
template <class Make> double constructionMicroseconds(Make make) {
    const bench::Stopwatch clock;
    auto made = make();
    const double seconds = clock.seconds();
    check(made != nullptr, "nothing was made");
    return seconds * 1e6;
}

bench::Way throughputWay(const Form& form) {
    return {form.name + std::string(", ") + std::to_string(form.bytes() >> 20) + " MiB", "MiB/s",
            [form](bench::Run& run) { return componentThroughput(form, run); }};
}

bench::Way rawWay(const Form& form) {
    return {"raw recv loop, 4096-byte buffers, the same bytes", "MiB/s",
            [form](bench::Run& run) { return rawThroughput(form, run); }};
}

BENCHMARK_GROUP("socket") {
    test::WinsockSession winsock;
    for (const Form& form : {textForm(), framedForm(), listForm()})
        report.compare(throughputWay(form), rawWay(form), 0.9);

    report.figure({"echo round trips, one socket", "round trips/s", [](bench::Run&) { return echoRoundTrips(1, 2000); }},
                  3);
    report.figure(
        {"echo round trips, 100 sockets", "round trips/s", [](bench::Run&) { return echoRoundTrips(100, 50); }}, 3);

    auto host = test::InProcessHost::create(test::InProcessHost::Page::WithoutConsole);
    report.figure({"scripting object construction, main thread held", "us",
                   [&](bench::Run&) {
                       return constructionMicroseconds(
                           [&] { return std::make_shared<CorvaneTesslineAPI>(nullptr, host); });
                   }},
                  15);
    report.figure({"socket component construction", "us",
                   [](bench::Run&) {
                       return constructionMicroseconds([] { return std::make_unique<CorvaneIOSocket>(); });
                   }},
                  15);

    report.figure({"peak memory, 256 MiB to a slow page", "MiB", peakMemoryWithASlowPage}, 1);
}

} // namespace
