// Messages through the CAN component and the simulated adapter, which hands
// every sent frame back as received: each message must be written ("done")
// and read back whole.
#include <vector>

#include "can/CorvaneIOCan.h"
#include "drivers/zcan4usbfx/SimulatedAdapter.h"
#include "tests/bench/Bench.h"
#include "tests/support/InProcessHost.h"

namespace {

using bench::check;

BENCHMARK_GROUP("can") {
    auto adapter = zcansim::Adapter::load(L"full");
    if (!adapter) {
        // Reported as a failure, so a machine without the adapter ends with a non-zero exit code
        // instead of a silently skipped group.
        report.fail("the simulated adapter", "ZCAN4USBFX.DLL did not load");
        return;
    }
    adapter->reset();
    auto host = test::InProcessHost::create(test::InProcessHost::Page::WithoutConsole);
    CorvaneIOCan can(host);
    // Send and receive on one identifier.
    auto config = host->makeObject();
    config->setProperty("readID", 0x123);
    config->setProperty("writeID", 0x123);
    can.configCan(config);
    adapter->setLoopback(true);

    // A 64 KiB message: the two length bytes and 65534 bytes of payload.
    const int total = 65536;
    std::vector<unsigned char> message = bench::randomBytes(total, 7);
    // The length goes in low byte first: 65534 is 0xFFFE, so message[0] becomes 0xFE and
    // message[1] 0xFF. Both overwrite random bytes, so the total stays 65536.
    message[0] = uint8_t((total - 2) & 0xFF);
    message[1] = uint8_t((total - 2) >> 8);
    // Made once, outside the timed run. The same text is what write gets and what read must give
    // back.
    const std::string list = bench::decimalList(message);

    const int messages = 20;
    report.figure({"64 KiB writeCan plus readCan, simulated adapter", "messages/s", [&](bench::Run&) {
                       auto callback = host->makeCallback();
                       const bench::Stopwatch clock;
                       for (int m = 0; m < messages; ++m) {
                           can.write(list, callback, 1000);
                           can.read(total, callback, 1000);
                           while (adapter->takeSent()) {
                           }
                       }
                       // All 20 pairs are requested before the first event is looked at. One
                       // callback serves both calls, so the events must come as write, read,
                       // write, read; any other order fails a check here.
                       for (int m = 0; m < messages; ++m) {
                           const test::events::Event written = test::events::nextEvent(*callback);
                           const test::events::Event read = test::events::nextEvent(*callback);
                           check(written.method == "done", "write " + std::to_string(m + 1) + " ended in \"" +
                                                               written.method + "\"");
                           check(read == test::events::Event{"done", {list}},
                                 "read " + std::to_string(m + 1) + " did not give the message back whole");
                       }
                       // The clock also covers waiting for the events and comparing the lists. 20
                       // messages in 0.5 s give 40 messages/s.
                       return messages / clock.seconds();
                   }},
                  3);
}

} // namespace
