#include "tests/support/PageObjects.h"

#include "tests/support/InProcessHost.h"

#include <ostream>

namespace test {

void PageObject::setProperty(const std::string& name, const FB::variant& value) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_properties[name] = value;
}

void PageObject::setMethod(const std::string& name, Method method) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_methods[name] = std::move(method);
}

bool PageObject::HasMethodOnMainThread(const std::string& name) const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_methods.count(name) != 0;
}

bool PageObject::HasPropertyOnMainThread(const std::string& name) const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_properties.count(name) != 0;
}

FB::variant PageObject::GetPropertyOnMainThread(const std::string& name) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_properties.find(name);
    return it == m_properties.end() ? FB::variant() : it->second;
}

void PageObject::SetPropertyOnMainThread(const std::string& name, const FB::variant& value) {
    setProperty(name, value);
}

FB::variant PageObject::InvokeOnMainThread(const std::string& name, const FB::VariantList& args) {
    Method method;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_methods.find(name);
        if (it == m_methods.end())
            throw FB::invalid_member(name);
        method = it->second;
    }
    return method(args);
}

std::vector<std::string> PageObject::getMemberNamesOnMainThread() const {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<std::string> names;
    for (const auto& m : m_methods)
        names.push_back(m.first);
    for (const auto& p : m_properties)
        names.push_back(p.first);
    return names;
}

Console::Console(const FB::BrowserHostPtr& host) : PageObject(host) {
    setMethod("log", [this](const FB::VariantList& args) {
        std::lock_guard<std::mutex> guard(m_linesLock);
        m_lines.push_back(args.empty() ? std::string() : args[0].convert_cast<std::string>());
        return FB::variant();
    });
}

std::vector<std::string> Console::lines() const {
    std::lock_guard<std::mutex> guard(m_linesLock);
    return m_lines;
}

void Console::clear() {
    std::lock_guard<std::mutex> guard(m_linesLock);
    m_lines.clear();
}

std::vector<std::string> Call::texts() const {
    std::vector<std::string> out;
    for (const FB::variant& v : args) {
        try {
            out.push_back(v.convert_cast<std::string>());
        } catch (const FB::bad_variant_cast&) {
            out.push_back(std::string("<") + v.get_type_name() + ">");
        }
    }
    return out;
}

FB::variant RecordingCallback::InvokeOnMainThread(const std::string& name, const FB::VariantList& args) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_calls.push_back(Call{name, args, std::this_thread::get_id()});
    return FB::variant();
}

std::vector<Call> RecordingCallback::calls() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_calls;
}

size_t RecordingCallback::count() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_calls.size();
}

std::optional<Call> RecordingCallback::next(std::chrono::milliseconds timeout) {
    auto host = std::dynamic_pointer_cast<InProcessHost>(getHost());
    auto available = [this] {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_taken < m_calls.size();
    };
    if (host)
        host->pumpUntil(available, timeout);
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_taken >= m_calls.size())
        return std::nullopt;
    return m_calls[m_taken++];
}

namespace events {

std::ostream& operator<<(std::ostream& os, const Event& e) {
    os << e.method << "(";
    for (size_t i = 0; i < e.args.size(); ++i)
        os << (i ? ", " : "") << '"' << e.args[i].substr(0, 200) << (e.args[i].size() > 200 ? "..." : "") << '"';
    return os << ")";
}

Event nextEvent(RecordingCallback& callback, std::chrono::milliseconds timeout) {
    auto call = callback.next(timeout);
    if (!call)
        return {"<no event>", {}};
    return {call->method, call->texts()};
}

} // namespace events

} // namespace test
