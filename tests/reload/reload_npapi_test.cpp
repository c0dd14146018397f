// npCorvaneTessline.dll loaded and unloaded ten thousand times in one process
// through its NPAPI entry points, as a browser does when pages that embed the
// plug-in come and go, and still serving a page afterwards.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "hosts/npapi/NpapiBrowser.h"
#include "tests/reload/NpapiCall.h"
#include "tests/reload/TlsSlots.h"

namespace {

const wchar_t* const kDll = L"" CORVANE_PLUGIN_DLL_W;
constexpr int kCycles = 10000;

TEST(NpapiReload, TenThousandLoadsAndUnloadsThenThePageStillWorks) {
    npapihost::Browser browser;
    browser.setEcho(false);

    // The first load brings in for good what the process keeps (the system
    // libraries the module needs).
    ASSERT_TRUE(browser.load(kDll)) << browser.loadError();
    ASSERT_TRUE(browser.start());
    const std::string firstAnswer = reloadtest::instanceAnswer(browser, "getCanBaudRates");
    ASSERT_EQ(firstAnswer, "10,20,50,100,125,250,500,800,1000");
    ASSERT_EQ(browser.shutdown(), NPERR_NO_ERROR);
    browser.unload();
    const DWORD nextSlot = reloadtest::nextTlsSlot();

    for (int cycle = 1; cycle < kCycles; ++cycle) {
        ASSERT_TRUE(browser.load(kDll)) << "cycle " << cycle << ": " << browser.loadError();
        ASSERT_EQ(browser.getEntryPoints(), NPERR_NO_ERROR) << "cycle " << cycle;
        ASSERT_EQ(browser.initialize(), NPERR_NO_ERROR) << "cycle " << cycle;
        ASSERT_EQ(browser.shutdown(), NPERR_NO_ERROR) << "cycle " << cycle;
        browser.unload();
    }
    EXPECT_EQ(reloadtest::nextTlsSlot(), nextSlot) << "thread-local-storage slots lost over the cycles";

    ASSERT_TRUE(browser.load(kDll)) << browser.loadError();
    ASSERT_TRUE(browser.start());
    EXPECT_EQ(reloadtest::instanceAnswer(browser, "getCanBaudRates"), firstAnswer);
    EXPECT_TRUE(browser.exceptions().empty());
}

} // namespace
