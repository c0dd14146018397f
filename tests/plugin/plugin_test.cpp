// The plug-in object, the factory and the plug-in's identity.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/CorvaneTesslineAPI.h"
#include "plugin/CorvaneTessline.h"
#include "plugin/PluginFactory.h"
#include "tests/support/InProcessHost.h"

namespace {

TEST(PluginFactory, IsOneForTheProcessAndMakesAPluginForAnyMimeType) {
    FB::FactoryBasePtr factory = factoryInstance();
    ASSERT_TRUE(factory);
    EXPECT_EQ(factoryInstance(), factory);
    for (const char* mime : {"application/x-corvanetessline", "", "text/html"}) {
        FB::PluginCorePtr plugin = factory->makePlugin(mime);
        ASSERT_TRUE(plugin) << mime;
        EXPECT_TRUE(std::dynamic_pointer_cast<CorvaneTessline>(plugin)) << mime;
        EXPECT_FALSE(plugin->isWindowlessMode());
    }
}

TEST(PluginFactory, LibraryStepsRunOnceEachAndTouchNoPlugin) {
    FB::FactoryBasePtr factory = factoryInstance();
    const int inits = libraryInitializeCount(), deinits = libraryDeinitializeCount();
    const int plugins = FB::PluginCore::getActivePluginCount();
    factory->libraryInitialize();
    EXPECT_EQ(libraryInitializeCount(), inits + 1);
    EXPECT_EQ(libraryDeinitializeCount(), deinits);
    factory->libraryDeinitialize();
    EXPECT_EQ(libraryInitializeCount(), inits + 1);
    EXPECT_EQ(libraryDeinitializeCount(), deinits + 1);
    EXPECT_EQ(FB::PluginCore::getActivePluginCount(), plugins);
    EXPECT_EQ(factoryInstance(), factory);
}

TEST(PluginIdentity, NameDescriptionAndGui) {
    struct Case {
        const char* mime;
        const char* description;
    };
    for (const Case& c : {Case{"application/x-corvanetessline", "Corvane Tessline 1.0.1908.4"},
                          Case{"", "Unknown Description"}, Case{"application/x-other", "Unknown Description"},
                          Case{"application/x-other", "Unknown Description"},
                          Case{"APPLICATION/X-CORVANETESSLINE", "Unknown Description"}}) {
        EXPECT_EQ(pluginDescriptionForMimeType(c.mime), c.description) << c.mime;
        EXPECT_EQ(pluginNameForMimeType(c.mime), "Corvane Tessline") << c.mime;
    }
    EXPECT_TRUE(guiEnabled());
}

TEST(PluginObject, MakesTheScriptingObjectOnceWhenAskedAndCountsItself) {
    auto host = test::InProcessHost::create();
    const int before = FB::PluginCore::getActivePluginCount();
    std::weak_ptr<FB::JSAPI> watch;
    {
        FB::PluginCorePtr plugin = factoryInstance()->makePlugin("application/x-corvanetessline");
        EXPECT_EQ(FB::PluginCore::getActivePluginCount(), before + 1);
        plugin->SetHost(host);
        FB::JSAPIPtr root = plugin->getRootJSAPI();
        ASSERT_TRUE(std::dynamic_pointer_cast<CorvaneTesslineAPI>(root));
        EXPECT_EQ(plugin->getRootJSAPI(), root);
        watch = root;
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(FB::PluginCore::getActivePluginCount(), before);
    EXPECT_TRUE(host->isShutDown());
}

TEST(PluginObject, MakesNoScriptingObjectWhenNoneWasAskedFor) {
    auto host = test::InProcessHost::create();
    FB::PluginCorePtr plugin = factoryInstance()->makePlugin("application/x-corvanetessline");
    plugin->SetHost(host);
    plugin->setParams({{"width", "10"}});
    plugin->setReady();
    EXPECT_FALSE(plugin->hasRootJSAPI());
    plugin.reset();
    EXPECT_TRUE(host->isShutDown());
}

// Records which handler each event reached. The handler answers what the
// plug-in object's own handler answers, or true when told to, so that the
// test sees both the routing and that the routing hands the answer on.
class RoutingProbe : public CorvaneTessline {
public:
    struct Reached {
        std::string handler;
        FB::PluginEvent* event;
        FB::PluginWindow* window;
    };
    bool claim = false;
    std::vector<Reached> reached;

    bool handleMouseDown(FB::MouseDownEvent* e, FB::PluginWindow* w) override {
        return note("handleMouseDown", e, w, CorvaneTessline::handleMouseDown(e, w));
    }
    bool handleMouseUp(FB::MouseUpEvent* e, FB::PluginWindow* w) override {
        return note("handleMouseUp", e, w, CorvaneTessline::handleMouseUp(e, w));
    }
    bool handleMouseMove(FB::MouseMoveEvent* e, FB::PluginWindow* w) override {
        return note("handleMouseMove", e, w, CorvaneTessline::handleMouseMove(e, w));
    }
    bool handleWindowAttached(FB::AttachedEvent* e, FB::PluginWindow* w) override {
        return note("handleWindowAttached", e, w, CorvaneTessline::handleWindowAttached(e, w));
    }
    bool handleWindowDetached(FB::DetachedEvent* e, FB::PluginWindow* w) override {
        return note("handleWindowDetached", e, w, CorvaneTessline::handleWindowDetached(e, w));
    }

private:
    bool note(const char* handler, FB::PluginEvent* e, FB::PluginWindow* w, bool own) {
        EXPECT_FALSE(own) << handler << " handled its event";
        reached.push_back({handler, e, w});
        return claim || own;
    }
};

TEST(PluginObject, RoutesEachWindowEventToItsHandlerAndLeavesItUnhandled) {
    FB::PluginWindow window;
    FB::PluginEventSource otherSource;
    FB::MouseDownEvent down(1, 2, 0);
    FB::MouseUpEvent up(1, 2, 0);
    FB::MouseMoveEvent move(3, 4);
    FB::AttachedEvent attached;
    FB::DetachedEvent detached;
    FB::PluginEvent other;
    const std::vector<std::pair<FB::PluginEvent*, const char*>> routes = {
        {&down, "handleMouseDown"},           {&up, "handleMouseUp"},
        {&move, "handleMouseMove"},           {&attached, "handleWindowAttached"},
        {&detached, "handleWindowDetached"}, {&other, nullptr}};
    for (bool claim : {false, true}) {
        auto probe = std::make_shared<RoutingProbe>();
        probe->claim = claim;
        for (const auto& [event, handler] : routes) {
            probe->reached.clear();
            // From the plug-in window: the event's own handler, and its answer.
            EXPECT_EQ(probe->dispatchEvent(event, &window), claim && handler) << handler;
            if (handler) {
                ASSERT_EQ(probe->reached.size(), 1u) << handler;
                EXPECT_EQ(probe->reached[0].handler, handler);
                EXPECT_EQ(probe->reached[0].event, event);
                EXPECT_EQ(probe->reached[0].window, &window);
            } else {
                EXPECT_TRUE(probe->reached.empty()) << probe->reached[0].handler;
            }
            // From any other source: no handler.
            probe->reached.clear();
            EXPECT_FALSE(probe->dispatchEvent(event, &otherSource));
            EXPECT_TRUE(probe->reached.empty()) << (handler ? handler : "other event");
        }
    }
    // The plug-in object that the factory makes handles none of them.
    auto plugin = factoryInstance()->makePlugin("");
    for (const auto& route : routes) {
        EXPECT_FALSE(plugin->dispatchEvent(route.first, &window));
        EXPECT_FALSE(plugin->dispatchEvent(route.first, &otherSource));
    }
}

TEST(PluginObject, CallsTheOnloadFunctionWithTheScriptingObject) {
    auto host = test::InProcessHost::create();
    std::vector<FB::variant> received;
    auto onload = host->makeObject();
    onload->setMethod("", [&](const FB::VariantList& args) {
        received = args;
        return FB::variant();
    });
    host->window()->setProperty("pluginLoaded", FB::variant(onload));
    FB::PluginCorePtr plugin = factoryInstance()->makePlugin("application/x-corvanetessline");
    plugin->SetHost(host);
    plugin->setParams({{"onload", "pluginLoaded"}});
    const auto start = std::chrono::steady_clock::now();
    plugin->setReady();
    ASSERT_TRUE(host->pumpUntil([&] { return !received.empty(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(240));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].convert_cast<FB::JSAPIPtr>(), plugin->getRootJSAPI());
}

} // namespace
