#include "framework/JSAPIAuto.h"

#include "framework/MethodConverter.h"

namespace FB {

JSAPIAuto::JSAPIAuto(const std::string& description) : m_description(description) {
    registerMethod("toString", make_method(this, &JSAPIAuto::ToString));
    registerMethod("getAttribute", make_method(this, &JSAPIAuto::getAttribute));
    registerMethod("setAttribute", make_method(this, &JSAPIAuto::setAttribute));
    registerMethod("getLastException", make_method(this, &JSAPIAuto::getLastException));
    registerProperty("value", make_property(this, &JSAPIAuto::ToString));
    registerProperty("valid", PropertyFunctors([this] { return variant(isValid()); }, [](const variant&) {}));
}

JSAPIAuto::~JSAPIAuto() = default;

void JSAPIAuto::registerMethod(const std::string& name, CallMethodFunctor call) {
    std::lock_guard<std::recursive_mutex> guard(m_zoneMutex);
    if (m_methods.find(name) == m_methods.end())
        m_methodOrder.push_back(name);
    m_methods[name] = MethodFunctors(std::move(call));
}

void JSAPIAuto::registerProperty(const std::string& name, PropertyFunctors functors) {
    std::lock_guard<std::recursive_mutex> guard(m_zoneMutex);
    if (m_properties.find(name) == m_properties.end())
        m_propertyOrder.push_back(name);
    m_properties[name] = std::move(functors);
}

bool JSAPIAuto::HasMethod(const std::string& name) const {
    std::lock_guard<std::recursive_mutex> guard(m_zoneMutex);
    return isValid() && m_methods.find(name) != m_methods.end();
}

bool JSAPIAuto::HasProperty(const std::string& name) const {
    std::lock_guard<std::recursive_mutex> guard(m_zoneMutex);
    return isValid() && m_properties.find(name) != m_properties.end();
}

std::vector<std::string> JSAPIAuto::getMemberNames() const {
    std::lock_guard<std::recursive_mutex> guard(m_zoneMutex);
    std::vector<std::string> names(m_methodOrder);
    names.insert(names.end(), m_propertyOrder.begin(), m_propertyOrder.end());
    return names;
}

void JSAPIAuto::invalidate() {
    std::lock_guard<std::recursive_mutex> guard(m_zoneMutex);
    JSAPI::invalidate();
}

void JSAPIAuto::checkValid() const {
    if (!isValid())
        throw object_invalidated();
}

// Runs one script call under the object's lock. A conversion error that a
// member let escape is reported as an argument error; the text of every
// script exception is kept for getLastException.
template <class F> variant JSAPIAuto::dispatch(F&& call) {
    std::lock_guard<std::recursive_mutex> guard(m_zoneMutex);
    try {
        checkValid();
        try {
            return call();
        } catch (const bad_variant_cast& e) {
            throw invalid_arguments("Could not convert from " + e.from() + " to " + e.to());
        }
    } catch (const script_error& e) {
        m_lastException = e.what();
        throw;
    }
}

variant JSAPIAuto::Invoke(const std::string& name, const VariantList& args) {
    return dispatch([&] {
        auto it = m_methods.find(name);
        if (it == m_methods.end())
            throw invalid_member(name);
        return it->second.call(args);
    });
}

variant JSAPIAuto::GetProperty(const std::string& name) {
    return dispatch([&] {
        auto it = m_properties.find(name);
        if (it == m_properties.end())
            throw invalid_member(name);
        return it->second.get();
    });
}

void JSAPIAuto::SetProperty(const std::string& name, const variant& value) {
    dispatch([&] {
        auto it = m_properties.find(name);
        if (it == m_properties.end())
            throw invalid_member(name);
        it->second.set(value);
        return variant();
    });
}

std::string JSAPIAuto::getLastException() const {
    std::lock_guard<std::recursive_mutex> guard(m_zoneMutex);
    return m_lastException;
}

variant JSAPIAuto::getAttribute(const std::string& name) {
    auto it = m_attributes.find(name);
    return it == m_attributes.end() ? variant() : it->second;
}

void JSAPIAuto::setAttribute(const std::string& name, const variant& value) {
    m_attributes[name] = value;
}

} // namespace FB
