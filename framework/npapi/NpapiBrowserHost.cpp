#include "framework/npapi/NpapiBrowserHost.h"

#include <cstring>
#include <limits>
#include <vector>

#include "framework/DOM.h"
#include "framework/script_error.h"

namespace FB {
namespace Npapi {

namespace {

// The hosts by instance, for the browser's timer calls, which give only the
// instance. Main thread only.
std::map<NPP, std::weak_ptr<NpapiBrowserHost>>& hostsByInstance() {
    static std::map<NPP, std::weak_ptr<NpapiBrowserHost>> hosts;
    return hosts;
}

// The NPObject that the browser holds for a scripting object of the plug-in.
// It keeps the scripting object only weakly: the host retains it for as long
// as the plug-in object lives, and after that every call fails.
struct ScriptableObject : NPObject {
    std::weak_ptr<JSAPI> api;
    const JSAPI* key = nullptr;
    std::weak_ptr<NpapiBrowserHost> host;

    static NPClass npClass;

    NpapiBrowserHostPtr liveHost() const {
        NpapiBrowserHostPtr h = host.lock();
        if (!h || !h->isAttached())
            return NpapiBrowserHostPtr();
        return h;
    }

    static ScriptableObject* self(NPObject* obj) { return static_cast<ScriptableObject*>(obj); }

    static NPObject* allocate(NPP, NPClass*) { return new ScriptableObject; }

    static void deallocate(NPObject* obj) {
        ScriptableObject* so = self(obj);
        if (NpapiBrowserHostPtr h = so->host.lock())
            h->forgetScriptableObject(so->key, obj);
        delete so;
    }

    static void invalidate(NPObject* obj) { self(obj)->api.reset(); }

    // Runs one call of the browser on the scripting object: a script error
    // becomes the exception of the call, any other error fails it quietly.
    template <class F> static bool call(NPObject* obj, F&& body) {
        ScriptableObject* so = self(obj);
        NpapiBrowserHostPtr h = so->liveHost();
        JSAPIPtr api = so->api.lock();
        if (!h || !api)
            return false;
        try {
            return body(*h, *api);
        } catch (const script_error& e) {
            h->setException(obj, e.what());
            return false;
        } catch (...) {
            return false;
        }
    }

    static bool hasMethod(NPObject* obj, NPIdentifier name) {
        return call(obj, [&](NpapiBrowserHost& h, JSAPI& api) { return api.HasMethod(h.identifierName(name)); });
    }

    static VariantList arguments(NpapiBrowserHost& h, const NPVariant* args, uint32_t argCount) {
        VariantList list;
        list.reserve(argCount);
        for (uint32_t i = 0; i < argCount; ++i)
            list.push_back(h.toVariant(args[i]));
        return list;
    }

    static bool invoke(NPObject* obj, NPIdentifier name, const NPVariant* args, uint32_t argCount,
                       NPVariant* result) {
        return call(obj, [&](NpapiBrowserHost& h, JSAPI& api) {
            variant value = api.Invoke(h.identifierName(name), arguments(h, args, argCount));
            if (result)
                h.toNPVariant(value, *result);
            return true;
        });
    }

    static bool invokeDefault(NPObject* obj, const NPVariant* args, uint32_t argCount, NPVariant* result) {
        return call(obj, [&](NpapiBrowserHost& h, JSAPI& api) {
            variant value = api.Invoke("", arguments(h, args, argCount));
            if (result)
                h.toNPVariant(value, *result);
            return true;
        });
    }

    static bool hasProperty(NPObject* obj, NPIdentifier name) {
        return call(obj, [&](NpapiBrowserHost& h, JSAPI& api) { return api.HasProperty(h.identifierName(name)); });
    }

    static bool getProperty(NPObject* obj, NPIdentifier name, NPVariant* result) {
        return call(obj, [&](NpapiBrowserHost& h, JSAPI& api) {
            variant value = api.GetProperty(h.identifierName(name));
            if (result)
                h.toNPVariant(value, *result);
            return true;
        });
    }

    static bool setProperty(NPObject* obj, NPIdentifier name, const NPVariant* value) {
        return call(obj, [&](NpapiBrowserHost& h, JSAPI& api) {
            api.SetProperty(h.identifierName(name), value ? h.toVariant(*value) : variant());
            return true;
        });
    }

    static bool removeProperty(NPObject*, NPIdentifier) { return false; }

