// FB::JSObject: an object of the page (a callback object, a function, the
// window or its console) as the plug-in holds it.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/JSAPI.h"

namespace FB {

// The page's objects live on the browser's main thread. Calls made there run
// at once; calls made on another thread are carried to the main thread, the
// caller waiting. Hosts derive from this and give the *OnMainThread
// operations, which are only ever called on the main thread.
class JSObject : public JSAPI {
public:
    explicit JSObject(const BrowserHostPtr& host);

    // Empty once the host is gone.
    BrowserHostPtr getHost() const { return m_host.lock(); }

    bool HasMethod(const std::string& name) const final;
    bool HasProperty(const std::string& name) const final;
    variant GetProperty(const std::string& name) final;
    void SetProperty(const std::string& name, const variant& value) final;
    variant Invoke(const std::string& name, const VariantList& args) final;
    std::vector<std::string> getMemberNames() const final;

    // Queues the call to the main thread after every call queued before it
    // and returns at once; the object stays alive until the call is made.
    // A call that cannot be made, or that fails in the page, is dropped.
    // The name and the arguments are moved into the queued call, which holds
    // them itself: pass the list as a temporary or std::move it.
    void InvokeAsync(std::string name, VariantList args);

protected:
    virtual bool HasMethodOnMainThread(const std::string& name) const = 0;
    virtual bool HasPropertyOnMainThread(const std::string& name) const = 0;
    virtual variant GetPropertyOnMainThread(const std::string& name) = 0;
    virtual void SetPropertyOnMainThread(const std::string& name, const variant& value) = 0;
    virtual variant InvokeOnMainThread(const std::string& name, const VariantList& args) = 0;
    virtual std::vector<std::string> getMemberNamesOnMainThread() const = 0;

private:
    template <class F> auto onMainThread(F&& call) const;

    std::weak_ptr<BrowserHost> m_host;
};

// Queues the call on a callback object that the page may have left out:
// nothing is sent to an empty one.
inline void invokeAsync(const JSObjectPtr& obj, std::string name, VariantList args) {
    if (obj)
        obj->InvokeAsync(std::move(name), std::move(args));
}

} // namespace FB
