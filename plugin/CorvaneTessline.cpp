#include "plugin/CorvaneTessline.h"

#include "api/CorvaneTesslineAPI.h"

void CorvaneTessline::onLibraryInitialize() {}
void CorvaneTessline::onLibraryDeinitialize() {}

CorvaneTessline::~CorvaneTessline() {
    // The root scripting object and what the host retains go first; the
    // base then shuts the host down and counts the object out.
    releaseRootJSAPI();
}

bool CorvaneTessline::dispatchEvent(FB::PluginEvent* event, FB::PluginEventSource* source) {
    auto* window = dynamic_cast<FB::PluginWindow*>(source);
    if (!window)
        return false;
    if (auto* e = dynamic_cast<FB::MouseDownEvent*>(event))
        return handleMouseDown(e, window);
    if (auto* e = dynamic_cast<FB::MouseUpEvent*>(event))
        return handleMouseUp(e, window);
    if (auto* e = dynamic_cast<FB::MouseMoveEvent*>(event))
        return handleMouseMove(e, window);
    if (auto* e = dynamic_cast<FB::AttachedEvent*>(event))
        return handleWindowAttached(e, window);
    if (auto* e = dynamic_cast<FB::DetachedEvent*>(event))
        return handleWindowDetached(e, window);
    return false;
}

FB::JSAPIPtr CorvaneTessline::createScriptingObject() {
    auto self = std::static_pointer_cast<CorvaneTessline>(shared_from_this());
    return std::make_shared<CorvaneTesslineAPI>(self, m_host);
}

// Every window event is left to the hosting's own handling.
bool CorvaneTessline::handleMouseDown(FB::MouseDownEvent*, FB::PluginWindow*) { return false; }
bool CorvaneTessline::handleMouseUp(FB::MouseUpEvent*, FB::PluginWindow*) { return false; }
bool CorvaneTessline::handleMouseMove(FB::MouseMoveEvent*, FB::PluginWindow*) { return false; }
bool CorvaneTessline::handleWindowAttached(FB::AttachedEvent*, FB::PluginWindow*) { return false; }
bool CorvaneTessline::handleWindowDetached(FB::DetachedEvent*, FB::PluginWindow*) { return false; }
