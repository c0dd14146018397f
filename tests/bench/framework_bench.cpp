// Dispatch of script calls and delivery of events through the host.
#include <atomic>
#include <thread>

#include "framework/MethodConverter.h"
#include "tests/bench/Bench.h"
#include "tests/support/InProcessHost.h"

namespace {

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

BENCHMARK_GROUP("framework") {
    auto host = test::InProcessHost::create();
    auto object = std::make_shared<BenchObject>();
    auto callback = host->makeCallback();
    std::vector<bench::Figure> out;

    const int calls = 200000;
    const FB::VariantList none;
    double s = bench::bestSeconds([&] {
        for (int i = 0; i < calls; ++i)
            object->Invoke("closeSerial", none);
    });
    out.push_back({"dispatch, zero-argument method", calls / s, "calls/s"});

    // As a browser passes them: a text, integral numbers and a callback.
    const FB::VariantList six{std::string("127.0.0.1"), 4712, FB::variant(callback), 0, 2, 3};
    s = bench::bestSeconds([&] {
        for (int i = 0; i < calls; ++i)
            object->Invoke("openSocket", six);
    });
    out.push_back({"dispatch, six-argument method", calls / s, "calls/s"});

    const int events = 200000;
    auto receiver = host->makeObject();
    int received = 0;
    receiver->setMethod("dataRead", [&](const FB::VariantList&) {
        ++received;
        return FB::variant();
    });
    s = bench::bestSeconds([&] {
        const int start = received;
        std::thread worker([&] {
            for (int i = 0; i < events; ++i)
                receiver->InvokeAsync("dataRead", {i, "72,105,10"});
        });
        host->pumpUntil([&] { return received == start + events; }, std::chrono::minutes(5));
        worker.join();
    });
    out.push_back({"events queued on a worker, delivered on the main thread", events / s, "events/s"});
    return out;
}

} // namespace
