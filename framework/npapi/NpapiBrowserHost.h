// The browser host of one NPAPI plug-in instance, the page's objects as the
// plug-in holds them, and the NPObject through which the browser reaches a
// scripting object of the plug-in.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "framework/BrowserHost.h"
#include "framework/JSObject.h"
#include "framework/npapi/NpapiTypes.h"

namespace FB {
namespace Npapi {

class NpapiBrowserHost;
using NpapiBrowserHostPtr = std::shared_ptr<NpapiBrowserHost>;

class NpapiBrowserHost : public BrowserHost {
public:
    // Made on the browser's main thread, in NPP_New. The browser's table is
    // copied: the host never reads the module's.
    static NpapiBrowserHostPtr create(const NPNetscapeFuncs& funcs, NPP npp);
    ~NpapiBrowserHost() override;

    // The page's window through NPNVWindowNPObject; script_error "Cannot
    // find HTML window" when the browser gives none.
    DOM::WindowPtr getDOMWindow() override;

    // Through NPN_ScheduleTimer when the browser has it.
    bool ScheduleOnMainThreadAfter(std::chrono::milliseconds delay, std::function<void()> call) override;

    // The instance is gone (the end of NPP_Destroy): no browser function is
    // called through this host any more. Main thread.
    void detach();
    bool isAttached() const;
    NPP getNPP() const { return m_npp; }
    const NPNetscapeFuncs& funcs() const { return m_funcs; }

    // --- For the bridge; main thread only ---
    NPIdentifier getIdentifier(const std::string& name) const;
    std::string identifierName(NPIdentifier id) const;
    void* memAlloc(uint32_t size) const;
    void memFree(void* p) const;
    void retainObject(NPObject* obj) const;
    void releaseObject(NPObject* obj) const;
    void releaseVariant(NPVariant& value) const;
    void setException(NPObject* obj, const std::string& text) const;

    // A browser value as a script value; the value stays the caller's.
    variant toVariant(const NPVariant& value);
    // A script value for the browser: strings in memory of NPN_MemAlloc,
    // objects retained. The browser (or releaseVariant) owns the result.
    void toNPVariant(const variant& value, NPVariant& out);
    // The NPObject of a scripting object of the plug-in, retained once for
    // the caller; null when the instance is gone.
    NPObject* getScriptableObject(const JSAPIPtr& api);
    // Called when the browser deallocates the NPObject of api.
    void forgetScriptableObject(const JSAPI* api, NPObject* obj);

protected:
    NpapiBrowserHost(const NPNetscapeFuncs& funcs, NPP npp);
    bool _scheduleAsyncCall(void (*fn)(void*), void* data) override;

private:
    static void timerFired(NPP npp, uint32_t timerID);

    NPNetscapeFuncs m_funcs;
    const NPP m_npp;

    // Guards m_attached against the threads that post to the browser.
    mutable std::mutex m_attachLock;
    bool m_attached = true;

    // Main thread only.
    std::map<const JSAPI*, NPObject*> m_scriptableObjects;
    std::map<uint32_t, std::function<void()>> m_timers;
};

// An object of the page, held by the plug-in as an FB::JSObject.
class NpapiPageObject : public JSObject {
public:
    // Takes a reference of its own to obj.
    NpapiPageObject(const NpapiBrowserHostPtr& host, NPObject* obj);
    // The reference goes on the main thread: released there at once, carried
    // there from another thread, or dropped once the host is shut down.
    ~NpapiPageObject() override;

    NPObject* getNPObject() const { return m_obj; }

protected:
    bool HasMethodOnMainThread(const std::string& name) const override;
    bool HasPropertyOnMainThread(const std::string& name) const override;
    variant GetPropertyOnMainThread(const std::string& name) override;
    void SetPropertyOnMainThread(const std::string& name, const variant& value) override;
    variant InvokeOnMainThread(const std::string& name, const VariantList& args) override;
    std::vector<std::string> getMemberNamesOnMainThread() const override;

private:
    NpapiBrowserHostPtr attachedHost() const;

    std::weak_ptr<NpapiBrowserHost> m_npHost;
    NPObject* m_obj;
};

} // namespace Npapi
} // namespace FB