    static bool enumerate(NPObject* obj, NPIdentifier** value, uint32_t* count) {
        return call(obj, [&](NpapiBrowserHost& h, JSAPI& api) {
            if (!value || !count)
                return false;
            const std::vector<std::string> names = api.getMemberNames();
            *count = 0;
            *value = nullptr;
            if (names.empty())
                return true;
            auto* ids = static_cast<NPIdentifier*>(h.memAlloc(uint32_t(names.size() * sizeof(NPIdentifier))));
            if (!ids)
                return false;
            for (size_t i = 0; i < names.size(); ++i)
                ids[i] = h.getIdentifier(names[i]);
            *value = ids;
            *count = uint32_t(names.size());
            return true;
        });
    }

    static bool construct(NPObject*, const NPVariant*, uint32_t, NPVariant*) { return false; }
};

NPClass ScriptableObject::npClass = {
    NP_CLASS_STRUCT_VERSION,          &ScriptableObject::allocate,    &ScriptableObject::deallocate,
    &ScriptableObject::invalidate,    &ScriptableObject::hasMethod,   &ScriptableObject::invoke,
    &ScriptableObject::invokeDefault, &ScriptableObject::hasProperty, &ScriptableObject::getProperty,
    &ScriptableObject::setProperty,   &ScriptableObject::removeProperty, &ScriptableObject::enumerate,
    &ScriptableObject::construct,
};

void setVoid(NPVariant& v) {
    v.type = NPVariantType_Void;
    v.value.objectValue = nullptr;
}

} // namespace

// --- NpapiBrowserHost ---

NpapiBrowserHost::NpapiBrowserHost(const NPNetscapeFuncs& funcs, NPP npp) : m_funcs(funcs), m_npp(npp) {}

NpapiBrowserHostPtr NpapiBrowserHost::create(const NPNetscapeFuncs& funcs, NPP npp) {
    NpapiBrowserHostPtr host(new NpapiBrowserHost(funcs, npp));
    hostsByInstance()[npp] = host;
    return host;
}

NpapiBrowserHost::~NpapiBrowserHost() {
    // Normally detached by NPP_Destroy already; the map is main-thread
    // state, so it is only touched here on that thread.
    if (isMainThread()) {
        auto& hosts = hostsByInstance();
        auto it = hosts.find(m_npp);
        if (it != hosts.end() && it->second.expired())
            hosts.erase(it);
    }
}

void NpapiBrowserHost::detach() {
    shutdown();
    {
        std::lock_guard<std::mutex> guard(m_attachLock);
        if (!m_attached)
            return;
        m_attached = false;
    }
    if (NPAPI_TABLE_HAS(m_funcs, unscheduletimer)) {
        for (auto& timer : m_timers)
            m_funcs.unscheduletimer(m_npp, timer.first);
    }
    std::map<uint32_t, std::function<void()>> timers;
    timers.swap(m_timers);
    auto& hosts = hostsByInstance();
    auto it = hosts.find(m_npp);
    if (it != hosts.end() && (it->second.expired() || it->second.lock().get() == this))
        hosts.erase(it);
    // Wrappers the browser still holds keep working as far as failing goes.
    m_scriptableObjects.clear();
}

bool NpapiBrowserHost::isAttached() const {
    std::lock_guard<std::mutex> guard(m_attachLock);
    return m_attached;
}

bool NpapiBrowserHost::_scheduleAsyncCall(void (*fn)(void*), void* data) {
    // Held across the call so that NPP_Destroy cannot end the instance
    // while another thread is handing it a call.
    std::lock_guard<std::mutex> guard(m_attachLock);
    if (!m_attached || !NPAPI_TABLE_HAS(m_funcs, pluginthreadasynccall))
        return false;
    m_funcs.pluginthreadasynccall(m_npp, fn, data);
    return true;
}

bool NpapiBrowserHost::ScheduleOnMainThreadAfter(std::chrono::milliseconds delay, std::function<void()> call) {
    if (isShutDown())
        return false;
    if (!NPAPI_TABLE_HAS(m_funcs, scheduletimer))
        return BrowserHost::ScheduleOnMainThreadAfter(delay, std::move(call));
    if (!isMainThread()) {
        // The timer itself must be asked for on the main thread.
        std::weak_ptr<BrowserHost> weak = weak_from_this();
        return ScheduleOnMainThread([weak, delay, call = std::move(call)]() mutable {
            if (BrowserHostPtr host = weak.lock())
                host->ScheduleOnMainThreadAfter(delay, std::move(call));
        });
    }
    if (!isAttached())
        return false;
    const auto ms = delay.count() < 0 ? 0 : delay.count();
    const uint32_t id = m_funcs.scheduletimer(m_npp, uint32_t(ms), false, &NpapiBrowserHost::timerFired);
    if (id == 0)
        return BrowserHost::ScheduleOnMainThreadAfter(delay, std::move(call));
    m_timers[id] = std::move(call);
    return true;
}

void NpapiBrowserHost::timerFired(NPP npp, uint32_t timerID) {
    auto& hosts = hostsByInstance();
    auto it = hosts.find(npp);
    if (it == hosts.end())
        return;
    NpapiBrowserHostPtr host = it->second.lock();
    if (!host)
        return;
    auto timer = host->m_timers.find(timerID);
    if (timer == host->m_timers.end())
        return;
    std::function<void()> call = std::move(timer->second);
    host->m_timers.erase(timer);
    // Through the queue, so that it keeps its place after calls queued
    // before it and is dropped once the host is shut down.
    host->ScheduleOnMainThread(std::move(call));
}

DOM::WindowPtr NpapiBrowserHost::getDOMWindow() {
    if (!isMainThread())
        return CallOnMainThread([this] { return getDOMWindow(); });
    NPObject* window = nullptr;
    if (!isAttached() || !m_funcs.getvalue ||
        m_funcs.getvalue(m_npp, NPNVWindowNPObject, &window) != NPERR_NO_ERROR || !window)
        throw script_error("Cannot find HTML window");
    auto obj = std::make_shared<NpapiPageObject>(std::static_pointer_cast<NpapiBrowserHost>(shared_from_this()),
                                                 window);
    // The browser gave us a reference of our own; the page object took
    // another.
    releaseObject(window);
    return std::make_shared<DOM::Window>(obj);
}

NPIdentifier NpapiBrowserHost::getIdentifier(const std::string& name) const {
    return m_funcs.getstringidentifier ? m_funcs.getstringidentifier(name.c_str()) : nullptr;
}

std::string NpapiBrowserHost::identifierName(NPIdentifier id) const {
    if (!id)
        return std::string();
    if (m_funcs.identifierisstring && !m_funcs.identifierisstring(id)) {
        // An index: its decimal digits.
        return m_funcs.intfromidentifier ? std::to_string(m_funcs.intfromidentifier(id)) : std::string();
    }
    if (!m_funcs.utf8fromidentifier)
        return std::string();
    NPUTF8* text = m_funcs.utf8fromidentifier(id);
    if (!text)
        return std::string();
    std::string name(text);
    memFree(text);
    return name;
}

void* NpapiBrowserHost::memAlloc(uint32_t size) const {
    return m_funcs.memalloc ? m_funcs.memalloc(size) : nullptr;
}

void NpapiBrowserHost::memFree(void* p) const {
    if (p && m_funcs.memfree)
        m_funcs.memfree(p);
}

void NpapiBrowserHost::retainObject(NPObject* obj) const {
    if (obj && m_funcs.retainobject)
        m_funcs.retainobject(obj);
}

void NpapiBrowserHost::releaseObject(NPObject* obj) const {
    if (obj && m_funcs.releaseobject)
        m_funcs.releaseobject(obj);
}

void NpapiBrowserHost::releaseVariant(NPVariant& value) const {
    if (m_funcs.releasevariantvalue)
        m_funcs.releasevariantvalue(&value);
    setVoid(value);
}

void NpapiBrowserHost::setException(NPObject* obj, const std::string& text) const {
    if (m_funcs.setexception)
        m_funcs.setexception(obj, text.c_str());
}

variant NpapiBrowserHost::toVariant(const NPVariant& value) {
    switch (value.type) {
    case NPVariantType_Void:
        return variant();
    case NPVariantType_Null:
        return variant::null();
    case NPVariantType_Bool:
        return variant(value.value.boolValue);
    case NPVariantType_Int32:
        return variant(int(value.value.intValue));
    case NPVariantType_Double:
        return variant(value.value.doubleValue);
    case NPVariantType_String: {
        const NPString& s = value.value.stringValue;
        return variant(s.UTF8Characters ? std::string(s.UTF8Characters, s.UTF8Length) : std::string());
    }
    case NPVariantType_Object: {
        NPObject* obj = value.value.objectValue;
        if (!obj)
            return variant::null();
        if (obj->_class == &ScriptableObject::npClass) {
            // One of ours coming back: the scripting object itself, or an
            // empty weak reference once it is gone.
            const std::weak_ptr<JSAPI>& weak = static_cast<ScriptableObject*>(obj)->api;
            if (JSAPIPtr api = weak.lock())
                return variant(api);
            return variant(weak);
        }
        return variant(std::make_shared<NpapiPageObject>(
            std::static_pointer_cast<NpapiBrowserHost>(shared_from_this()), obj));
    }
    }
    return variant();
}

void NpapiBrowserHost::toNPVariant(const variant& value, NPVariant& out) {
    setVoid(out);
    auto setNumber = [&out](auto v) {
        using T = decltype(v);
        if constexpr (std::is_floating_point_v<T>) {
            out.type = NPVariantType_Double;
            out.value.doubleValue = double(v);
        } else {
            // Integral values travel as int32 when they fit, else as doubles.
            bool fits;
            if constexpr (std::is_signed_v<T>)
                fits = static_cast<long long>(v) >= std::numeric_limits<int32_t>::min() &&
                       static_cast<long long>(v) <= std::numeric_limits<int32_t>::max();
            else
                fits = static_cast<unsigned long long>(v) <=
                       static_cast<unsigned long long>(std::numeric_limits<int32_t>::max());
            if (fits) {
                out.type = NPVariantType_Int32;
                out.value.intValue = int32_t(v);
            } else {
                out.type = NPVariantType_Double;
                out.value.doubleValue = double(v);
            }
        }
    };
    auto setString = [&](const std::string& text) {
        char* copy = static_cast<char*>(memAlloc(uint32_t(text.size() + 1)));
        if (!copy)
            return; // stays void
        std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = 0;
        out.type = NPVariantType_String;
        out.value.stringValue.UTF8Characters = copy;
        out.value.stringValue.UTF8Length = uint32_t(text.size());
    };
    auto setObject = [&](NPObject* obj) {
        if (!obj) {
            out.type = NPVariantType_Null;
            return;
        }
        out.type = NPVariantType_Object;
        out.value.objectValue = obj;
    };
    value.visit([&](const auto& v) {
        using S = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<S, variant_detail::empty>) {
            // void
        } else if constexpr (std::is_same_v<S, variant_detail::null>) {
            out.type = NPVariantType_Null;
        } else if constexpr (std::is_same_v<S, bool>) {
            out.type = NPVariantType_Bool;
            out.value.boolValue = v;
        } else if constexpr (std::is_arithmetic_v<S>) {
            setNumber(v);
        } else if constexpr (std::is_same_v<S, std::string>) {
            setString(v);
        } else if constexpr (std::is_same_v<S, std::wstring>) {
            setString(variant_detail::wide_to_utf8(v));
        } else if constexpr (std::is_same_v<S, JSObjectPtr>) {
            if (auto page = std::dynamic_pointer_cast<NpapiPageObject>(v)) {
                retainObject(page->getNPObject());
                setObject(page->getNPObject());
            } else {
                setObject(v ? getScriptableObject(v) : nullptr);
            }
        } else if constexpr (std::is_same_v<S, JSAPIPtr>) {
            setObject(v ? getScriptableObject(v) : nullptr);
        } else if constexpr (std::is_same_v<S, JSAPIWeakPtr>) {
            JSAPIPtr api = v.lock();
            setObject(api ? getScriptableObject(api) : nullptr);
        }
    });
}

NPObject* NpapiBrowserHost::getScriptableObject(const JSAPIPtr& api) {
    if (!api || !isAttached() || !m_funcs.createobject)
        return nullptr;
    auto it = m_scriptableObjects.find(api.get());
    if (it != m_scriptableObjects.end()) {
        retainObject(it->second);
        return it->second;
    }
    NPObject* obj = m_funcs.createobject(m_npp, &ScriptableObject::npClass);
    if (!obj)
        return nullptr;
    auto* so = static_cast<ScriptableObject*>(obj);
    so->api = api;
    so->key = api.get();
    so->host = std::static_pointer_cast<NpapiBrowserHost>(shared_from_this());
    m_scriptableObjects[api.get()] = obj;
    // Kept alive for the browser until the plug-in object goes.
    retainJSAPIPtr(api);
    return obj;
}

void NpapiBrowserHost::forgetScriptableObject(const JSAPI* api, NPObject* obj) {
    if (!isMainThread())
        return;
    auto it = m_scriptableObjects.find(api);
    if (it != m_scriptableObjects.end() && it->second == obj)
        m_scriptableObjects.erase(it);
}

// --- NpapiPageObject ---

NpapiPageObject::NpapiPageObject(const NpapiBrowserHostPtr& host, NPObject* obj)
    : JSObject(host), m_npHost(host), m_obj(obj) {
    host->retainObject(obj);
}

NpapiPageObject::~NpapiPageObject() {
    NpapiBrowserHostPtr host = m_npHost.lock();
    if (!host || !m_obj)
        return;
    if (host->isMainThread()) {
        if (host->isAttached())
            host->releaseObject(m_obj);
        return;
    }
    // Browsers take no calls but NPN_PluginThreadAsyncCall off their main
    // thread; once the host is shut down the reference is left behind.
    NPObject* obj = m_obj;
    std::weak_ptr<NpapiBrowserHost> weak = host;
    host->ScheduleOnMainThread([weak, obj] {
        if (NpapiBrowserHostPtr h = weak.lock()) {
            if (h->isAttached())
                h->releaseObject(obj);
        }
    });
}

NpapiBrowserHostPtr NpapiPageObject::attachedHost() const {
    NpapiBrowserHostPtr host = m_npHost.lock();
    if (!host || !host->isAttached())
        throw script_error("The browser host has shut down");
    return host;
}

bool NpapiPageObject::HasMethodOnMainThread(const std::string& name) const {
    NpapiBrowserHostPtr host = attachedHost();
    if (!host->funcs().hasmethod)
        return false;
    return host->funcs().hasmethod(host->getNPP(), m_obj, host->getIdentifier(name));
}

bool NpapiPageObject::HasPropertyOnMainThread(const std::string& name) const {
    NpapiBrowserHostPtr host = attachedHost();
    if (!host->funcs().hasproperty)
        return false;
    return host->funcs().hasproperty(host->getNPP(), m_obj, host->getIdentifier(name));
}

variant NpapiPageObject::GetPropertyOnMainThread(const std::string& name) {
    NpapiBrowserHostPtr host = attachedHost();
    NPVariant result;
    setVoid(result);
    if (!host->funcs().getproperty ||
        !host->funcs().getproperty(host->getNPP(), m_obj, host->getIdentifier(name), &result))
        throw script_error("Could not get property " + name);
    variant value = host->toVariant(result);
    host->releaseVariant(result);
    return value;
}

void NpapiPageObject::SetPropertyOnMainThread(const std::string& name, const variant& value) {
    NpapiBrowserHostPtr host = attachedHost();
    NPVariant arg;
    host->toNPVariant(value, arg);
    const bool ok = host->funcs().setproperty &&
                    host->funcs().setproperty(host->getNPP(), m_obj, host->getIdentifier(name), &arg);
    host->releaseVariant(arg);
    if (!ok)
        throw script_error("Could not set property " + name);
}

variant NpapiPageObject::InvokeOnMainThread(const std::string& name, const VariantList& args) {
    NpapiBrowserHostPtr host = attachedHost();
    std::vector<NPVariant> npArgs(args.size());
    for (size_t i = 0; i < args.size(); ++i)
        host->toNPVariant(args[i], npArgs[i]);
    NPVariant result;
    setVoid(result);
    const NPNetscapeFuncs& f = host->funcs();
    bool ok;
    if (name.empty())
        ok = f.invokeDefault &&
             f.invokeDefault(host->getNPP(), m_obj, npArgs.data(), uint32_t(npArgs.size()), &result);
    else
        ok = f.invoke && f.invoke(host->getNPP(), m_obj, host->getIdentifier(name), npArgs.data(),
                                  uint32_t(npArgs.size()), &result);
    for (NPVariant& a : npArgs)
        host->releaseVariant(a);
    if (!ok)
        throw script_error("Error calling method " + (name.empty() ? std::string("(default)") : name));
    variant value = host->toVariant(result);
    host->releaseVariant(result);
    return value;
}

std::vector<std::string> NpapiPageObject::getMemberNamesOnMainThread() const {
    NpapiBrowserHostPtr host = attachedHost();
    std::vector<std::string> names;
    NPIdentifier* ids = nullptr;
    uint32_t count = 0;
    if (!NPAPI_TABLE_HAS(host->funcs(), enumerate) ||
        !host->funcs().enumerate(host->getNPP(), m_obj, &ids, &count))
        return names;
    for (uint32_t i = 0; i < count; ++i)
        names.push_back(host->identifierName(ids[i]));
    host->memFree(ids);
    return names;
}

} // namespace Npapi
} // namespace FB
