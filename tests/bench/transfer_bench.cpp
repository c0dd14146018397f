// Downloads from the local test servers (tests/transfer/peers.sh; the
// benchmark command starts and stops them): 256 MiB to a temporary file,
// each run beside a raw InternetReadFile loop of 8 KiB reads that writes the
// same file, and 4 MiB held in memory and handed over as text and as a byte
// list. Memory is the process's committed bytes, sampled while each
// download runs, above what they were before.
//
// The 256 MiB download sends 32768 progress events. It is measured with a
// host that makes each event's call at once on the transfer's thread (the
// component's own cost), and with the in-process test host, whose main
// thread is woken for each event (what a page pays on top, here).
//
// A run fails when the download does not end in "downloadComplete", when its
// announced size or its last progress count is not the whole file, when the
// progress goes backwards, or when the content handed over (or, for the raw
// loop, read) is not the server's.
#include <windows.h>
#include <psapi.h>
#include <wininet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/bench/Bench.h"
#include "tests/support/InProcessHost.h"
#include "tests/support/Threads.h"
#include "tests/transfer/TransferPeers.h"
#include "transfer/CorvaneIOFileTransfer.h"

namespace {

using bench::check;
using test::InProcessHost;

constexpr auto kDeadline = std::chrono::minutes(5);

size_t committedBytes() {
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof(counters);
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                         sizeof(counters));
    // Wine leaves PrivateUsage at 0; the commit charge is the same here.
    return counters.PagefileUsage;
}

// The highest committed bytes above the start while fn runs, in MiB.
template <class F> double peakMiBDuring(F&& fn) {
    const size_t before = committedBytes();
    std::atomic<size_t> peak{before};
    test::BackgroundThread sampler([&](const std::atomic<bool>& done) {
        while (!done) {
            peak = std::max(peak.load(), committedBytes());
            Sleep(2);
        }
    });
    fn();
    peak = std::max(peak.load(), committedBytes());
    return static_cast<double>(peak - std::min(peak.load(), before)) / (1 << 20);
}

// A callback object that checks the events of one download as they come,
// cheaply enough for tens of thousands of progress events: the announced
// size, a progress that only grows, the outcome; and, as the data callback,
// whether the content handed over is the expected one.
class DownloadCallback : public FB::JSObject {
public:
    DownloadCallback(const FB::BrowserHostPtr& host, size_t size) : FB::JSObject(host), mSize(size) {}

    std::atomic<bool> ended{false};
    // The data callback: the content it must be given, as text or as a list.
    std::wstring expectedText;
    std::string expectedList;
    std::chrono::steady_clock::time_point handedAt;

    std::string problem() const {
        std::lock_guard<std::mutex> guard(mLock);
        return mProblem;
    }
    size_t progress() const { return mProgress; }

protected:
    bool HasMethodOnMainThread(const std::string&) const override { return true; }
    bool HasPropertyOnMainThread(const std::string&) const override { return false; }
    FB::variant GetPropertyOnMainThread(const std::string&) override { return FB::variant(); }
    void SetPropertyOnMainThread(const std::string&, const FB::variant&) override {}
    FB::variant InvokeOnMainThread(const std::string& name, const FB::VariantList& args) override {
        if (name == "downloadStarted") {
            const size_t announced = args[2].convert_cast<unsigned>();
            if (announced != mSize)
                note("\"downloadStarted\" announced " + std::to_string(announced) + " bytes");
        } else if (name == "downloadProgress") {
            const size_t count = args[1].convert_cast<unsigned>();
            if (count < mProgress)
                note("the progress went back from " + std::to_string(mProgress) + " to " + std::to_string(count));
            mProgress = count;
        } else if (name == "downloadComplete") {
            if (mProgress != mSize)
                note("\"downloadComplete\" after " + std::to_string(mProgress) + " of " + std::to_string(mSize) +
                     " bytes");
            ended = true;
        } else if (name.empty() && args.size() == 2) {
            handedAt = std::chrono::steady_clock::now();
            const bool same = args[1].is_of_type<std::wstring>() ? args[1].cast<std::wstring>() == expectedText
                                                                  : args[1].cast<std::string>() == expectedList;
            if (!same)
                note("the content handed over is not the server's");
            ended = true;
        } else {
            note("\"" + name + "\" arrived: " + bench::describe(args));
            ended = true;
        }
        return FB::variant();
    }
    std::vector<std::string> getMemberNamesOnMainThread() const override { return {}; }

private:
    void note(const std::string& what) {
        std::lock_guard<std::mutex> guard(mLock);
        if (mProblem.empty())
            mProblem = what;
    }

    const size_t mSize;
    std::atomic<size_t> mProgress{0};
    mutable std::mutex mLock;
    std::string mProblem;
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

// Waits for done until the deadline: pumping the test host's main thread,
// or just waiting.
bool pumpUntil(InProcessHost& host, const std::function<bool()>& done) { return host.pumpUntil(done, kDeadline); }
bool pumpUntil(InlineHost&, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!done() && std::chrono::steady_clock::now() < deadline)
        Sleep(1);
    return done();
}

