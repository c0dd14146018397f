// The simulated USB-CAN adapter ZCAN4USBFX.DLL: its entry points, its control
// exports, its variants, and how a load by bare name finds it.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "drivers/zcan4usbfx/SimulatedAdapter.h"

namespace {

using zcansim::Adapter;

const char* const kControlNames[] = {
    "ZcanSimReset",     "ZcanSimQueueFrame", "ZcanSimHeldCount",   "ZcanSimTakeSent", "ZcanSimSentCount",
    "ZcanSimSetStatus", "ZcanSimPushStatus", "ZcanSimClearStatus", "ZcanSimSetInfo",  "ZcanSimCallCount",
    "ZcanSimCallLog",   "ZcanSimClearLog",   "ZcanSimSetLoopback", "ZcanSimSetCallTime", "ZcanSimOverlapCount",
};

std::vector<unsigned char> bytes(const unsigned char* p, size_t n) {
    return std::vector<unsigned char>(p, p + n);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        out.push_back(text.substr(at, end - at));
    EXPECT_EQ(at, text.size()) << "the log ends with a line break";
    return out;
}

class Simulator : public ::testing::Test {
protected:
    void SetUp() override {
        adapter = Adapter::load(L"full");
        ASSERT_TRUE(adapter) << "cannot load the full variant";
        adapter->reset();
        zcan = adapter->entryPoints();
    }

