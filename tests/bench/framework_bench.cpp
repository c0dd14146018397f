// Dispatch of script calls, and delivery of events from a worker to the main
// thread through the host beside a bare hand-off of small records under a
// lock, drained in batches.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/MethodConverter.h"
#include "tests/bench/Bench.h"
#include "tests/support/InProcessHost.h"

namespace {

using bench::check;

class BenchObject : public FB::JSAPIAuto {
public:
    BenchObject() {
        registerMethod("closeSerial", FB::make_method(this, &BenchObject::closeSerial));
        registerMethod("openSocket", FB::make_method(this, &BenchObject::openSocket));
    }
    int closeSerial() { return ++m_calls; }
    void openSocket(const std::string& host, unsigned port, const FB::JSObjectPtr&, int mode, char, char) {
        m_calls += int(host.size() + port) + mode;
    }
    int m_calls = 0;
};

constexpr int kCalls = 2000000;
constexpr int kEvents = 500000;
const char* const kEventText = "72,105,10";

// calls of method with args per second; each call must add step to the
// object's count.
double dispatchRate(BenchObject& object, const char* method, const FB::VariantList& args, int step) {
    const int before = object.m_calls;
    const bench::Stopwatch clock;
    for (int i = 0; i < kCalls; ++i)
        object.Invoke(method, args);
    const double seconds = clock.seconds();
    check(object.m_calls - before == kCalls * step, "the method did not run once per call");
    return kCalls / seconds;
}

// Events queued on a worker and delivered on the main thread, each checked
// for its place and its text there; events/s.
double hostEvents(test::InProcessHost& host) {
    auto receiver = host.makeObject();
    int received = 0;
    std::string problem;
    receiver->setMethod("dataRead", [&](const FB::VariantList& args) {
        if (problem.empty() && (args[0].convert_cast<int>() != received || args[1].cast<std::string>() != kEventText))
            problem = "event " + std::to_string(received) + " came as " + bench::describe(args);
        ++received;
        return FB::variant();
    });
    const bench::Stopwatch clock;
    std::thread worker([&] {
        for (int i = 0; i < kEvents; ++i)
            receiver->InvokeAsync("dataRead", {i, kEventText});
    });
    const bool all =
        host.pumpUntil([&] { return received == kEvents || !problem.empty(); }, std::chrono::minutes(5));
    const double seconds = clock.seconds();
    worker.join();
    check(problem.empty(), problem);
    check(all, std::to_string(received) + " of " + std::to_string(kEvents) + " events came within 5 minutes");
    return kEvents / seconds;
}

// The bare hand-off: records pushed under a lock, the main thread woken
// when the queue was empty and taking everything queued at once.
double bareHandOff() {
    struct Record {
        int index;
        std::string text;
    };
    std::mutex lock;
    std::condition_variable wake;
    std::vector<Record> queue, batch;
    const bench::Stopwatch clock;
    std::thread worker([&] {
        for (int i = 0; i < kEvents; ++i) {
            std::lock_guard<std::mutex> guard(lock);
            queue.push_back({i, kEventText});
            if (queue.size() == 1)
                wake.notify_one();
        }
    });
    int received = 0;
    std::string problem;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (received < kEvents && problem.empty() && std::chrono::steady_clock::now() < deadline) {
        {
            std::unique_lock<std::mutex> guard(lock);
            wake.wait_until(guard, deadline, [&] { return !queue.empty(); });
            batch.swap(queue);
        }
        for (const Record& r : batch) {
            if (problem.empty() && (r.index != received || r.text != kEventText))
                problem = "record " + std::to_string(received) + " came as " + std::to_string(r.index);
            ++received;
        }
        batch.clear();
    }
    const double seconds = clock.seconds();
    worker.join();
    check(problem.empty(), problem);
    check(received == kEvents,
          std::to_string(received) + " of " + std::to_string(kEvents) + " records came within 5 minutes");
    return kEvents / seconds;
}

BENCHMARK_GROUP("framework") {
    auto host = test::InProcessHost::create();
    auto object = std::make_shared<BenchObject>();
    auto callback = host->makeCallback();

    const FB::VariantList none;
    report.figure({"dispatch, zero-argument method", "calls/s",
                   [&](bench::Run&) { return dispatchRate(*object, "closeSerial", none, 1); }});
    // As a browser passes them: a text, integral numbers and a callback.
    const FB::VariantList six{std::string("127.0.0.1"), 4712, FB::variant(callback), 0, 2, 3};
    report.figure({"dispatch, six-argument method", "calls/s",
                   [&](bench::Run&) { return dispatchRate(*object, "openSocket", six, 9 + 4712 + 0); }});

    report.compare({"events queued on a worker, delivered on the main thread", "events/s",
                    [&](bench::Run&) { return hostEvents(*host); }, 1e6},
                   {"bare lock-and-queue hand-off, drained in batches", "records/s",
                    [](bench::Run&) { return bareHandOff(); }});
}

} // namespace
