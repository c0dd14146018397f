// The NPAPI hosting linked into the test with a plug-in of the test's own,
// driven by the test browser: the module object and the library hooks, the
// plug-in instances, the NPObject bridge and the browser host.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "framework/JSAPIAuto.h"
#include "framework/JSObject.h"
#include "framework/PluginCore.h"
#include "framework/npapi/NpapiModule.h"
#include "hosts/npapi/NpapiBrowser.h"
#include "tests/npapi/PageTest.h"

namespace {

std::atomic<int> libraryInits{0}, libraryDeinits{0}, pluginsMade{0}, apisMade{0};
std::atomic<int> attached{0}, detached{0}, mouseDowns{0}, mouseMoves{0};
std::atomic<bool> dropperDone{false};

class TestApi : public FB::JSAPIAuto {
public:
    explicit TestApi(FB::BrowserHostPtr host) : m_host(std::move(host)) {
        registerMethod("add", [](const FB::VariantList& a) {
            return FB::variant(a.at(0).convert_cast<int>() + a.at(1).convert_cast<int>());
        });
        registerMethod("echo", [](const FB::VariantList& a) { return a.empty() ? FB::variant() : a[0]; });
        registerMethod("typeOf", [](const FB::VariantList& a) {
            return FB::variant(std::string(a.empty() ? "none" : a[0].get_type_name()));
        });
        registerMethod("port", [](const FB::VariantList& a) { return FB::variant(a.at(0).convert_cast<unsigned int>()); });
        registerMethod("fail", [](const FB::VariantList&) -> FB::variant { throw FB::script_error("boom"); });
        registerMethod("crash", [](const FB::VariantList&) -> FB::variant { throw std::runtime_error("hidden"); });
        registerMethod("big", [](const FB::VariantList&) { return FB::variant(4000000000u); });
        registerMethod("self", [this](const FB::VariantList&) { return FB::variant(shared_from_this()); });
        // Calls back from another thread, as the components' threads do.
        registerMethod("later", [](const FB::VariantList& a) {
            FB::JSObjectPtr callback = a.at(0).convert_cast<FB::JSObjectPtr>();
            std::thread([callback] { FB::invokeAsync(callback, "done", {42, std::string("text")}); }).detach();
            return FB::variant();
        });
        // Keeps a page object and lets it go on another thread.
        registerMethod("dropOnThread", [](const FB::VariantList& a) {
            FB::JSObjectPtr obj = a.at(0).convert_cast<FB::JSObjectPtr>();
            dropperDone = false;
            std::thread([obj]() mutable {
                obj.reset();
                dropperDone = true;
            }).detach();
            return FB::variant();
        });
        registerMethod("consoleFromThread", [this](const FB::VariantList&) {
            FB::BrowserHostPtr host = m_host;
            std::thread t([host] {
                FB::JSObjectPtr console = host->getDOMWindow()->getConsole();
                console->Invoke("log", {std::string("from a thread")});
            });
            t.detach();
            return FB::variant();
        });
        registerMethod("window", [this](const FB::VariantList&) {
            FB::DOM::WindowPtr window = m_host->getDOMWindow();
            return FB::variant(window ? std::string("window") : std::string("none"));
        });
        registerMethod("callPage", [](const FB::VariantList& a) {
            FB::JSObjectPtr fn = a.at(0).convert_cast<FB::JSObjectPtr>();
            return fn->Invoke("", {a.at(1)});
        });
        registerProperty("value", FB::PropertyFunctors([this] { return FB::variant(m_value); },
                                                       [this](const FB::variant& v) { m_value = v.convert_cast<int>(); }));
    }

private:
    FB::BrowserHostPtr m_host;
    int m_value = 7;
};

class TestPlugin : public FB::PluginCore {
public:
    TestPlugin() { ++pluginsMade; }
    ~TestPlugin() override { releaseRootJSAPI(); }
    FB::JSAPIPtr createScriptingObject() override {
        ++apisMade;
        return std::make_shared<TestApi>(getHost());
    }
    bool dispatchEvent(FB::PluginEvent* event, FB::PluginEventSource*) override {
        if (dynamic_cast<FB::AttachedEvent*>(event))
            ++attached;
        else if (dynamic_cast<FB::DetachedEvent*>(event))
            ++detached;
        else if (dynamic_cast<FB::MouseDownEvent*>(event))
            ++mouseDowns;
        else if (dynamic_cast<FB::MouseMoveEvent*>(event))
            ++mouseMoves;
        return false;
    }
};

class TestFactory : public FB::FactoryBase {
public:
    FB::PluginCorePtr makePlugin(const std::string&) override { return std::make_shared<TestPlugin>(); }
    void libraryInitialize() override { ++libraryInits; }
    void libraryDeinitialize() override { ++libraryDeinits; }
};

NPError WINAPI testGetEntryPoints(NPPluginFuncs* f) {
    return FB::Npapi::getEntryPoints(f);
}
NPError WINAPI testInitialize(NPNetscapeFuncs* f) {
    return FB::Npapi::initialize(f);
}
NPError WINAPI testShutdown() {
    return FB::Npapi::shutdown();
}

} // namespace

