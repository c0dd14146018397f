// The serial component through a pseudo-terminal port at 115200 baud: the
// rate of a 64 KiB write and of a 64 KiB read, and how long the main thread
// waits in closeSerial and at teardown while a long read and a held-off
// write are under way. A pseudo-terminal carries bytes without the line's
// pace, so the rates say what the component costs, against the line rate
// of 11520 bytes/s (8N1).
#include <chrono>
#include <memory>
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

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool waitUntil(const std::function<bool()>& condition) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string listOf(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i)
        text += (i ? "," : "") + std::to_string(bytes[i]);
    return text;
}

BENCHMARK_GROUP("serial") {
    test::PtyPeer peer;
    if (!peer.failure().empty() || !peer.open("com59"))
        return {};
    const size_t total = 65536;
    std::vector<uint8_t> bytes(total);
    for (size_t i = 0; i < total; ++i)
        bytes[i] = static_cast<uint8_t>(i * 13);
    const std::string list = listOf(bytes);
    std::vector<bench::Figure> figures;

    auto host = test::InProcessHost::create(test::InProcessHost::Page::WithoutConsole);
    {
        CorvaneIOSerial serial(host);
        serial.openSerial("COM59,115200,NO,ONE");
        auto callback = host->makeCallback();

        // The write, with the far end reading all the time.
        peer.sinkOn("com59");
        const double written = bench::bestSeconds([&] {
            serial.writeSerial(list, callback, 1000);
            callback->next();
        });
        peer.sinkOff("com59");
        figures.push_back({"64 KiB writeSerial at 115200 baud", total / written, "bytes/s"});

        // The read of everything until a pause of 100 ms, which is not
        // counted.
        const int quietMs = 100;
        const double read = bench::bestSeconds([&] {
            std::thread reader([&] { serial.readSerial(0, callback, quietMs); });
            peer.command("sendbg com59 " + test::hex(bytes));
            reader.join();
            callback->next();
        });
        figures.push_back({"64 KiB readSerial (count 0) at 115200 baud", total / (read - quietMs / 1000.0),
                           "bytes/s"});
        figures.push_back({"line rate at 115200 baud, 8N1", 115200.0 / 10, "bytes/s"});

        // closeSerial while a read of 10 s waits and a write is held off.
        test::SerialSystemGuard seam;
        test::WriteWatch::install(seam);
        const std::string big = listOf(std::vector<uint8_t>(60000, 0x55));
        std::thread reader([&] { serial.readSerial(1, callback, 10000); });
        std::thread writer([&] { serial.writeSerial(big, callback, 10000); });
        waitUntil([] { return test::WriteWatch::heldOff().load(); });
        const auto start = Clock::now();
        serial.closeSerial();
        figures.push_back({"closeSerial during a 10 s read and a held-off write", secondsSince(start) * 1000, "ms"});
        reader.join();
        writer.join();
        host->pump();
    }

    // Teardown of the page in the same state, through the scripting object:
    // the main thread's wait, and the time until the object has gone and
    // its port is closed.
    {
        test::SerialSystemGuard seam;
        test::WriteWatch::install(seam);
        auto page = test::InProcessHost::create(test::InProcessHost::Page::WithoutConsole);
        auto api = std::make_shared<CorvaneTesslineAPI>(nullptr, page);
        api->Invoke("openSerial", {"COM59,115200,NO,ONE"});
        auto callback = page->makeCallback();
        api->Invoke("readSerial", {1, FB::variant(callback), 10000});
        api->Invoke("writeSerial", {listOf(std::vector<uint8_t>(60000, 0x55)), FB::variant(callback), 10000});
        waitUntil([] { return test::WriteWatch::heldOff().load(); });
        const auto start = Clock::now();
        page->shutdown();
        std::weak_ptr<CorvaneTesslineAPI> watch = api;
        api.reset();
        const double mainThread = secondsSince(start);
        page->pumpUntil([&] { return watch.expired(); }, std::chrono::seconds(30));
        const double gone = secondsSince(start);
        figures.push_back({"teardown during a 10 s read and a held-off write: main thread", mainThread * 1000, "ms"});
        figures.push_back({"teardown during a 10 s read and a held-off write: port closed after", gone * 1000, "ms"});
    }
    return figures;
}

} // namespace
