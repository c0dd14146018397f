// Downloads from the local test servers (start them first:
//   bash tests/transfer/peers.sh start build/transfer-peers build/test-ca):
// 256 MiB to a temporary file next to a raw InternetReadFile loop of 8 KiB
// chunks that writes the same file, and 4 MiB held in memory and handed over
// as text and as a byte list. Memory is the process's committed bytes,
// sampled while each download runs, above what they were before.
//
// The 256 MiB download sends 32768 progress events. It runs twice: with a
// host that makes each event's call at once on the transfer's thread (the
// component's own cost), and with the in-process test host, whose main
// thread is woken for each event (what a page pays on top, here).
#include <windows.h>
#include <psapi.h>
#include <wininet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/bench/Bench.h"
#include "tests/support/InProcessHost.h"
#include "tests/transfer/TransferPeers.h"
#include "transfer/CorvaneIOFileTransfer.h"

namespace {

using test::InProcessHost;

size_t committedBytes() {
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof(counters);
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                         sizeof(counters));
    // Wine leaves PrivateUsage at 0; the commit charge is the same here.
    return counters.PagefileUsage;
}

// The highest private bytes above the start while fn runs, in MiB.
template <class F> double peakMiBDuring(F&& fn) {
    const size_t before = committedBytes();
    std::atomic<bool> done{false};
    std::atomic<size_t> peak{before};
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak.load(), committedBytes());
            Sleep(2);
        }
    });
    fn();
    peak = std::max(peak.load(), committedBytes());
    done = true;
    sampler.join();
    return static_cast<double>(peak - std::min(peak.load(), before)) / (1 << 20);
}

// A callback object that keeps nothing but the count of its calls and the
// last method, so that tens of thousands of progress events cost nothing.
class CountingCallback : public FB::JSObject {
public:
    explicit CountingCallback(const FB::BrowserHostPtr& host) : FB::JSObject(host) {}
    std::atomic<int> calls{0};
    std::atomic<int> outcome{0}; // 1 complete, 2 aborted or failed
    std::atomic<size_t> contentSize{0};

protected:
    bool HasMethodOnMainThread(const std::string&) const override { return true; }
    bool HasPropertyOnMainThread(const std::string&) const override { return false; }
    FB::variant GetPropertyOnMainThread(const std::string&) override { return FB::variant(); }
    void SetPropertyOnMainThread(const std::string&, const FB::variant&) override {}
    FB::variant InvokeOnMainThread(const std::string& name, const FB::VariantList& args) override {
        if (name == "downloadComplete")
            outcome = 1;
        else if (name == "error" || name == "downloadAbort")
            outcome = 2;
        if (name.empty() && args.size() == 2)
            contentSize = args[1].is_of_type<std::wstring>() ? args[1].cast<std::wstring>().size()
                                                              : args[1].cast<std::string>().size();
        ++calls;
        return FB::variant();
    }
    std::vector<std::string> getMemberNamesOnMainThread() const override { return {}; }
};

// A host whose "main thread" is whichever thread queues a call: the call is
// made at once, there.
class InlineHost : public FB::BrowserHost {
public:
    FB::DOM::WindowPtr getDOMWindow() override { return nullptr; }

protected:
    bool _scheduleAsyncCall(void (*fn)(void*), void* data) override {
        fn(data);
        return true;
    }
};

// Waits for done: pumping the test host's main thread, or just waiting.
void pumpUntil(InProcessHost& host, const std::function<bool()>& done) {
    host.pumpUntil(done, std::chrono::minutes(5));
}
void pumpUntil(InlineHost&, const std::function<bool()>& done) {
    while (!done())
        Sleep(1);
}

// Downloads url with the component and waits, pumping, until it has ended
// (and handed its content over, with a data callback).
template <class Host>
bool componentDownload(const std::shared_ptr<Host>& host, const std::wstring& url, int mode, bool withData,
                       size_t* handed) {
    auto callback = std::make_shared<CountingCallback>(host);
    auto data = std::make_shared<CountingCallback>(host);
    bool ok = false;
    {
        CorvaneIOFileTransfer transfer;
        if (transfer.download(url, callback, withData ? data : nullptr, mode) < 0)
            return false;
        auto ended = [&] {
            const int outcome = callback->outcome;
            return outcome == 2 || (outcome == 1 && (!withData || data->calls > 0));
        };
        pumpUntil(*host, ended);
        ok = callback->outcome == 1;
        if (handed)
            *handed = data->contentSize;
    }
    return ok;
}

