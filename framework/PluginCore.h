// FB::PluginCore: the plug-in object that the hosting makes for every
// embedded object, and FB::FactoryBase, which makes them.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "framework/BrowserHost.h"
#include "framework/JSAPI.h"
#include "framework/PluginEvents.h"
#include "framework/variant.h"

namespace FB {

using VariantMap = std::map<std::string, variant>;

class PluginCore : public PluginEventSink {
public:
    // Counts the live plug-in objects.
    PluginCore();
    ~PluginCore() override;

    static int getActivePluginCount();
    static void setPlatform(const std::string& os, const std::string& browser);
    static std::string getPlatformOS();
    static std::string getPlatformBrowser();

    virtual void SetHost(const BrowserHostPtr& host) { m_host = host; }
    virtual PluginWindow* GetWindow() const { return m_window; }
    virtual void setScriptingOnly(bool only) { m_scriptingOnly = only; }
    virtual bool isScriptingOnly() const { return m_scriptingOnly; }
    virtual void SetWindow(PluginWindow* window) { m_window = window; }
    virtual void ClearWindow() { m_window = nullptr; }
    // The hosting calls it once the object has its host and parameters:
    // an "onload" parameter (a function, or the name of one of the
    // window's) is called 250 ms later with the root scripting object as
    // its only argument; then onReady runs.
    virtual void setReady();
    virtual void onReady() {}
    virtual void onShutdown() {}
    virtual JSAPIPtr createScriptingObject() = 0;
    // Made by createScriptingObject the first time, the same one after.
    virtual JSAPIPtr getRootJSAPI();
    virtual bool isWindowlessMode() { return false; }
    virtual void setFSPath(const std::string& path) { m_filesystemPath = path; }
    virtual void setParams(const VariantMap& params) { m_params = params; }
    virtual std::optional<std::string> getParam(const std::string& name);
    virtual variant getParamVariant(const std::string& name);
    virtual void refreshParams() {}
    virtual BrowserHostPtr getHost() const { return m_host; }

    // Whether the root scripting object was made.
    bool hasRootJSAPI() const { return m_api != nullptr; }

protected:
    // The plug-in object's destructor calls it first: the root scripting
    // object and the objects that the host retains go.
    void releaseRootJSAPI();

    BrowserHostPtr m_host;
    PluginWindow* m_window = nullptr;
    bool m_scriptingOnly = false;
    VariantMap m_params;
    JSAPIPtr m_api;
    std::string m_filesystemPath;
};

using PluginCorePtr = std::shared_ptr<PluginCore>;

class FactoryBase : public std::enable_shared_from_this<FactoryBase> {
public:
    virtual ~FactoryBase() = default;
    virtual PluginCorePtr makePlugin(const std::string& mimetype) = 0;
    virtual void libraryInitialize() {}
    virtual void libraryDeinitialize() {}
};

using FactoryBasePtr = std::shared_ptr<FactoryBase>;

} // namespace FB

// Given by the plug-in: the process's one factory, and its identity.
FB::FactoryBasePtr factoryInstance();
std::string pluginNameForMimeType(const std::string& mimetype);
std::string pluginDescriptionForMimeType(const std::string& mimetype);
bool guiEnabled();
