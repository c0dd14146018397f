// A page in the test browser: the steps both NPAPI suites take to start an
// instance, hand its scriptable object to the page and run a script.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hosts/npapi/NpapiBrowser.h"

namespace npapitest {

class PageTest : public ::testing::Test {
protected:
    explicit PageTest(const char* mime) : mMime(mime) {}

    // A quiet browser; the suite then loads its plug-in into it.
    void makeBrowser() {
        browser = std::make_unique<npapihost::Browser>();
        browser->setEcho(false);
    }
    // Whatever the browser was handed to free had to come from its own heap.
    void TearDown() override {
        browser.reset();
        EXPECT_EQ(npapihost::Browser::takeMemoryFaults(), std::vector<std::string>{});
    }

    // Started module, one instance.
    NPP startPage(const npapihost::Params& params = {}) {
        EXPECT_TRUE(browser->start());
        NPP npp = browser->newInstance(mMime, params);
        EXPECT_NE(npp, nullptr);
        return npp;
    }
    // `plugin` set in the page.
    void exposePlugin(NPP npp) {
        NPObject* obj = browser->scriptableObject(npp);
        ASSERT_NE(obj, nullptr);
        browser->setGlobal("plugin", obj);
        browser->release(obj);
    }
    void run(const std::string& script) {
        std::string error;
        EXPECT_TRUE(browser->run(script, "test", &error)) << error;
    }

    std::unique_ptr<npapihost::Browser> browser;

private:
    const char* mMime;
};

} // namespace npapitest
