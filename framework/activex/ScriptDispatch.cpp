#include "framework/activex/ScriptDispatch.h"

#include "framework/activex/ComIdentity.h"
#include "framework/activex/ComModule.h"
#include "framework/activex/ComVariant.h"

namespace FB {
namespace ActiveX {

// {3E99A578-1928-4801-AD6E-D2D1FA408A86}: never leaves the module.
const IID IID_IScriptObjectHolder = {0x3e99a578, 0x1928, 0x4801, {0xad, 0x6e, 0xd2, 0xd1, 0xfa, 0x40, 0x8a, 0x86}};

// {A6EF9860-C720-11D0-9337-00A0C90DCAA9}
const IID kIID_IDispatchEx = {0xa6ef9860, 0xc720, 0x11d0, {0x93, 0x37, 0x00, 0xa0, 0xc9, 0x0d, 0xca, 0xa9}};

namespace {

void fillException(EXCEPINFO* exception, const std::string& text) {
    if (!exception)
        return;
    *exception = EXCEPINFO();
    exception->scode = E_NOTIMPL;
    std::wstring wide = toWide(text);
    exception->bstrDescription = SysAllocStringLen(wide.data(), UINT(wide.size()));
}

} // namespace

bool ScriptDispatch::isMember(const std::string& name) {
    JSAPIPtr api = scriptObject();
    if (!api)
        return false;
    try {
        return api->HasMethod(name) || api->HasProperty(name);
    } catch (...) {
        return false;
    }
}

HRESULT ScriptDispatch::lookUpName(const wchar_t* wide, size_t length, bool ensure, DISPID& id) {
    id = DISPID_UNKNOWN;
    try {
        const std::string name = toUtf8(wide, length);
        // A name that the object does not have gets no id, so that a page
        // that tests for a member ('openCan' in plugin) learns the truth;
        // asked to ensure it, the caller gets an id whose calls answer
        // DISP_E_MEMBERNOTFOUND.
        if (!ensure && !isMember(name))
            return DISP_E_UNKNOWNNAME;
        id = idForName(name);
        return S_OK;
    } catch (...) {
        // No memory for the name.
        return E_OUTOFMEMORY;
    }
}

DISPID ScriptDispatch::idForName(const std::string& name) {
    if (name.empty())
        return DISPID_VALUE;
    std::lock_guard<std::mutex> guard(m_idLock);
    auto it = m_ids.find(name);
    if (it != m_ids.end())
        return it->second;
    DISPID id = m_nextId++;
    m_ids[name] = id;
    m_names[id] = name;
    return id;
}

bool ScriptDispatch::nameForId(DISPID id, std::string& name) {
    if (id == DISPID_VALUE) {
        name.clear();
        return true;
    }
    std::lock_guard<std::mutex> guard(m_idLock);
    auto it = m_names.find(id);
    if (it == m_names.end())
        return false;
    name = it->second;
    return true;
}

STDMETHODIMP ScriptDispatch::GetTypeInfoCount(UINT* count) {
    if (!count)
        return E_POINTER;
    *count = 0;
    return S_OK;
}

STDMETHODIMP ScriptDispatch::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
    if (info)
        *info = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP ScriptDispatch::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
    if (!names || !ids)
        return E_POINTER;
    // The first name is the member; named arguments are not supported.
    HRESULT hr = S_OK;
    for (UINT i = 0; i < count; ++i) {
        if (i == 0) {
            hr = lookUpName(names[i], names[i] ? wcslen(names[i]) : 0, false, ids[i]);
        } else {
            ids[i] = DISPID_UNKNOWN;
            hr = DISP_E_UNKNOWNNAME;
        }
    }
    return hr;
}

STDMETHODIMP ScriptDispatch::Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                                    EXCEPINFO* exception, UINT*) {
    return InvokeEx(id, lcid, flags, params, result, exception, nullptr);
}

STDMETHODIMP ScriptDispatch::GetDispID(BSTR name, DWORD flags, DISPID* id) {
    if (!id)
        return E_POINTER;
    // Names are exact whatever the caller asks: the object's members are
    // looked up case-sensitively, as on every other path into it.
    return lookUpName(name, name ? SysStringLen(name) : 0, (flags & fdexNameEnsure) != 0, *id);
}

