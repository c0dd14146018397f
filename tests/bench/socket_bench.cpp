// The socket bridge: receive throughput to "dataRead" events handled on the
// main thread in its three delivery forms against a plain recv loop, echo
// round trips on one socket and across 100, the time the scripting object's
// construction holds the main thread, and peak memory while a fast peer sends
// to a slow page.
#include <winsock2.h>
#include <windows.h>
#include <psapi.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <functional>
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

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// A page's callback object that only counts what it is given.
struct CountingPage {
    std::shared_ptr<test::PageObject> callback;
    size_t bytes = 0;
    size_t events = 0;
    bool connected = false;
    bool slow = false;
    explicit CountingPage(const std::shared_ptr<test::InProcessHost>& host) : callback(host->makeObject()) {
        callback->setMethod("dataRead", [this](const FB::VariantList& args) {
            bytes += args[1].cast<std::string>().size();
            if (++events % 2 == 0 && slow)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return FB::variant();
        });
        callback->setMethod("connected", [this](const FB::VariantList&) {
            connected = true;
            return FB::variant();
        });
        for (const char* other : {"dataWritten", "connectionClosed", "error"})
            callback->setMethod(other, [](const FB::VariantList&) { return FB::variant(); });
    }
};

// Sends total bytes of chunk repeated from a thread of its own.
std::thread sender(test::Peer& peer, const std::string& chunk, size_t total) {
    return std::thread([&peer, chunk, total] {
        for (size_t sent = 0; sent < total; sent += chunk.size())
            if (!peer.sendAll(chunk))
                return;
    });
}

// One socket of a fresh component to a peer of this process.
struct Link {
    std::unique_ptr<CorvaneIOSocket> component = std::make_unique<CorvaneIOSocket>();
    test::Peer peer;
    bool open(test::Listener& listener, std::shared_ptr<test::InProcessHost>& host, CountingPage& page,
              int mode, char start, char end) {
        component->openSocket("127.0.0.1", static_cast<unsigned>(listener.port()), page.callback, mode, start, end);
        peer = listener.accept();
        return peer.valid() && host->pumpUntil([&] { return page.connected; });
    }
};

double socketThroughput(int mode, char start, char end, size_t total, const std::string& chunk) {
    auto host = test::InProcessHost::create(test::InProcessHost::Page::WithoutConsole);
    test::Listener listener;
    CountingPage page(host);
    Link link;
    if (!link.open(listener, host, page, mode, start, end))
        return 0;
    // Bytes on the wire per byte delivered: a byte list spells each byte out.
    size_t expected = total;
    if (mode != 0) {
        expected = 0;
        for (unsigned char c : chunk)
            expected += std::to_string(c).size() + 1;
        expected = expected * (total / chunk.size());
    }
    const auto begin = Clock::now();
    std::thread t = sender(link.peer, chunk, total);
    // A byte list event lacks the comma after its last byte.
    host->pumpUntil([&] { return (mode == 0 ? page.bytes : page.bytes + page.events) >= expected; },
                    std::chrono::seconds(120));
    const double s = seconds(begin);
    t.join();
    return total / s / (1024 * 1024);
}

double rawThroughput(size_t total, const std::string& chunk) {
    test::Listener listener;
    test::Peer client = test::Peer::connectTo("127.0.0.1", listener.port());
    test::Peer server = listener.accept();
    const auto begin = Clock::now();
    std::thread t = sender(client, chunk, total);
    char buffer[4096];
    size_t got = 0;
    while (got < total) {
        int n = recv(server.handle(), buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    const double s = seconds(begin);
    t.join();
    return total / s / (1024 * 1024);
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
    CountingPage page(host);
    CorvaneIOSocket component;
    EchoPeers echo;
    for (int i = 0; i < sockets; ++i) {
        page.connected = false;
        component.openSocket("127.0.0.1", static_cast<unsigned>(listener.port()), page.callback, 0, 0, 0);
        echo.add(listener.accept());
        if (!host->pumpUntil([&] { return page.connected; }))
            return 0;
    }
    const auto begin = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        const size_t before = page.bytes;
        for (int i = 0; i < sockets; ++i)
            component.writeString(static_cast<unsigned>(i), "ping");
        if (!host->pumpUntil([&] { return page.bytes >= before + 4u * sockets; }))
            return 0;
    }
    return double(rounds) * sockets / seconds(begin);
}

size_t privateBytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return counters.PagefileUsage;
}

// The page is busy for 1 ms after every other event, about 8 MiB/s with
// 4096-byte events: slower than the peer.
double peakMemoryWithASlowPage(size_t total) {
    auto host = test::InProcessHost::create(test::InProcessHost::Page::WithoutConsole);
    test::Listener listener;
    CountingPage page(host);
    page.slow = true;
    Link link;
    if (!link.open(listener, host, page, 0, 0, 0))
        return 0;
    const size_t baseline = privateBytes();
    size_t peak = baseline;
    std::thread t = sender(link.peer, std::string(65536, 'x'), total);
    const auto deadline = Clock::now() + std::chrono::seconds(600);
    while (page.bytes < total && Clock::now() < deadline) {
        host->pumpUntil([] { return true; }, std::chrono::milliseconds(0));
        peak = std::max(peak, privateBytes());
    }
    t.join();
    return double(peak - baseline) / (1024 * 1024);
}

// The best of three runs: the machine is shared.
double best(const std::function<double()>& run) {
    double top = 0;
    for (int i = 0; i < 3; ++i)
        top = std::max(top, run());
    return top;
}

BENCHMARK_GROUP("socket") {
    test::WinsockSession winsock;
    std::vector<bench::Figure> figures;
    const size_t total = 32 * 1024 * 1024;
    const std::string text(65536, 'x');
    std::string lines;
    while (lines.size() < 65536)
        lines += std::string(99, 'y') + "\n";
    lines.resize(65500); // 655 lines of 100 bytes
    std::string binary(65536, '\0');
    for (size_t i = 0; i < binary.size(); ++i)
        binary[i] = static_cast<char>(i * 31);

    figures.push_back({"raw recv loop, 4096-byte buffers", best([&] { return rawThroughput(total, text); }), "MiB/s"});
    figures.push_back({"dataRead, text", best([&] { return socketThroughput(0, 0, 0, total, text); }), "MiB/s"});
    figures.push_back({"dataRead, framed, 100-byte lines",
                       best([&] { return socketThroughput(0, 0, '\n', 655 * 100 * 512, lines); }), "MiB/s"});
    figures.push_back({"dataRead, byte list", best([&] { return socketThroughput(1, 0, 0, total / 4, binary); }), "MiB/s"});
    figures.push_back({"echo round trips, one socket", echoRoundTrips(1, 2000), "round trips/s"});
    figures.push_back({"echo round trips, 100 sockets", echoRoundTrips(100, 50), "round trips/s"});

    auto host = test::InProcessHost::create(test::InProcessHost::Page::WithoutConsole);
    const double construct = bench::bestSeconds([&] { std::make_shared<CorvaneTesslineAPI>(nullptr, host); }, 5);
    figures.push_back({"scripting object construction, main thread held", construct * 1e6, "us"});
    const double component = bench::bestSeconds([] { CorvaneIOSocket socket; }, 5);
    figures.push_back({"socket component construction", component * 1e6, "us"});

    figures.push_back({"peak memory, 256 MiB to a slow page", peakMemoryWithASlowPage(256u * 1024 * 1024), "MiB"});
    return figures;
}

} // namespace
