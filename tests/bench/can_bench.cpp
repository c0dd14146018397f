// Messages through the CAN component and the simulated adapter.
#include <vector>

#include "can/CorvaneIOCan.h"
#include "drivers/zcan4usbfx/SimulatedAdapter.h"
#include "tests/bench/Bench.h"
#include "tests/support/InProcessHost.h"

namespace {

BENCHMARK_GROUP("can") {
    auto adapter = zcansim::Adapter::load(L"full");
    if (!adapter)
        return {};
    adapter->reset();
    auto host = test::InProcessHost::create(test::InProcessHost::Page::WithoutConsole);
    CorvaneIOCan can(host);
    // Send and receive on one identifier; the adapter hands every sent frame
    // back as received.
    auto config = host->makeObject();
    config->setProperty("readID", 0x123);
    config->setProperty("writeID", 0x123);
    can.configCan(config);
    adapter->setLoopback(true);

    // A 64 KiB message: the two length bytes and 65534 bytes of payload.
    const int total = 65536;
    std::vector<unsigned char> message(total);
    message[0] = uint8_t((total - 2) & 0xFF);
    message[1] = uint8_t((total - 2) >> 8);
    for (int i = 2; i < total; ++i)
        message[i] = uint8_t(i * 7);
    std::string list;
    for (int i = 0; i < total; ++i)
        list += (i ? "," : "") + std::to_string(message[i]);

    auto callback = host->makeCallback();
    const int messages = 20;
    size_t answered = 0;
    const double s = bench::bestSeconds([&] {
        for (int m = 0; m < messages; ++m) {
            can.write(list, callback, 1000);
            can.read(total, callback, 1000);
            while (adapter->takeSent()) {
            }
        }
        host->pump();
        answered = callback->count();
    });
    (void)answered;
    return {{"64 KiB writeCan plus readCan, simulated adapter", messages / s, "messages/s"}};
}

} // namespace
