#include "tests/support/SampleObject.h"

#include <thread>

#include "framework/BrowserHost.h"
#include "framework/MethodConverter.h"

namespace test {

SampleObject::SampleObject(const FB::BrowserHostPtr& host) : m_host(host) {
    registerProperty("version", FB::make_property(this, &SampleObject::getVersion));
    registerMethod("echo", FB::make_method(this, &SampleObject::echo));
    registerMethod("add", FB::make_method(this, &SampleObject::add));
    registerMethod("length", FB::make_method(this, &SampleObject::length));
    registerMethod("later", FB::make_method(this, &SampleObject::later));
    if (FB::DOM::WindowPtr window = host->getDOMWindow())
        m_console = window->getConsole();
}

SampleObject::~SampleObject() = default;

void SampleObject::later(unsigned count, const FB::JSObjectPtr& callback, const std::string& text) {
    FB::JSObjectPtr console = m_console;
    std::thread([count, callback, text, console] {
        try {
            if (console)
                console->Invoke("log", {"later: " + text});
        } catch (...) {
            // a line the page cannot take is dropped
        }
        FB::invokeAsync(callback, "done", {count, text});
    }).detach();
}

} // namespace test