    std::unique_ptr<Adapter> adapter;
    zcansim::EntryPoints zcan{};
};

TEST_F(Simulator, ARecordHoldsTheNextFrameByteByByte) {
    adapter->queueFrame(0x93010020u, {0x11, 0x22, 0x33});
    // A length field above 8 is passed on as queued; the data stay 8 bytes.
    adapter->queueFrame(0x00000123u, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 12);
    EXPECT_EQ(adapter->heldCount(), 2);
    EXPECT_EQ(zcan.GetNumCANMess(0, 0), 2);

    unsigned char record[20];
    std::memset(record, 0xCC, sizeof record);
    ASSERT_EQ(zcan.GetCANMess(0, 0, record), 1);
    EXPECT_EQ(bytes(record, 20), (std::vector<unsigned char>{0, 3, 0, 0x93, 0x01, 0x00, 0x20, 0x11, 0x22, 0x33, //
                                                             0, 0, 0, 0,    0,    0,    0,    0,    0,    0}));

    std::memset(record, 0xCC, sizeof record);
    ASSERT_EQ(zcan.GetCANMess(7, 3, record), 1);
    EXPECT_EQ(bytes(record, 20), (std::vector<unsigned char>{0, 12, 0, 0x00, 0x00, 0x01, 0x23, 1, 2, 3, //
                                                             4, 5,  6, 7,    8,    0,    0,    0, 0, 0}));
    EXPECT_EQ(adapter->heldCount(), 0);

    // An empty bus: a negative status and the record untouched.
    std::memset(record, 0xCC, sizeof record);
    EXPECT_EQ(zcan.GetCANMess(0, 0, record), -1);
    EXPECT_EQ(bytes(record, 20), std::vector<unsigned char>(20, 0xCC));
    EXPECT_EQ(zcan.GetNumCANMess(0, 0), 0);

    // The bus keeps the newest million frames.
    for (uint32_t id = 0; id <= 1000000; ++id)
        adapter->queueFrame(id, {});
    EXPECT_EQ(adapter->heldCount(), 1000000);
    EXPECT_EQ(zcan.GetNumCANMess(0, 0), 32767);
    ASSERT_EQ(zcan.GetCANMess(0, 0, record), 1);
    EXPECT_EQ(record[6], 1) << "frame 0 was dropped";
}

TEST_F(Simulator, StatusesAreAnsweredOneShotsFirstThenTheStandingOne) {
    EXPECT_EQ(zcan.SetCANBaud(0, 0, 1000), 1);
    adapter->setStatus("SetCANBaud", -5);
    adapter->pushStatus("SetCANBaud", 3);
    adapter->pushStatus("SetCANBaud", 4);
    EXPECT_EQ(zcan.SetCANBaud(0, 0, 1000), 3);
    EXPECT_EQ(zcan.SetCANBaud(0, 0, 1000), 4);
    EXPECT_EQ(zcan.SetCANBaud(0, 0, 1000), -5);
    EXPECT_EQ(zcan.SetCANBaud(0, 0, 1000), -5);
    adapter->clearStatus("SetCANBaud");
    EXPECT_EQ(zcan.SetCANBaud(0, 0, 1000), 1);
    // A one-shot alone, and a status far outside the usual ones.
    adapter->pushStatus("ResetInterface", -32768);
    EXPECT_EQ(zcan.ResetInterface(0, 0), -32768);
    EXPECT_EQ(zcan.ResetInterface(0, 0), 1);
    adapter->setStatus("RecCANMess", 0);
    EXPECT_EQ(zcan.RecCANMess(0, 0, 0x93010020u, 6), 0);

    // GetNumCANMess: the status replaces the count.
    adapter->queueFrame(0x10, {1});
    adapter->queueFrame(0x20, {2});
    adapter->pushStatus("GetNumCANMess", -3);
    EXPECT_EQ(zcan.GetNumCANMess(0, 0), -3);
    EXPECT_EQ(zcan.GetNumCANMess(0, 0), 2);

    // GetCANMess: a negative status leaves the frame on the bus and the
    // record untouched; one that is not negative takes the frame.
    unsigned char record[20];
    std::memset(record, 0xCC, sizeof record);
    adapter->pushStatus("GetCANMess", -2);
    adapter->pushStatus("GetCANMess", 0);
    EXPECT_EQ(zcan.GetCANMess(0, 0, record), -2);
    EXPECT_EQ(record[6], 0xCC);
    EXPECT_EQ(adapter->heldCount(), 2);
    EXPECT_EQ(zcan.GetCANMess(0, 0, record), 0);
    EXPECT_EQ(record[6], 0x10);
    adapter->setStatus("GetCANMess", 5);
    EXPECT_EQ(zcan.GetCANMess(0, 0, record), 5);
    EXPECT_EQ(record[6], 0x20);
    EXPECT_EQ(zcan.GetCANMess(0, 0, record), 5) << "a chosen status is answered on an empty bus too";
    adapter->setStatus("GetCANMess", 1);
    EXPECT_EQ(zcan.GetCANMess(0, 0, record), -1) << "status 1 behaves as the default";

    // SendCANMess: the frame is kept with status 1 or 0 only.
    unsigned char data[8] = {9, 8, 7};
    for (int status : {0, 2, -1, 1}) {
        adapter->pushStatus("SendCANMess", status);
        EXPECT_EQ(zcan.SendCANMess(0, 0, 0x100u + unsigned(status + 1), 7, 3, data), status);
    }
    EXPECT_EQ(adapter->sentCount(), 2);
    EXPECT_EQ(adapter->takeSent()->id, 0x101u);
    EXPECT_EQ(adapter->takeSent()->id, 0x102u);

    // GetInfo: the default information, then what the test set, with its status.
    unsigned char version[3] = {}, feature = 0xFF, manufacturer[20], controllers[10];
    std::memset(manufacturer, 0xFF, sizeof manufacturer);
    std::memset(controllers, 0xFF, sizeof controllers);
    EXPECT_EQ(zcan.GetInfo(0, 0, version, &feature, manufacturer, controllers), 1);
    EXPECT_EQ(bytes(version, 3), (std::vector<unsigned char>{1, 0, 0}));
    EXPECT_EQ(feature, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(manufacturer), 20), std::string("Simulated CAN\0\0\0\0\0\0\0", 20));
    EXPECT_EQ(bytes(controllers, 10), (std::vector<unsigned char>{1, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
    adapter->setInfo({2, 5, 9}, 3, "Corvane Bench Adapter (long name)", {2, 1, 21});
    adapter->setStatus("GetInfo", -7);
    EXPECT_EQ(zcan.GetInfo(0, 0, version, &feature, manufacturer, controllers), -7);
    EXPECT_EQ(bytes(version, 3), (std::vector<unsigned char>{2, 5, 9}));
    EXPECT_EQ(feature, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(manufacturer), 20), "Corvane Bench Adapte");
    EXPECT_EQ(bytes(controllers, 10), (std::vector<unsigned char>{2, 1, 21, 0, 0, 0, 0, 0, 0, 0}));

    // A reset drops every chosen status and the information.
    adapter->setStatus("SetCANBaud", -1);
    adapter->pushStatus("SendCANMess", -1);
    adapter->reset();
    EXPECT_EQ(zcan.SetCANBaud(0, 0, 1000), 1);
    EXPECT_EQ(zcan.SendCANMess(0, 0, 1, 7, 0, data), 1);
    EXPECT_EQ(zcan.GetInfo(0, 0, version, &feature, manufacturer, controllers), 1);
    EXPECT_EQ(version[0], 1);
    EXPECT_EQ(manufacturer[0], 'S');
}

TEST_F(Simulator, SentFramesLoopbackCountsAndTheCallLog) {
    unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(zcan.ResetInterface(0, 0), 1);
    EXPECT_EQ(zcan.SetCANBaud(0, 0, 1000), 1);
    EXPECT_EQ(zcan.RecCANMess(0, 0, 0x93010020u, 6), 1);
    EXPECT_EQ(zcan.SendCANMess(0, 0, 0x94010020u, 7, 3, data), 1);
    EXPECT_EQ(zcan.SendCANMess(2, 1, 0x7FFu, 7, 8, data), 1);
    EXPECT_EQ(zcan.SendCANMess(0, 0, 0x5u, 7, 0, nullptr), 1);
    EXPECT_EQ(adapter->heldCount(), 0) << "no loopback by default";
    unsigned char record[20];
    EXPECT_EQ(zcan.GetCANMess(0, 0, record), -1);
    unsigned char version[3], feature, manufacturer[20], controllers[10];
    EXPECT_EQ(zcan.GetInfo(4, 5, version, &feature, manufacturer, controllers), 1);
    EXPECT_EQ(zcan.GetNumCANMess(0, 0), 0);

    EXPECT_EQ(adapter->callLog(), "ResetInterface(0,0)\n"
                                  "SetCANBaud(0,0,1000)\n"
                                  "RecCANMess(0,0,2466316320,6)\n"
                                  "SendCANMess(0,0,2483093536,7,3)\n"
                                  "SendCANMess(2,1,2047,7,8)\n"
                                  "SendCANMess(0,0,5,7,0)\n"
                                  "GetCANMess(0,0)\n"
                                  "GetInfo(4,5)\n");
    for (auto [name, count] : std::vector<std::pair<const char*, int>>{{"SetCANBaud", 1},
                                                                       {"ResetInterface", 1},
                                                                       {"SendCANMess", 3},
                                                                       {"RecCANMess", 1},
                                                                       {"GetCANMess", 1},
                                                                       {"GetNumCANMess", 1},
                                                                       {"GetInfo", 1},
                                                                       {"NoSuchEntryPoint", -1}})
        EXPECT_EQ(adapter->callCount(name), count) << name;

    // The sent frames, oldest first.
    EXPECT_EQ(adapter->sentCount(), 3);
    auto sent = adapter->takeSent();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->id, 0x94010020u);
    EXPECT_EQ(sent->data, (std::vector<uint8_t>{1, 2, 3}));
    sent = adapter->takeSent();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->id, 0x7FFu);
    EXPECT_EQ(sent->data, (std::vector<uint8_t>(data, data + 8)));
    sent = adapter->takeSent();
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->data.empty());
    EXPECT_FALSE(adapter->takeSent());

    // Loopback: an accepted frame comes back as received; a refused one does not.
    adapter->setLoopback(true);
    EXPECT_EQ(zcan.SendCANMess(0, 0, 0x80000123u, 7, 2, data), 1);
    adapter->pushStatus("SendCANMess", -1);
    EXPECT_EQ(zcan.SendCANMess(0, 0, 0x80000124u, 7, 2, data), -1);
    EXPECT_EQ(adapter->heldCount(), 1);
    ASSERT_EQ(zcan.GetCANMess(0, 0, record), 1);
    EXPECT_EQ(bytes(record, 20), (std::vector<unsigned char>{0, 2, 0, 0x80, 0x00, 0x01, 0x23, 1, 2, 0, //
                                                             0, 0, 0, 0,    0,    0,    0,    0, 0, 0}));
    EXPECT_EQ(adapter->sentCount(), 1);

    // The log keeps its first 4096 lines; the counts go on.
    adapter->clearLog();
    EXPECT_EQ(adapter->callLog(), "");
    for (int i = 0; i < 5000; ++i)
        zcan.SendCANMess(0, 0, 1, 7, 1, data);
    const std::vector<std::string> logged = lines(adapter->callLog());
    EXPECT_EQ(logged.size(), 4096u);
    EXPECT_EQ(logged.back(), "SendCANMess(0,0,1,7,1)");
    EXPECT_EQ(adapter->callCount("SendCANMess"), 5005);

    // ZcanSimCallLog answers as snprintf does.
    adapter->clearLog();
    zcan.SetCANBaud(0, 0, 250);
    auto callLog = reinterpret_cast<int(WINAPI*)(char*, int)>(
        reinterpret_cast<void*>(GetProcAddress(adapter->module(), "ZcanSimCallLog")));
    ASSERT_NE(callLog, nullptr);
    char small[8];
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(callLog(small, sizeof small), 20);
    EXPECT_STREQ(small, "SetCANB");
    EXPECT_EQ(callLog(small, 0), 20);
    EXPECT_EQ(callLog(nullptr, 0), 20);

    // The sent store keeps the newest million frames.
    adapter->setLoopback(false);
    while (adapter->takeSent()) {
    }
    for (unsigned long id = 0; id <= 1000000; ++id)
        zcan.SendCANMess(0, 0, id, 7, 0, data);
    EXPECT_EQ(adapter->sentCount(), 1000000);
    EXPECT_EQ(adapter->takeSent()->id, 1u);

    // A reset empties everything and stops the loopback.
    adapter->setLoopback(true);
    adapter->queueFrame(1, {1});
    adapter->reset();
    EXPECT_EQ(adapter->sentCount(), 0);
    EXPECT_EQ(adapter->heldCount(), 0);
    EXPECT_EQ(adapter->callLog(), "");
    EXPECT_EQ(adapter->callCount("SendCANMess"), 0);
    zcan.SendCANMess(0, 0, 1, 7, 1, data);
    EXPECT_EQ(adapter->heldCount(), 0);
}

