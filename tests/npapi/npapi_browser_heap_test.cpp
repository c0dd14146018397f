// The test browser's own heap: what it allocates (NPN_MemAlloc, the strings
// and identifier arrays it hands over) it frees, and a block it is handed
// or asked to free that it did not allocate is reported and left alone, so
// that a suite sees a plug-in that mixes its own allocator with the
// browser's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hosts/npapi/NpapiBrowser.h"

using npapihost::Browser;

namespace {

class BrowserHeap : public ::testing::Test {
protected:
    void SetUp() override {
        Browser::takeMemoryFaults();
        browser.setEcho(false);
        blocksBefore = Browser::liveBlocks();
    }
    NPNetscapeFuncs& f() { return browser.browserFuncs(); }
    // A string NPVariant over these characters.
    static NPVariant stringOver(char* chars) {
        NPVariant v;
        v.type = NPVariantType_String;
        v.value.stringValue.UTF8Characters = chars;
        v.value.stringValue.UTF8Length = uint32_t(std::strlen(chars));
        return v;
    }
    Browser browser;
    size_t blocksBefore = 0;
};

} // namespace

TEST_F(BrowserHeap, ItsOwnBlocksAreFreedWithoutComplaint) {
    void* block = f().memalloc(40);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0u);
    std::memset(block, 0xAB, 40);
    EXPECT_EQ(Browser::liveBlocks(), blocksBefore + 1);
    f().memfree(block);
    f().memfree(nullptr);

    // A string result made with NPN_MemAlloc, released by the browser.
    char* chars = static_cast<char*>(f().memalloc(6));
    std::memcpy(chars, "hello", 6);
    NPVariant v = stringOver(chars);
    f().releasevariantvalue(&v);
    EXPECT_EQ(v.type, NPVariantType_Void);

    // What the browser hands out comes from the same heap.
    NPUTF8* name = f().utf8fromidentifier(f().getstringidentifier("someName"));
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "someName");
    f().memfree(name);
    NPVariant text;
    browser.setString(text, "from the browser");
    f().releasevariantvalue(&text);

    EXPECT_EQ(Browser::liveBlocks(), blocksBefore);
    EXPECT_EQ(Browser::takeMemoryFaults(), std::vector<std::string>{});
}

TEST_F(BrowserHeap, ForeignFreedAndOverwrittenBlocksAreReported) {
    struct Case {
        const char* what;
        const char* expected; // the start of the report
        void (*act)(NPNetscapeFuncs&, std::vector<void*>& leftAlone);
    };
    const std::vector<Case> cases = {
        {"the plug-in's own malloc, freed with NPN_MemFree", "NPN_MemFree: ",
         [](NPNetscapeFuncs& f, std::vector<void*>& left) {
             void* own = std::malloc(16);
             f.memfree(own);
             left.push_back(own);
         }},
        {"a string result from the plug-in's own malloc", "a string NPVariant: ",
         [](NPNetscapeFuncs& f, std::vector<void*>& left) {
             char* own = static_cast<char*>(std::malloc(4));
             std::memcpy(own, "abc", 4);
             NPVariant v = stringOver(own);
             f.releasevariantvalue(&v);
             left.push_back(own);
         }},
        {"a string that is no heap block at all", "a string NPVariant: ",
         [](NPNetscapeFuncs& f, std::vector<void*>&) {
             static char literal[] = "static";
             NPVariant v = stringOver(literal);
             f.releasevariantvalue(&v);
         }},
        {"a block freed twice", "NPN_MemFree: ",
         [](NPNetscapeFuncs& f, std::vector<void*>&) {
             void* block = f.memalloc(8);
             f.memfree(block);
             f.memfree(block);
         }},
        {"a pointer into a block", "NPN_MemFree: ",
         [](NPNetscapeFuncs& f, std::vector<void*>&) {
             char* block = static_cast<char*>(f.memalloc(8));
             f.memfree(block + 4);
             f.memfree(block);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<void*> leftAlone;
        c.act(f(), leftAlone);
        auto faults = Browser::takeMemoryFaults();
        ASSERT_EQ(faults.size(), 1u);
        EXPECT_EQ(faults[0].compare(0, std::strlen(c.expected), c.expected), 0) << faults[0];
        // Not freed by the browser: still the caller's to free.
        for (void* p : leftAlone)
            std::free(p);
        EXPECT_EQ(Browser::liveBlocks(), blocksBefore);
    }

    // A header written over by the plug-in (an underrun of the block before
    // it, say): reported, not freed.
    char* block = static_cast<char*>(f().memalloc(8));
    std::memset(block - 16, 0, 16);
    f().memfree(block);
    auto faults = Browser::takeMemoryFaults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].find("overwritten"), std::string::npos) << faults[0];
}
