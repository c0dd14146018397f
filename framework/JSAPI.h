// FB::JSAPI: anything that a script can call by member name, whether a
// scripting object of the plug-in or an object of the page.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "framework/variant.h"

namespace FB {

class JSAPI : public std::enable_shared_from_this<JSAPI> {
public:
    JSAPI() = default;
    JSAPI(const JSAPI&) = delete;
    JSAPI& operator=(const JSAPI&) = delete;
    virtual ~JSAPI() = default;

    virtual bool HasMethod(const std::string& name) const = 0;
    virtual bool HasProperty(const std::string& name) const = 0;
    virtual variant GetProperty(const std::string& name) = 0;
    virtual void SetProperty(const std::string& name, const variant& value) = 0;
    // An empty name calls the object itself as a function.
    virtual variant Invoke(const std::string& name, const VariantList& args) = 0;
    virtual std::vector<std::string> getMemberNames() const = 0;

    // After this every call raises object_invalidated.
    virtual void invalidate() { m_valid = false; }
    bool isValid() const { return m_valid; }

private:
    std::atomic<bool> m_valid{true};
};

} // namespace FB