TEST_F(Simulator, PollersOnSeveralThreadsAreAllCounted) {
    std::atomic<bool> go{false};
    std::vector<std::thread> pollers;
    const int perThread = 20000;
    for (int t = 0; t < 4; ++t)
        pollers.emplace_back([&] {
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < perThread; ++i)
                zcan.GetNumCANMess(0, 0);
        });
    go = true;
    unsigned char record[20];
    int fetched = 0;
    for (int i = 0; i < 2000; ++i) {
        adapter->queueFrame(uint32_t(i), {uint8_t(i)});
        fetched += zcan.GetCANMess(0, 0, record) == 1;
    }
    for (auto& t : pollers)
        t.join();
    EXPECT_EQ(fetched, 2000);
    EXPECT_EQ(adapter->callCount("GetNumCANMess"), 4 * perThread);
    EXPECT_EQ(lines(adapter->callLog()).size(), 2000u) << "GetNumCANMess is not logged";
}

TEST_F(Simulator, CallsInFlightTogetherAreCountedAsOverlaps) {
    // One thread after the other: no overlap, however long each call lasts.
    adapter->setCallTime(2000);
    for (int i = 0; i < 3; ++i)
        zcan.GetNumCANMess(0, 0);
    EXPECT_EQ(adapter->overlapCount(), 0);
    // Two threads that each make calls of 2 ms for 50 ms overlap.
    std::vector<std::thread> callers;
    for (int t = 0; t < 2; ++t)
        callers.emplace_back([&] {
            const DWORD start = GetTickCount();
            while (GetTickCount() - start < 50)
                zcan.GetNumCANMess(0, 0);
        });
    for (auto& t : callers)
        t.join();
    EXPECT_GT(adapter->overlapCount(), 0);
    // A reset clears the count and the call time.
    adapter->reset();
    EXPECT_EQ(adapter->overlapCount(), 0);
    const DWORD start = GetTickCount();
    for (int i = 0; i < 1000; ++i)
        zcan.GetNumCANMess(0, 0);
    EXPECT_LT(GetTickCount() - start, 1000u);
}

