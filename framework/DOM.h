// FB::DOM: the page's objects that the plug-in looks at.
#pragma once

#include <memory>
#include <string>

#include "framework/variant.h"

namespace FB {
namespace DOM {

// The page's window, seen through its script object.
class Window {
public:
    explicit Window(JSObjectPtr obj) : m_obj(std::move(obj)) {}
    virtual ~Window() = default;

    const JSObjectPtr& getJSObject() const { return m_obj; }

    // The page's console object, or empty when the window has none.
    JSObjectPtr getConsole() const;

private:
    JSObjectPtr m_obj;
};

using WindowPtr = std::shared_ptr<Window>;

} // namespace DOM
} // namespace FB
