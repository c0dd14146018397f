// CorvaneTessline: the plug-in object that the hosting makes for every
// embedded object of the plug-in's MIME type.
#pragma once

#include "framework/PluginCore.h"

class CorvaneTessline : public FB::PluginCore {
public:
    static void onLibraryInitialize();
    static void onLibraryDeinitialize();

    CorvaneTessline() = default;
    ~CorvaneTessline() override;

    bool dispatchEvent(FB::PluginEvent* event, FB::PluginEventSource* source) override;
    void onReady() override {}
    void onShutdown() override {}
    // Makes the scripting object; the framework keeps it as the root.
    FB::JSAPIPtr createScriptingObject() override;
    bool isWindowlessMode() override { return false; }

    virtual bool handleMouseDown(FB::MouseDownEvent* event, FB::PluginWindow* window);
    virtual bool handleMouseUp(FB::MouseUpEvent* event, FB::PluginWindow* window);
    virtual bool handleMouseMove(FB::MouseMoveEvent* event, FB::PluginWindow* window);
    virtual bool handleWindowAttached(FB::AttachedEvent* event, FB::PluginWindow* window);
    virtual bool handleWindowDetached(FB::DetachedEvent* event, FB::PluginWindow* window);
};