TEST(SimulatorVariants, EachLacksExactlyItsEntryPointAndNamesAreUndecorated) {
    std::vector<std::wstring> variants{L"full"};
    for (const char* name : zcansim::kEntryPointNames)
        variants.push_back(L"without-" + std::wstring(name, name + std::strlen(name)));
    for (size_t v = 0; v < variants.size(); ++v) {
        SCOPED_TRACE(std::string(variants[v].begin(), variants[v].end()));
        auto adapter = Adapter::load(variants[v]);
        ASSERT_TRUE(adapter);
        for (size_t e = 0; e < 7; ++e) {
            const char* name = zcansim::kEntryPointNames[e];
            const bool lacking = v == e + 1;
            EXPECT_EQ(GetProcAddress(adapter->module(), name) == nullptr, lacking) << name;
        }
        for (const char* name : kControlNames)
            EXPECT_NE(GetProcAddress(adapter->module(), name), nullptr) << name;
        for (const char* decorated : {"SetCANBaud@12", "_SetCANBaud@12", "SendCANMess@24", "ZcanSimReset@0"})
            EXPECT_EQ(GetProcAddress(adapter->module(), decorated), nullptr) << decorated;
        // A variant works otherwise: the control exports reach its bus.
        adapter->reset();
        adapter->queueFrame(7, {1});
        EXPECT_EQ(adapter->heldCount(), 1);
        adapter->reset();
    }
}

