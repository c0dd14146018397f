// A small scripting object for framework tests and the demo: a few members
// of the kinds the plug-in's methods have, one of which answers on a thread
// of its own.
#pragma once

#include <string>

#include "framework/JSAPIAuto.h"
#include "framework/JSObject.h"

namespace test {

class SampleObject : public FB::JSAPIAuto {
public:
    explicit SampleObject(const FB::BrowserHostPtr& host);
    ~SampleObject() override;

    std::string getVersion() { return "1.0.1908.4"; }
    std::string echo(const std::string& text) { return text; }
    int add(int a, int b) { return a + b; }
    // Counts UTF-16 units, so the page sees how its text arrived.
    int length(const std::wstring& text) { return int(text.size()); }
    // Answers "done" with the count and the text on a worker thread, after
    // passing a console line from that thread.
    void later(unsigned count, const FB::JSObjectPtr& callback, const std::string& text);

private:
    FB::BrowserHostPtr m_host;
    FB::JSObjectPtr m_console;
};

} // namespace test