FB::FactoryBasePtr factoryInstance() {
    static FB::FactoryBasePtr factory = std::make_shared<TestFactory>();
    return factory;
}
std::string pluginNameForMimeType(const std::string&) {
    return "Test Plug-in";
}
std::string pluginDescriptionForMimeType(const std::string& mimetype) {
    return mimetype.empty() ? "Unknown Description" : "Described " + mimetype;
}
bool guiEnabled() {
    return true;
}

namespace {

using namespace std::chrono_literals;
const char* const kMime = "application/x-test";

class NpapiInProcess : public npapitest::PageTest {
protected:
    NpapiInProcess() : PageTest(kMime) {}
    void SetUp() override {
        // Whatever an earlier test left: no module object.
        while (FB::Npapi::moduleCount() > 0)
            FB::Npapi::shutdown();
        libraryInits = libraryDeinits = pluginsMade = apisMade = 0;
        attached = detached = mouseDowns = mouseMoves = 0;
        makeBrowser();
        browser->useExports(testGetEntryPoints, testInitialize, testShutdown);
    }
};

TEST_F(NpapiInProcess, EntryPointsFillThirteenEntriesAndLeaveTheRest) {
    NPPluginFuncs funcs;
    std::memset(&funcs, 0, sizeof(funcs));
    funcs.size = 1234;
    funcs.version = 0x1B;
    funcs.javaClass = reinterpret_cast<void*>(0x5A5A);
    EXPECT_EQ(FB::Npapi::getEntryPoints(&funcs), NPERR_NO_ERROR);
    EXPECT_EQ(funcs.size, 1234);
    EXPECT_EQ(funcs.version, 0x1B);
    EXPECT_EQ(funcs.javaClass, reinterpret_cast<void*>(0x5A5A));
    void* entries[] = {reinterpret_cast<void*>(funcs.newp),        reinterpret_cast<void*>(funcs.destroy),
                       reinterpret_cast<void*>(funcs.setwindow),   reinterpret_cast<void*>(funcs.newstream),
                       reinterpret_cast<void*>(funcs.destroystream), reinterpret_cast<void*>(funcs.asfile),
                       reinterpret_cast<void*>(funcs.writeready),  reinterpret_cast<void*>(funcs.write),
                       reinterpret_cast<void*>(funcs.print),       reinterpret_cast<void*>(funcs.event),
                       reinterpret_cast<void*>(funcs.urlnotify),   reinterpret_cast<void*>(funcs.getvalue),
                       reinterpret_cast<void*>(funcs.setvalue)};
    for (void* e : entries)
        EXPECT_NE(e, nullptr);
    EXPECT_EQ(FB::Npapi::shutdown(), NPERR_NO_ERROR);
}

struct LifecycleCase {
    const char* name;
    const char* calls; // G: NP_GetEntryPoints, I: NP_Initialize, S: NP_Shutdown
    int inits, deinits, modulesAfter;
};

class NpapiLifecycle : public NpapiInProcess, public ::testing::WithParamInterface<LifecycleCase> {};

TEST_P(NpapiLifecycle, LibraryHooksRunAtFirstAndLastModuleObject) {
    const LifecycleCase& c = GetParam();
    NPPluginFuncs funcs{};
    for (const char* p = c.calls; *p; ++p) {
        NPError e = *p == 'G' ? FB::Npapi::getEntryPoints(&funcs)
                    : *p == 'I' ? FB::Npapi::initialize(&browser->browserFuncs())
                                : FB::Npapi::shutdown();
        EXPECT_EQ(e, NPERR_NO_ERROR) << c.name << " at " << *p;
    }
    EXPECT_EQ(libraryInits, c.inits) << c.name;
    EXPECT_EQ(libraryDeinits, c.deinits) << c.name;
    EXPECT_EQ(FB::Npapi::moduleCount(), c.modulesAfter) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Orders, NpapiLifecycle,
    ::testing::Values(LifecycleCase{"usual", "GIS", 1, 1, 0}, LifecycleCase{"initialize first", "IGS", 1, 1, 0},
                      LifecycleCase{"entry points twice", "GGS", 1, 1, 0},
                      LifecycleCase{"initialize twice", "IIS", 1, 1, 0},
                      LifecycleCase{"shutdown without module", "S", 0, 1, 0},
                      LifecycleCase{"shutdown twice", "GISS", 1, 2, 0},
                      LifecycleCase{"again after shutdown", "GISGIS", 2, 2, 0},
                      LifecycleCase{"still running", "GI", 1, 0, 1}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

TEST_F(NpapiInProcess, NameAndDescriptionWithoutAnInstance) {
    ASSERT_TRUE(browser->start());
    const char* text = nullptr;
    ASSERT_EQ(browser->pluginFuncs().getvalue(nullptr, NPPVpluginNameString, &text), NPERR_NO_ERROR);
    EXPECT_STREQ(text, "Test Plug-in");
    ASSERT_EQ(browser->pluginFuncs().getvalue(nullptr, NPPVpluginDescriptionString, &text), NPERR_NO_ERROR);
    EXPECT_STREQ(text, "Unknown Description");
    NPP npp = browser->newInstance(kMime);
    ASSERT_EQ(browser->pluginFuncs().getvalue(npp, NPPVpluginDescriptionString, &text), NPERR_NO_ERROR);
    EXPECT_STREQ(text, "Described application/x-test");
    NPBool xembed = true;
    EXPECT_EQ(browser->pluginFuncs().getvalue(npp, NPPVpluginNeedsXEmbed, &xembed), NPERR_NO_ERROR);
    EXPECT_FALSE(xembed);
    EXPECT_NE(browser->pluginFuncs().getvalue(npp, NPPVpluginScriptableIID, &text), NPERR_NO_ERROR);
}

TEST_F(NpapiInProcess, NoScriptingObjectUnlessAsked) {
    NPP npp = startPage({{"color", "blue"}});
    EXPECT_EQ(pluginsMade, 1);
    EXPECT_EQ(browser->destroyInstance(npp), NPERR_NO_ERROR);
    EXPECT_EQ(apisMade, 0);
}

TEST_F(NpapiInProcess, MethodsPropertiesAndValuesReachTheScriptingObject) {
    exposePlugin(startPage());
    EXPECT_EQ(apisMade, 1);
    run(R"(
        if (plugin.add(2, 3) !== 5) throw new Error('add');
        if (plugin.echo('h\u00e9llo') !== 'h\u00e9llo') throw new Error('echo text');
        if (plugin.echo(null) !== null) throw new Error('echo null');
        if (plugin.echo(undefined) !== undefined) throw new Error('echo undefined');
        if (plugin.echo(true) !== true) throw new Error('echo bool');
        if (plugin.echo(2.5) !== 2.5) throw new Error('echo double');
        if (plugin.typeOf(80) !== 'int') throw new Error('int32 ' + plugin.typeOf(80));
        if (plugin.typeOf(80.5) !== 'double') throw new Error('double');
        if (plugin.typeOf('x') !== 'std::string') throw new Error('string');
        if (plugin.typeOf({}) !== 'FB::JSObjectPtr') throw new Error('object');
        if (plugin.typeOf(plugin) !== 'FB::JSAPIPtr') throw new Error('scripting object');
        if (plugin.big() !== 4000000000) throw new Error('big');
        if (plugin.self() !== plugin) throw new Error('same object');
        var o = {a: 1};
        if (plugin.echo(o) !== o) throw new Error('page object round trip');
        if (plugin.callPage(function (x) { return x * 2; }, 21) !== 42) throw new Error('page function');
        if (plugin.value !== 7) throw new Error('property');
        plugin.value = 9;
        if (plugin.value !== 9) throw new Error('property set');
        // The members as the plug-in enumerates them.
        if (Object.getOwnPropertyNames(plugin).indexOf('add') < 0) throw new Error('members');
        if (plugin.nothing !== undefined) throw new Error('missing member');
    )");
    EXPECT_TRUE(browser->offThreadCalls().empty());
}

TEST_F(NpapiInProcess, IntegralAndFloatingNumbersConvert) {
    NPP npp = startPage();
    NPObject* obj = browser->scriptableObject(npp);
    ASSERT_NE(obj, nullptr);
    NPNetscapeFuncs& f = browser->browserFuncs();
    for (NPVariant arg : {NPVariant{NPVariantType_Int32, {}}, NPVariant{NPVariantType_Double, {}}}) {
        if (arg.type == NPVariantType_Int32)
            arg.value.intValue = 80;
        else
            arg.value.doubleValue = 80.0;
        NPVariant result;
        ASSERT_TRUE(f.invoke(npp, obj, browser->identifier("port"), &arg, 1, &result));
        EXPECT_EQ(result.type, NPVariantType_Int32);
        EXPECT_EQ(result.value.intValue, 80);
    }
    browser->release(obj);
}

TEST_F(NpapiInProcess, ScriptErrorsReachThePageWithTheirText) {
    exposePlugin(startPage());
    run(R"(
        var caught = '';
        try { plugin.fail(); } catch (e) { caught = e.message; }
        if (caught !== 'boom') throw new Error('caught ' + caught);
        if (plugin.getLastException() !== 'boom') throw new Error('last ' + plugin.getLastException());
        var quiet = null;
        try { plugin.crash(); } catch (e) { quiet = e.message; }
        if (quiet === null || quiet.indexOf('hidden') >= 0) throw new Error('crash ' + quiet);
        if (plugin.add(1, 1) !== 2) throw new Error('still running');
    )");
    ASSERT_EQ(browser->exceptions().size(), 1u);
    EXPECT_EQ(browser->exceptions()[0], "boom");
}

TEST_F(NpapiInProcess, EventsFromAThreadArriveThroughTheBrowsersQueue) {
    exposePlugin(startPage());
    const size_t postedBefore = browser->asyncCallsPosted();
    run(R"(
        plugin.later({ done: function (n, t) { console.log('done ' + n + ' ' + t + ' ' + typeof n); done(); } });
    )");
    ASSERT_TRUE(browser->runUntilDone(10s));
    EXPECT_GT(browser->asyncCallsPosted(), postedBefore);
    ASSERT_EQ(browser->consoleLines().size(), 1u);
    EXPECT_EQ(browser->consoleLines()[0], "done 42 text number");
    EXPECT_TRUE(browser->offThreadCalls().empty());
}

TEST_F(NpapiInProcess, SynchronousPageCallsFromAThreadRunOnTheMainThread) {
    exposePlugin(startPage());
    run("plugin.consoleFromThread();");
    ASSERT_TRUE(browser->runUntil([&] { return !browser->consoleLines().empty(); }, 10s));
    EXPECT_EQ(browser->consoleLines()[0], "from a thread");
    EXPECT_TRUE(browser->offThreadCalls().empty());
}

TEST_F(NpapiInProcess, PageObjectReleasedOnAThreadIsReleasedOnTheMainThread) {
    exposePlugin(startPage());
    run("var kept = {}; plugin.dropOnThread({});");
    const int live = browser->liveObjects();
    ASSERT_TRUE(browser->runUntil([&] { return dropperDone.load() && browser->liveObjects() < live; }, 10s));
    EXPECT_TRUE(browser->offThreadCalls().empty());
}

TEST_F(NpapiInProcess, OnloadIsCalledAfterReadyWithTheScriptingObject) {
    ASSERT_TRUE(browser->start());
    run(R"(
        var started = Date.now();
        function pluginLoaded(p) { console.log('loaded ' + p.add(20, 22) + ' after ' + (Date.now() - started)); done(); }
    )");
    const auto before = std::chrono::steady_clock::now();
    NPP npp = browser->newInstance(kMime, {{"onload", "pluginLoaded"}});
    ASSERT_NE(npp, nullptr);
    EXPECT_EQ(apisMade, 1);
    ASSERT_TRUE(browser->runUntilDone(10s));
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_GE(waited, 240ms);
    EXPECT_LT(waited, 5s);
    ASSERT_EQ(browser->consoleLines().size(), 1u);
    EXPECT_EQ(browser->consoleLines()[0].rfind("loaded 42 after ", 0), 0u);
    EXPECT_GE(browser->timersScheduled(), 1u);
}

TEST_F(NpapiInProcess, WithoutAWindowObjectTheHostRaises) {
    exposePlugin(startPage());
    browser->setWindowAvailable(false);
    run(R"(
        var caught = '';
        try { plugin.window(); } catch (e) { caught = e.message; }
        if (caught !== 'Cannot find HTML window') throw new Error('caught ' + caught);
    )");
    browser->setWindowAvailable(true);
    run("if (plugin.window() !== 'window') throw new Error('window');");
}

TEST_F(NpapiInProcess, WindowAndMouseEventsAreDispatchedAndLeftUnhandled) {
    NPP npp = startPage();
    HWND window = browser->makeWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(browser->setWindow(npp, window), NPERR_NO_ERROR);
    EXPECT_EQ(attached, 1);
    EXPECT_EQ(browser->handleEvent(npp, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(10, 20)), 0);
    EXPECT_EQ(browser->handleEvent(npp, WM_MOUSEMOVE, 0, MAKELPARAM(11, 21)), 0);
    EXPECT_EQ(browser->handleEvent(npp, WM_KEYDOWN, 'A', 0), 0);
    EXPECT_EQ(mouseDowns, 1);
    EXPECT_EQ(mouseMoves, 1);
    EXPECT_EQ(browser->setWindow(npp, nullptr), NPERR_NO_ERROR);
    EXPECT_EQ(detached, 1);
    DestroyWindow(window);
}

TEST_F(NpapiInProcess, CallsAfterTheInstanceIsGoneFailCleanly) {
    NPP npp = startPage();
    NPObject* obj = browser->scriptableObject(npp);
    ASSERT_NE(obj, nullptr);
    ASSERT_EQ(browser->destroyInstance(npp), NPERR_NO_ERROR);
    NPVariant args[2], result;
    args[0].type = args[1].type = NPVariantType_Int32;
    args[0].value.intValue = args[1].value.intValue = 1;
    // Straight through the class, as a browser that missed the invalidation would.
    EXPECT_FALSE(obj->_class->invoke(obj, browser->identifier("add"), args, 2, &result));
    EXPECT_FALSE(obj->_class->hasMethod(obj, browser->identifier("add")));
    browser->release(obj);
}

} // namespace