STDMETHODIMP ScriptDispatch::InvokeEx(DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                      EXCEPINFO* exception, IServiceProvider*) {
    std::string name;
    if (!nameForId(id, name))
        return DISP_E_MEMBERNOTFOUND;
    JSAPIPtr api = scriptObject();
    if (!api)
        return E_NOTIMPL;
    ActiveXBrowserHostPtr host = scriptHost();
    if (result)
        VariantInit(result);
    try {
        const UINT total = params ? params->cArgs : 0;
        const UINT named = params ? params->cNamedArgs : 0;
        if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
            if (!api->HasProperty(name))
                return DISP_E_MEMBERNOTFOUND;
            if (total < 1)
                return DISP_E_BADPARAMCOUNT;
            api->SetProperty(name, fromComVariant(params->rgvarg[0], host));
            return S_OK;
        }
        variant value;
        if ((flags & DISPATCH_METHOD) && api->HasMethod(name)) {
            // The positional arguments, last first, after the named ones.
            VariantList args;
            const UINT positional = total > named ? total - named : 0;
            args.reserve(positional);
            for (UINT i = 0; i < positional; ++i)
                args.push_back(fromComVariant(params->rgvarg[total - 1 - i], host));
            value = api->Invoke(name, args);
        } else if ((flags & DISPATCH_PROPERTYGET) && api->HasProperty(name)) {
            value = api->GetProperty(name);
        } else {
            return DISP_E_MEMBERNOTFOUND;
        }
        if (result)
            toComVariant(value, result, host);
        return S_OK;
    } catch (const invalid_member&) {
        return DISP_E_MEMBERNOTFOUND;
    } catch (const script_error& e) {
        fillException(exception, e.what());
        return DISP_E_EXCEPTION;
    } catch (...) {
        if (result)
            VariantClear(result);
        return E_NOTIMPL;
    }
}

STDMETHODIMP ScriptDispatch::DeleteMemberByName(BSTR, DWORD) {
    return S_FALSE;
}

STDMETHODIMP ScriptDispatch::DeleteMemberByDispID(DISPID) {
    return S_FALSE;
}

STDMETHODIMP ScriptDispatch::GetMemberProperties(DISPID, DWORD, DWORD* props) {
    if (props)
        *props = 0;
    return E_NOTIMPL;
}

STDMETHODIMP ScriptDispatch::GetMemberName(DISPID id, BSTR* name) {
    if (!name)
        return E_POINTER;
    *name = nullptr;
    std::string text;
    if (!nameForId(id, text))
        return DISP_E_UNKNOWNNAME;
    std::wstring wide = toWide(text);
    *name = SysAllocStringLen(wide.data(), UINT(wide.size()));
    return S_OK;
}

STDMETHODIMP ScriptDispatch::GetNextDispID(DWORD, DISPID id, DISPID* next) {
    if (!next)
        return E_POINTER;
    *next = DISPID_UNKNOWN;
    JSAPIPtr api = scriptObject();
    if (!api)
        return S_FALSE;
    std::vector<std::string> members;
    try {
        members = api->getMemberNames();
    } catch (...) {
        return S_FALSE;
    }
    // In the object's member order.
    bool found = id == DISPID_STARTENUM;
    for (const std::string& member : members) {
        DISPID memberId = idForName(member);
        if (found) {
            *next = memberId;
            return S_OK;
        }
        if (memberId == id)
            found = true;
    }
    return S_FALSE;
}

STDMETHODIMP ScriptDispatch::GetNameSpaceParent(IUnknown** parent) {
    if (parent)
        *parent = nullptr;
    return E_NOTIMPL;
}

// --- ComJavascriptObject ---

IDispatch* ComJavascriptObject::create(const JSAPIPtr& api, const ActiveXBrowserHostPtr& host) {
    return static_cast<IDispatchEx*>(new ComJavascriptObject(api, host));
}

ComJavascriptObject::ComJavascriptObject(const JSAPIPtr& api, const ActiveXBrowserHostPtr& host)
    : m_api(api), m_host(host) {
    ComModule::objectCreated();
}

ComJavascriptObject::~ComJavascriptObject() {
    ComModule::objectDestroyed();
}

STDMETHODIMP ComJavascriptObject::QueryInterface(REFIID iid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, kIID_IDispatchEx) ||
        IsEqualIID(iid, comIdentity().scriptObjectInterfaceId)) {
        *ppv = static_cast<IDispatchEx*>(this);
    } else if (IsEqualIID(iid, IID_IScriptObjectHolder)) {
        *ppv = static_cast<IScriptObjectHolder*>(this);
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) ComJavascriptObject::AddRef() {
    return ULONG(InterlockedIncrement(&m_refs));
}

STDMETHODIMP_(ULONG) ComJavascriptObject::Release() {
    LONG n = InterlockedDecrement(&m_refs);
    if (n == 0)
        delete this;
    return ULONG(n);
}

} // namespace ActiveX
} // namespace FB
