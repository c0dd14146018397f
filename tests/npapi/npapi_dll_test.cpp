// npCorvaneTessline.dll loaded by the test browser as an NPAPI browser
// loads it: the exports by ordinal, the order of the module calls, and
// page sessions in JavaScript against the real scripting object, with the
// simulated USB-CAN adapter on the bus.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "drivers/zcan4usbfx/SimulatedAdapter.h"
#include "hosts/npapi/NpapiBrowser.h"
#include "tests/npapi/PageTest.h"

namespace {

using namespace std::chrono_literals;
const char* const kMime = "application/x-corvanetessline";
const wchar_t* const kDll = L"" CORVANE_PLUGIN_DLL_W;

class NpapiDll : public npapitest::PageTest {
protected:
    NpapiDll() : PageTest(kMime) {}
    void SetUp() override {
        makeBrowser();
        ASSERT_TRUE(browser->load(kDll)) << browser->loadError();
    }
    bool consoleHas(const std::string& line) const {
        for (const std::string& l : browser->consoleLines())
            if (l == line)
                return true;
        return false;
    }
};

TEST(NpapiDllExports, TheThreeNpapiExportsHaveOrdinalsOneToThree) {
    HMODULE module = LoadLibraryW(kDll);
    ASSERT_NE(module, nullptr) << GetLastError();
    const char* names[] = {"NP_GetEntryPoints", "NP_Initialize", "NP_Shutdown"};
    for (int ordinal = 1; ordinal <= 3; ++ordinal) {
        FARPROC byOrdinal = GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
        FARPROC byName = GetProcAddress(module, names[ordinal - 1]);
        EXPECT_NE(byOrdinal, nullptr) << ordinal;
        EXPECT_EQ(byOrdinal, byName) << names[ordinal - 1];
    }
    FreeLibrary(module);
}

struct OrderCase {
    const char* name;
    const char* calls; // G: NP_GetEntryPoints, I: NP_Initialize, S: NP_Shutdown
};

class NpapiDllOrders : public NpapiDll, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(NpapiDllOrders, EveryCallAnswersZeroAndTheModuleStillServes) {
    NPPluginFuncs& funcs = browser->pluginFuncs();
    funcs.size = 777;
    funcs.version = 0x1A;
    funcs.javaClass = reinterpret_cast<void*>(0x1234);
    for (const char* p = GetParam().calls; *p; ++p) {
        NPError e = *p == 'G' ? browser->getEntryPoints() : *p == 'I' ? browser->initialize() : browser->shutdown();
        EXPECT_EQ(e, NPERR_NO_ERROR) << GetParam().name << " at " << *p;
    }
    if (std::strchr(GetParam().calls, 'G')) {
        EXPECT_NE(funcs.newp, nullptr);
        EXPECT_NE(funcs.setvalue, nullptr);
    }
    EXPECT_EQ(funcs.size, 777);
    EXPECT_EQ(funcs.version, 0x1A);
    EXPECT_EQ(funcs.javaClass, reinterpret_cast<void*>(0x1234));
    // After any of these the usual start gives a working instance.
    ASSERT_TRUE(browser->start());
    NPP npp = browser->newInstance(kMime);
    ASSERT_NE(npp, nullptr);
    const char* name = nullptr;
    ASSERT_EQ(funcs.getvalue(npp, NPPVpluginNameString, &name), NPERR_NO_ERROR);
    EXPECT_STREQ(name, "Corvane Tessline");
    EXPECT_EQ(browser->destroyInstance(npp), NPERR_NO_ERROR);
    EXPECT_EQ(browser->shutdown(), NPERR_NO_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Orders, NpapiDllOrders,
                         ::testing::Values(OrderCase{"usual", "GIS"}, OrderCase{"initialize_first", "IGS"},
                                           OrderCase{"entry_points_twice", "GGS"},
                                           OrderCase{"initialize_twice", "GIIS"},
                                           OrderCase{"shutdown_without_module", "S"},
                                           OrderCase{"shutdown_twice", "GISS"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NpapiDll, IdentityWithoutAnInstance) {
    ASSERT_TRUE(browser->start());
    const char* text = nullptr;
    ASSERT_EQ(browser->pluginFuncs().getvalue(nullptr, NPPVpluginNameString, &text), NPERR_NO_ERROR);
    EXPECT_STREQ(text, "Corvane Tessline");
    ASSERT_EQ(browser->pluginFuncs().getvalue(nullptr, NPPVpluginDescriptionString, &text), NPERR_NO_ERROR);
    EXPECT_STREQ(text, "Unknown Description");
    NPP npp = browser->newInstance(kMime);
    ASSERT_EQ(browser->pluginFuncs().getvalue(npp, NPPVpluginDescriptionString, &text), NPERR_NO_ERROR);
    EXPECT_STREQ(text, "Corvane Tessline 1.0.1908.4");
}

TEST_F(NpapiDll, NoScriptingObjectIsMadeUnlessTheBrowserAsks) {
    auto adapter = zcansim::Adapter::load(L"full");
    ASSERT_TRUE(adapter);
    adapter->reset();
    NPP npp = startPage({{"width", "300"}});
    EXPECT_EQ(browser->destroyInstance(npp), NPERR_NO_ERROR);
    // Making the scripting object binds the CAN library and resets the adapter.
    EXPECT_EQ(adapter->callCount("ResetInterface"), 0);

    npp = browser->newInstance(kMime);
    ASSERT_NE(npp, nullptr);
    NPObject* obj = browser->scriptableObject(npp);
    ASSERT_NE(obj, nullptr);
    EXPECT_GE(adapter->callCount("ResetInterface"), 1);
    browser->release(obj);
    EXPECT_EQ(browser->destroyInstance(npp), NPERR_NO_ERROR);
}

TEST_F(NpapiDll, PageSessionWithTheCanBus) {
    auto adapter = zcansim::Adapter::load(L"full");
    ASSERT_TRUE(adapter);
    adapter->reset();
    exposePlugin(startPage());
    const size_t posted = browser->asyncCallsPosted();
    run(R"(
        console.log('version ' + typeof plugin.version);
        console.log('rates ' + plugin.getCanBaudRates());
        console.log('config ' + plugin.configCan({baud: 500, readID: 0x123, writeID: 0x321}));
        plugin.writeCan('2,0,72,105', {
            done: function () { console.log('written'); done(); },
            error: function (m) { console.log('write error ' + m); done(); }
        }, 1000);
    )");
    ASSERT_TRUE(browser->runUntilDone(20s));
    EXPECT_TRUE(consoleHas("written"));
    EXPECT_TRUE(consoleHas("version string"));
    EXPECT_GT(browser->asyncCallsPosted(), posted);
    EXPECT_GE(adapter->sentCount(), 1);

    run(R"(
        var caught = '';
        try { plugin.closeSocket(1, 2); } catch (e) { caught = e.message; }
        console.log('caught ' + caught);
        console.log('last ' + plugin.getLastException());
    )");
    EXPECT_TRUE(consoleHas("caught Too many arguments, expected 1."));
    EXPECT_TRUE(consoleHas("last Too many arguments, expected 1."));
    ASSERT_FALSE(browser->exceptions().empty());
    EXPECT_EQ(browser->exceptions().back(), "Too many arguments, expected 1.");
    EXPECT_TRUE(browser->offThreadCalls().empty());
    EXPECT_TRUE(browser->scriptErrors().empty());
}

TEST_F(NpapiDll, ReadCanDeliversTheMessageOnTheBus) {
    auto adapter = zcansim::Adapter::load(L"full");
    ASSERT_TRUE(adapter);
    adapter->reset();
    exposePlugin(startPage());
    run("plugin.configCan({baud: 500, readID: 0x123, writeID: 0x321});");
    adapter->queueFrame(0x80000123u, {4, 0, 1, 2, 3, 4});
    run(R"(
        plugin.readCan(100, {
            done: function (data) { console.log('read ' + data); done(); },
            error: function (m) { console.log('read error ' + m); done(); }
        }, 2000);
    )");
    ASSERT_TRUE(browser->runUntilDone(20s));
    ASSERT_FALSE(browser->consoleLines().empty());
    EXPECT_EQ(browser->consoleLines().back().rfind("read ", 0), 0u) << browser->consoleLines().back();
    EXPECT_EQ(browser->consoleLines().back().find("error"), std::string::npos) << browser->consoleLines().back();
}

TEST_F(NpapiDll, OnloadCallsThePageWithTheScriptingObject) {
    ASSERT_TRUE(browser->start());
    run(R"(
        var started = Date.now();
        function pluginLoaded(p) {
            console.log('loaded ' + typeof p.getCanBaudRates() + ' ' + (p === undefined));
            done();
        }
    )");
    const auto before = std::chrono::steady_clock::now();
    NPP npp = browser->newInstance(kMime, {{"onload", "pluginLoaded"}});
    ASSERT_NE(npp, nullptr);
    ASSERT_TRUE(browser->runUntilDone(20s));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 240ms);
    EXPECT_TRUE(consoleHas("loaded string false"));
    EXPECT_GE(browser->timersScheduled(), 1u);
}

TEST_F(NpapiDll, WindowEventsAreNotHandled) {
    NPP npp = startPage();
    HWND window = browser->makeWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(browser->setWindow(npp, window), NPERR_NO_ERROR);
    EXPECT_EQ(browser->handleEvent(npp, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5)), 0);
    EXPECT_EQ(browser->handleEvent(npp, WM_LBUTTONUP, 0, MAKELPARAM(5, 5)), 0);
    EXPECT_EQ(browser->handleEvent(npp, WM_MOUSEMOVE, 0, MAKELPARAM(6, 6)), 0);
    EXPECT_EQ(browser->setWindow(npp, nullptr), NPERR_NO_ERROR);
    EXPECT_EQ(browser->destroyInstance(npp), NPERR_NO_ERROR);
    DestroyWindow(window);
}

TEST_F(NpapiDll, PortAsInt32AndAsDoubleConverts) {
    NPP npp = startPage();
    NPObject* obj = browser->scriptableObject(npp);
    ASSERT_NE(obj, nullptr);
    NPNetscapeFuncs& f = browser->browserFuncs();
    NPIdentifier closeSocket = browser->identifier("closeSocket");
    NPVariant arg, result;
    arg.type = NPVariantType_Int32;
    arg.value.intValue = 80;
    EXPECT_TRUE(f.invoke(npp, obj, closeSocket, &arg, 1, &result));
    browser->releaseVariant(result);
    arg.type = NPVariantType_Double;
    arg.value.doubleValue = 80.0;
    EXPECT_TRUE(f.invoke(npp, obj, closeSocket, &arg, 1, &result));
    browser->releaseVariant(result);
    EXPECT_TRUE(browser->exceptions().empty());
    // A value that does not convert fails the call with a text.
    browser->setString(arg, "eighty");
    EXPECT_FALSE(obj->_class->invoke(obj, closeSocket, &arg, 1, &result));
    browser->releaseVariant(arg);
    browser->release(obj);
}

TEST_F(NpapiDll, TheScriptingObjectFailsCleanlyOnceTheInstanceIsGone) {
    NPP npp = startPage();
    NPObject* obj = browser->scriptableObject(npp);
    ASSERT_NE(obj, nullptr);
    ASSERT_EQ(browser->destroyInstance(npp), NPERR_NO_ERROR);
    NPVariant result;
    EXPECT_FALSE(obj->_class->invoke(obj, browser->identifier("getCanBaudRates"), nullptr, 0, &result));
    browser->release(obj);
}

} // namespace
