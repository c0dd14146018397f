// A page that builds thousands of scripting objects in one process, one after
// the other, with the simulated ZCAN4USBFX.DLL on the library search path:
// each scripting object loads the driver by its bare name and frees it again
// when it goes, so the driver is loaded and unloaded once per object.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "drivers/zcan4usbfx/SimulatedAdapter.h"
#include "hosts/npapi/NpapiBrowser.h"
#include "tests/reload/NpapiCall.h"
#include "tests/reload/TlsSlots.h"

namespace {

const wchar_t* const kDll = L"" CORVANE_PLUGIN_DLL_W;
constexpr int kObjects = 2500;

bool driverInProcess() {
    return GetModuleHandleW(L"ZCAN4USBFX.DLL") != nullptr;
}

TEST(ScriptingObjectReload, ThousandsOfObjectsEachLoadingAndFreeingTheDriver) {
    std::wstring folder = zcansim::Adapter::dllPath(L"full");
    folder.resize(folder.find_last_of(L'\\'));
    ASSERT_TRUE(SetDllDirectoryW(folder.c_str()));
    ASSERT_FALSE(driverInProcess());

    npapihost::Browser browser;
    browser.setEcho(false);
    ASSERT_TRUE(browser.load(kDll)) << browser.loadError();
    ASSERT_TRUE(browser.start());

    // The first object brings in for good what the process keeps.
    const std::string firstAnswer = reloadtest::instanceAnswer(browser, "getCanDevices");
    ASSERT_EQ(firstAnswer.rfind("Version:", 0), 0u) << firstAnswer;
    ASSERT_FALSE(driverInProcess()) << "the driver stays loaded after its scripting object is gone";
    const DWORD nextSlot = reloadtest::nextTlsSlot();

    for (int i = 1; i < kObjects; ++i) {
        ASSERT_EQ(reloadtest::instanceAnswer(browser, "getCanDevices"), firstAnswer) << "object " << i;
        ASSERT_FALSE(driverInProcess()) << "object " << i;
    }
    EXPECT_EQ(reloadtest::nextTlsSlot(), nextSlot) << "thread-local-storage slots lost over the objects";
    EXPECT_TRUE(browser.exceptions().empty());
    SetDllDirectoryW(nullptr);
}

} // namespace
