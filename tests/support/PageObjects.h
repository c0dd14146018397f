// Objects of a page, as the in-process host gives them to the plug-in: a
// generic object with properties and methods, the console that records its
// lines, and a callback object that records every call made on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <iosfwd>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/BrowserHost.h"
#include "framework/JSObject.h"

namespace test {

// An object of the page with plain properties and methods given as
// functions. The empty method name is the object called as a function.
class PageObject : public FB::JSObject {
public:
    using Method = std::function<FB::variant(const FB::VariantList&)>;

    explicit PageObject(const FB::BrowserHostPtr& host) : FB::JSObject(host) {}

    void setProperty(const std::string& name, const FB::variant& value);
    void setMethod(const std::string& name, Method method);

protected:
    bool HasMethodOnMainThread(const std::string& name) const override;
    bool HasPropertyOnMainThread(const std::string& name) const override;
    FB::variant GetPropertyOnMainThread(const std::string& name) override;
    void SetPropertyOnMainThread(const std::string& name, const FB::variant& value) override;
    FB::variant InvokeOnMainThread(const std::string& name, const FB::VariantList& args) override;
    std::vector<std::string> getMemberNamesOnMainThread() const override;

private:
    mutable std::mutex m_lock;
    std::map<std::string, FB::variant> m_properties;
    std::map<std::string, Method> m_methods;
};

// The page's console: each call of log records its first argument as text.
class Console : public PageObject {
public:
    explicit Console(const FB::BrowserHostPtr& host);
    std::vector<std::string> lines() const;
    void clear();

private:
    mutable std::mutex m_linesLock;
    std::vector<std::string> m_lines;
};

// One call that a callback object received.
struct Call {
    std::string method;
    FB::VariantList args;
    std::thread::id thread;

    // The arguments as texts (numbers in decimal), for comparisons.
    std::vector<std::string> texts() const;
};

// A callback object that records each invoked method with its arguments, in
// order. The calls arrive on the main thread, so waiting for one pumps the
// host.
class RecordingCallback : public FB::JSObject {
public:
    explicit RecordingCallback(const FB::BrowserHostPtr& host) : FB::JSObject(host) {}

    std::vector<Call> calls() const;
    size_t count() const;

    // The next call not yet taken by next(), waiting (and pumping the host
    // of the test's thread) up to the time-out.
    std::optional<Call> next(std::chrono::milliseconds timeout = std::chrono::seconds(20));

protected:
    bool HasMethodOnMainThread(const std::string&) const override { return true; }
    bool HasPropertyOnMainThread(const std::string&) const override { return false; }
    FB::variant GetPropertyOnMainThread(const std::string&) override { return FB::variant(); }
    void SetPropertyOnMainThread(const std::string&, const FB::variant&) override {}
    FB::variant InvokeOnMainThread(const std::string& name, const FB::VariantList& args) override;
    std::vector<std::string> getMemberNamesOnMainThread() const override { return {}; }

private:
    mutable std::mutex m_lock;
    std::vector<Call> m_calls;
    size_t m_taken = 0;
};

// Events as texts, for the tests whose callbacks take any number of
// arguments. A namespace of their own, so that a test with an event of
// another shape can still name its own nextEvent() for a RecordingCallback.
namespace events {

// One event a callback received, for comparisons in tests: its method and
// its arguments as texts.
struct Event {
    std::string method;
    std::vector<std::string> args;
    bool operator==(const Event& o) const { return method == o.method && args == o.args; }
};
// Prints the method and its quoted arguments, each cut after 200 characters.
std::ostream& operator<<(std::ostream& os, const Event& e);

// The callback's next event, or "<no event>" when none comes within the
// time-out.
Event nextEvent(RecordingCallback& callback, std::chrono::milliseconds timeout = std::chrono::seconds(20));

} // namespace events

} // namespace test