// The same download by hand: 8 KiB reads, each written to a temporary file.
bool rawDownload(const std::wstring& path, int port, size_t expected) {
    HINTERNET session = InternetOpenW(L"bench", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    HINTERNET connection = InternetConnectW(session, L"127.0.0.1", static_cast<INTERNET_PORT>(port), nullptr,
                                            nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    const wchar_t* types[] = {L"*/*", nullptr};
    HINTERNET request = HttpOpenRequestW(connection, nullptr, path.c_str(), nullptr, nullptr, types,
                                         INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE, 0);
    size_t total = 0;
    if (request && HttpSendRequestW(request, nullptr, 0, nullptr, 0)) {
        wchar_t folder[MAX_PATH], name[MAX_PATH];
        GetTempPathW(MAX_PATH, folder);
        GetTempFileNameW(folder, L"bch", 0, name);
        HANDLE file = CreateFileW(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_TEMPORARY, nullptr);
        unsigned char buffer[8192];
        DWORD read = 0;
        while (InternetReadFile(request, buffer, sizeof(buffer), &read) && read != 0) {
            DWORD written;
            WriteFile(file, buffer, read, &written, nullptr);
            total += read;
        }
        CloseHandle(file);
        DeleteFileW(name);
    }
    InternetCloseHandle(request);
    InternetCloseHandle(connection);
    InternetCloseHandle(session);
    return total == expected;
}

} // namespace

BENCHMARK_GROUP("transfer") {
    const test::TransferPeers& peers = test::TransferPeers::get();
    if (!peers.ok()) {
        std::printf("transfer: no servers; start them with tests/transfer/peers.sh\n");
        return {};
    }
    auto host = InProcessHost::create();
    std::vector<bench::Figure> figures;

    const size_t big = 256u << 20;
    const std::wstring bigPath = L"/binary/" + std::to_wstring(big);
    const std::wstring bigUrl = peers.http_("binary/" + std::to_string(big));
    const std::wstring midUrl = peers.http_("binary/" + std::to_string(16u << 20));
    auto inlineHost = std::make_shared<InlineHost>();
    bool ok = true;
    double rawPeak = 0, inlinePeak = 0, hostPeak = 0, midPeak = 0;
    const double raw = bench::bestSeconds(
        [&] { rawPeak = peakMiBDuring([&] { ok &= rawDownload(bigPath, peers.http, big); }); });
    const double own = bench::bestSeconds([&] {
        inlinePeak = peakMiBDuring([&] { ok &= componentDownload(inlineHost, bigUrl, 0, false, nullptr); });
    });
    const double hosted = bench::bestSeconds(
        [&] { hostPeak = peakMiBDuring([&] { ok &= componentDownload(host, bigUrl, 0, false, nullptr); }); });
    midPeak = peakMiBDuring([&] { ok &= componentDownload(inlineHost, midUrl, 0, false, nullptr); });
    figures.push_back({"256 MiB raw InternetReadFile loop to a file", big / raw / 1e6, "MB/s"});
    figures.push_back({"256 MiB download to a temporary file", big / own / 1e6, "MB/s"});
    figures.push_back({"  its time against the raw loop", 100.0 * own / raw, "%"});
    figures.push_back({"  the same, events through the test host", big / hosted / 1e6, "MB/s"});
    figures.push_back({"  its time against the raw loop", 100.0 * hosted / raw, "%"});
    figures.push_back({"  peak memory, raw loop", rawPeak, "MiB"});
    figures.push_back({"  peak memory, 256 MiB download", inlinePeak, "MiB"});
    figures.push_back({"  peak memory, 256 MiB, test host", hostPeak, "MiB"});
    figures.push_back({"  peak memory, 16 MiB download", midPeak, "MiB"});

    const size_t four = 4u << 20;
    for (int mode : {0, 1}) {
        size_t handed = 0;
        double peak = 0;
        const double took = bench::bestSeconds([&] {
            peak = peakMiBDuring([&] {
                ok &= componentDownload(host, peers.http_("ascii/" + std::to_string(four)), mode, true, &handed);
            });
        });
        const char* how = mode == 0 ? "text" : "byte list";
        figures.push_back({std::string("4 MiB in memory, handed over as ") + how, took * 1e3, "ms"});
        figures.push_back({std::string("  peak memory, ") + how, peak, "MiB"});
        figures.push_back({std::string("  content handed over, ") + how, static_cast<double>(handed), "chars"});
    }
    if (!ok)
        std::printf("transfer: a download failed\n");
    return figures;
}
