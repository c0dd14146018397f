// FB::JSAPIAuto: a scripting object of the plug-in, whose methods and
// properties are registered by name and dispatched under the object's lock.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/JSAPI.h"

namespace FB {

using CallMethodFunctor = std::function<variant(const VariantList&)>;
using GetPropFunctor = std::function<variant()>;
using SetPropFunctor = std::function<void(const variant&)>;

struct MethodFunctors {
    MethodFunctors() = default;
    explicit MethodFunctors(CallMethodFunctor c) : call(std::move(c)) {}
    CallMethodFunctor call;
};

struct PropertyFunctors {
    PropertyFunctors() = default;
    PropertyFunctors(GetPropFunctor g, SetPropFunctor s) : get(std::move(g)), set(std::move(s)) {}
    GetPropFunctor get;
    SetPropFunctor set;
};

class JSAPIAuto : public JSAPI {
public:
    explicit JSAPIAuto(const std::string& description = "<JSAPI-Auto Javascript Object>");
    ~JSAPIAuto() override;

    // Names are exact and case-sensitive; a later registration of a name
    // replaces the earlier one.
    void registerMethod(const std::string& name, CallMethodFunctor call);
    void registerProperty(const std::string& name, PropertyFunctors functors);

    bool HasMethod(const std::string& name) const override;
    bool HasProperty(const std::string& name) const override;
    variant GetProperty(const std::string& name) override;
    void SetProperty(const std::string& name, const variant& value) override;
    variant Invoke(const std::string& name, const VariantList& args) override;
    // Methods first, then properties, each in the order of registration.
    std::vector<std::string> getMemberNames() const override;
    void invalidate() override;

    virtual std::string ToString() const { return m_description; }

    // The text of the last script exception that a call of this object
    // raised; empty when there was none.
    std::string getLastException() const;

protected:
    variant getAttribute(const std::string& name);
    void setAttribute(const std::string& name, const variant& value);

    std::string m_description;

private:
    template <class F> variant dispatch(F&& call);
    void checkValid() const;

    mutable std::recursive_mutex m_zoneMutex;
    std::unordered_map<std::string, MethodFunctors> m_methods;
    std::vector<std::string> m_methodOrder;
    std::unordered_map<std::string, PropertyFunctors> m_properties;
    std::vector<std::string> m_propertyOrder;
    std::map<std::string, variant> m_attributes;
    std::string m_lastException;
};

} // namespace FB
