#include "framework/JSObject.h"

#include "framework/BrowserHost.h"

namespace FB {

JSObject::JSObject(const BrowserHostPtr& host) : m_host(host) {}

template <class F> auto JSObject::onMainThread(F&& call) const {
    BrowserHostPtr host = m_host.lock();
    if (!host)
        throw script_error("The browser host has shut down");
    return host->CallOnMainThread(std::forward<F>(call));
}

bool JSObject::HasMethod(const std::string& name) const {
    return onMainThread([&] { return HasMethodOnMainThread(name); });
}

bool JSObject::HasProperty(const std::string& name) const {
    return onMainThread([&] { return HasPropertyOnMainThread(name); });
}

variant JSObject::GetProperty(const std::string& name) {
    return onMainThread([&] { return GetPropertyOnMainThread(name); });
}

void JSObject::SetProperty(const std::string& name, const variant& value) {
    onMainThread([&] { SetPropertyOnMainThread(name, value); });
}

variant JSObject::Invoke(const std::string& name, const VariantList& args) {
    return onMainThread([&] { return InvokeOnMainThread(name, args); });
}

std::vector<std::string> JSObject::getMemberNames() const {
    return onMainThread([&] { return getMemberNamesOnMainThread(); });
}

JSObjectPtr DOM::Window::getConsole() const {
    if (!m_obj || !m_obj->HasProperty("console"))
        return JSObjectPtr();
    return m_obj->GetProperty("console").convert_cast<JSObjectPtr>();
}

void JSObject::InvokeAsync(std::string name, VariantList args) {
    BrowserHostPtr host = m_host.lock();
    if (!host)
        return;
    // Target, name and arguments travel in the queued call itself.
    host->ScheduleOnMainThread(
        [self = std::static_pointer_cast<JSObject>(shared_from_this()), name = std::move(name),
         args = std::move(args)] { self->InvokeOnMainThread(name, args); });
}

} // namespace FB
