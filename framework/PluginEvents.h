// Events that the hosting delivers to a plug-in object, and their sources.
#pragma once

#include <memory>

namespace FB {

class PluginEvent {
public:
    virtual ~PluginEvent() = default;
};

class MouseEvent : public PluginEvent {
public:
    MouseEvent(int x, int y, int button) : m_x(x), m_y(y), m_button(button) {}
    int m_x, m_y, m_button;
};
class MouseDownEvent : public MouseEvent {
public:
    using MouseEvent::MouseEvent;
};
class MouseUpEvent : public MouseEvent {
public:
    using MouseEvent::MouseEvent;
};
class MouseMoveEvent : public MouseEvent {
public:
    MouseMoveEvent(int x, int y) : MouseEvent(x, y, 0) {}
};
// The plug-in window was attached to, or detached from, the page's element.
class AttachedEvent : public PluginEvent {};
class DetachedEvent : public PluginEvent {};

class PluginEventSource {
public:
    virtual ~PluginEventSource() = default;
};

// The window the browser gives a windowed plug-in.
class PluginWindow : public PluginEventSource {
public:
    explicit PluginWindow(void* handle = nullptr) : m_handle(handle) {}
    void* getHandle() const { return m_handle; }

private:
    void* m_handle;
};

// What receives the events; gives whether it handled one.
class PluginEventSink : public std::enable_shared_from_this<PluginEventSink> {
public:
    virtual ~PluginEventSink() = default;
    virtual bool dispatchEvent(PluginEvent* event, PluginEventSource* source) = 0;
};

} // namespace FB