// The plug-in loads the driver by its bare name. The DLL is not in this
// executable's folder, so that load finds only a module already loaded.
TEST(SimulatorLoading, TheBareNameFindsTheModuleLoadedByPathAndNothingOnceItIsFreed) {
    wchar_t exe[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
    std::wstring besideExe(exe);
    besideExe = besideExe.substr(0, besideExe.find_last_of(L"\\/") + 1) + L"ZCAN4USBFX.DLL";
    ASSERT_EQ(GetFileAttributesW(besideExe.c_str()), INVALID_FILE_ATTRIBUTES) << "a DLL beside the test";
    ASSERT_EQ(GetFileAttributesW(L".\\ZCAN4USBFX.DLL"), INVALID_FILE_ATTRIBUTES) << "a DLL in the current folder";
    ASSERT_EQ(GetModuleHandleW(L"ZCAN4USBFX.DLL"), nullptr);

    // Nothing loaded: the machine without the driver.
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(L"ZCAN4USBFX.DLL"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));

    {
        auto adapter = Adapter::load(L"full");
        ASSERT_TRUE(adapter);
        adapter->reset();
        EXPECT_EQ(GetModuleHandleW(L"ZCAN4USBFX.DLL"), adapter->module());
        EXPECT_EQ(GetModuleHandleW(L"zcan4usbfx.dll"), adapter->module());
        HMODULE bare = LoadLibraryW(L"ZCAN4USBFX.DLL");
        EXPECT_EQ(bare, adapter->module());
        // One bus: what the test queues, the bare-name module delivers.
        adapter->queueFrame(0x42, {4, 2});
        auto viaBare = zcansim::bindEntryPoints(bare);
        ASSERT_NE(viaBare.GetNumCANMess, nullptr);
        EXPECT_EQ(viaBare.GetNumCANMess(0, 0), 1);
        // The bare-name reference outlives the adapter's, as a plug-in's may.
        adapter.reset();
        EXPECT_EQ(GetModuleHandleW(L"ZCAN4USBFX.DLL"), bare);
        EXPECT_EQ(viaBare.GetNumCANMess(0, 0), 1);
        FreeLibrary(bare);
    }

    // After the last FreeLibrary the bare name finds nothing again.
    EXPECT_EQ(GetModuleHandleW(L"ZCAN4USBFX.DLL"), nullptr);
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(L"ZCAN4USBFX.DLL"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));

    // Another variant loads afterwards, and the bare name finds that one,
    // with a fresh bus.
    auto without = Adapter::load(L"without-GetInfo");
    ASSERT_TRUE(without);
    HMODULE bare = LoadLibraryW(L"ZCAN4USBFX.DLL");
    EXPECT_EQ(bare, without->module());
    EXPECT_EQ(GetProcAddress(bare, "GetInfo"), nullptr);
    EXPECT_NE(GetProcAddress(bare, "GetNumCANMess"), nullptr);
    EXPECT_EQ(without->heldCount(), 0);
    FreeLibrary(bare);
}

} // namespace
