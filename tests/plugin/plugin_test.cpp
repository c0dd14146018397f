// The plug-in object, the factory and the plug-in's identity.
#include <gtest/gtest.h>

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
    EXPECT_NO_THROW(factory->libraryInitialize());
    EXPECT_NO_THROW(factory->libraryDeinitialize());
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

TEST(PluginObject, LeavesEveryWindowEventUnhandled) {
    auto plugin = factoryInstance()->makePlugin("");
    FB::PluginWindow window;
    FB::PluginEventSource otherSource;
    FB::MouseDownEvent down(1, 2, 0);
    FB::MouseUpEvent up(1, 2, 0);
    FB::MouseMoveEvent move(3, 4);
    FB::AttachedEvent attached;
    FB::DetachedEvent detached;
    FB::PluginEvent other;
    for (FB::PluginEvent* event : std::initializer_list<FB::PluginEvent*>{&down, &up, &move, &attached, &detached, &other}) {
        EXPECT_FALSE(plugin->dispatchEvent(event, &window));
        EXPECT_FALSE(plugin->dispatchEvent(event, &otherSource));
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