// Downloads url with the component and waits, pumping, until it has ended
// (and handed its content over to data, when there is one); throws Failed
// when it went wrong.
template <class Host>
void componentDownload(const std::shared_ptr<Host>& host, const std::wstring& url, size_t size, int mode,
                       const std::shared_ptr<DownloadCallback>& data = nullptr) {
    auto callback = std::make_shared<DownloadCallback>(host, size);
    CorvaneIOFileTransfer transfer;
    check(transfer.download(url, callback, data, mode) >= 0, "the download did not start: " + callback->problem());
    const bool ended = pumpUntil(*host, [&] {
        return (callback->ended && (!data || data->ended)) || !callback->problem().empty();
    });
    check(callback->problem().empty(), callback->problem());
    check(!data || data->problem().empty(), data ? data->problem() : "");
    check(ended, "the download did not end within 5 minutes: " + std::to_string(callback->progress()) + " of " +
                     std::to_string(size) + " bytes");
}

// The same download by hand: 8 KiB reads, each written to a temporary file,
// each checked against the server's bytes.
void rawDownload(const std::wstring& path, int port, size_t expected) {
    struct Handle {
        HINTERNET h;
        ~Handle() {
            if (h)
                InternetCloseHandle(h);
        }
    };
    const Handle session{InternetOpenW(L"bench", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0)};
    const Handle connection{InternetConnectW(session.h, L"127.0.0.1", static_cast<INTERNET_PORT>(port), nullptr,
                                             nullptr, INTERNET_SERVICE_HTTP, 0, 0)};
    const wchar_t* types[] = {L"*/*", nullptr};
    const Handle request{HttpOpenRequestW(connection.h, nullptr, path.c_str(), nullptr, nullptr, types,
                                          INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE, 0)};
    check(request.h && HttpSendRequestW(request.h, nullptr, 0, nullptr, 0),
          "the request failed: error " + std::to_string(GetLastError()));
    DWORD status = 0, length = sizeof status;
    HttpQueryInfoW(request.h, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &length, nullptr);
    check(status == 200, "the server answered " + std::to_string(status));

    wchar_t folder[MAX_PATH], name[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    GetTempFileNameW(folder, L"bch", 0, name);
    HANDLE file = CreateFileW(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    const std::vector<unsigned char> period = test::binaryBytes(251);
    bench::CyclicStream stream(std::string(period.begin(), period.end()));
    unsigned char buffer[8192];
    DWORD read = 0;
    bool same = true, written = file != INVALID_HANDLE_VALUE;
    while (same && written && InternetReadFile(request.h, buffer, sizeof(buffer), &read) && read != 0) {
        DWORD wrote = 0;
        written = WriteFile(file, buffer, read, &wrote, nullptr) && wrote == read;
        same = stream.next(reinterpret_cast<const char*>(buffer), read);
    }
    CloseHandle(file);
    DeleteFileW(name);
    check(written, "the temporary file could not be written");
    check(same, "the bytes from offset " + std::to_string(stream.position()) + " are not the server's");
    check(stream.position() == expected, std::to_string(stream.position()) + " of " + std::to_string(expected) +
                                             " bytes arrived");
}

// The rate of a download of size bytes that fn makes, in MB/s, with its peak
// memory noted.
double downloadRate(bench::Run& run, size_t size, const std::function<void()>& fn) {
    const bench::Stopwatch clock;
    const double peak = peakMiBDuring(fn);
    const double seconds = clock.seconds();
    run.note("peak memory", peak, "MiB");
    return size / seconds / 1e6;
}

} // namespace

BENCHMARK_GROUP("transfer") {
    const test::TransferPeers& peers = test::TransferPeers::get();
    if (!peers.ok()) {
        report.fail("downloads", "the servers' ports are not known (no peers file): scripts/bench.sh starts them");
        return;
    }
    auto host = InProcessHost::create();
    auto inlineHost = std::make_shared<InlineHost>();

    const size_t big = 256u << 20;
    const std::wstring bigUrl = peers.http_("binary/" + std::to_string(big));
    const bench::Way raw{"256 MiB raw InternetReadFile loop to a file", "MB/s", [&](bench::Run& run) {
                             return downloadRate(run, big, [&] {
                                 rawDownload(L"/binary/" + std::to_wstring(big), peers.http, big);
                             });
                         }};
    report.compare({"256 MiB download to a temporary file", "MB/s",
                    [&](bench::Run& run) {
                        return downloadRate(run, big, [&] { componentDownload(inlineHost, bigUrl, big, 0); });
                    }},
                   raw, 0.9, 3);
    report.compare({"256 MiB download, events through the test host", "MB/s",
                    [&](bench::Run& run) {
                        return downloadRate(run, big, [&] { componentDownload(host, bigUrl, big, 0); });
                    }},
                   raw, 0.9, 3);

    const size_t mid = 16u << 20;
    report.figure({"peak memory, 16 MiB download", "MiB", [&](bench::Run&) {
                       return peakMiBDuring(
                           [&] { componentDownload(inlineHost, peers.http_("binary/" + std::to_string(mid)), mid, 0); });
                   }});

    const size_t four = 4u << 20;
    const std::vector<unsigned char> ascii = test::asciiBytes(four);
    for (int mode : {0, 1}) {
        auto data = std::make_shared<DownloadCallback>(host, four);
        if (mode == 0)
            data->expectedText.assign(ascii.begin(), ascii.end());
        else
            data->expectedList = bench::decimalList(ascii);
        report.figure({std::string("4 MiB in memory, handed over as ") + (mode == 0 ? "text" : "byte list"), "ms",
                       [&](bench::Run& run) {
                           data->ended = false;
                           const auto start = std::chrono::steady_clock::now();
                           const double peak = peakMiBDuring([&] {
                               componentDownload(host, peers.http_("ascii/" + std::to_string(four)), four, mode, data);
                           });
                           run.note("peak memory", peak, "MiB");
                           return std::chrono::duration<double, std::milli>(data->handedAt - start).count();
                       }});
    }
}
