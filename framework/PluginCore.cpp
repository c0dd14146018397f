#include "framework/PluginCore.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "framework/JSObject.h"

namespace FB {

namespace {
std::atomic<int> activePlugins{0};
std::mutex platformLock;
std::string platformOS, platformBrowser;
} // namespace

PluginCore::PluginCore() {
    ++activePlugins;
}

PluginCore::~PluginCore() {
    releaseRootJSAPI();
    if (m_host)
        m_host->shutdown();
    --activePlugins;
}

int PluginCore::getActivePluginCount() {
    return activePlugins.load();
}

void PluginCore::setPlatform(const std::string& os, const std::string& browser) {
    std::lock_guard<std::mutex> guard(platformLock);
    platformOS = os;
    platformBrowser = browser;
}

std::string PluginCore::getPlatformOS() {
    std::lock_guard<std::mutex> guard(platformLock);
    return platformOS;
}

std::string PluginCore::getPlatformBrowser() {
    std::lock_guard<std::mutex> guard(platformLock);
    return platformBrowser;
}

void PluginCore::releaseRootJSAPI() {
    m_api.reset();
    if (m_host)
        m_host->freeRetainedObjects();
}

JSAPIPtr PluginCore::getRootJSAPI() {
    if (!m_api)
        m_api = createScriptingObject();
    return m_api;
}

std::optional<std::string> PluginCore::getParam(const std::string& name) {
    auto it = m_params.find(name);
    if (it == m_params.end())
        return std::nullopt;
    try {
        return it->second.convert_cast<std::string>();
    } catch (const bad_variant_cast&) {
        return std::nullopt;
    }
}

variant PluginCore::getParamVariant(const std::string& name) {
    auto it = m_params.find(name);
    return it == m_params.end() ? variant() : it->second;
}

void PluginCore::setReady() {
    auto onload = m_params.find("onload");
    if (onload != m_params.end() && m_host) {
        JSObjectPtr function;
        if (onload->second.is_of_type<JSObjectPtr>()) {
            function = onload->second.cast<JSObjectPtr>();
        } else if (auto name = getParam("onload")) {
            // A name: the window's function of that name.
            if (DOM::WindowPtr window = m_host->getDOMWindow()) {
                if (window->getJSObject() && window->getJSObject()->HasProperty(*name)) {
                    try {
                        function = window->getJSObject()->GetProperty(*name).convert_cast<JSObjectPtr>();
                    } catch (const bad_variant_cast&) {
                    }
                }
            }
        }
        if (function) {
            JSAPIPtr root = getRootJSAPI();
            std::weak_ptr<JSAPI> weakRoot = root;
            m_host->ScheduleOnMainThreadAfter(std::chrono::milliseconds(250), [function, weakRoot] {
                if (JSAPIPtr api = weakRoot.lock())
                    function->InvokeAsync("", VariantList{variant(api)});
            });
        }
    }
    onReady();
}

} // namespace FB
