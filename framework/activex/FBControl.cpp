#include "framework/activex/FBControl.h"

#include <olectl.h>

#include <cwchar>

#include "framework/activex/ComIdentity.h"
#include "framework/activex/ComModule.h"
#include "framework/activex/ComVariant.h"

namespace FB {
namespace ActiveX {

HRESULT FBControl::create(REFIID iid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    FBControl* control = new (std::nothrow) FBControl();
    if (!control)
        return E_OUTOFMEMORY;
    HRESULT hr = control->makePlugin();
    if (SUCCEEDED(hr))
        hr = control->QueryInterface(iid, ppv);
    control->Release();
    return hr;
}

FBControl::FBControl() {
    ComModule::objectCreated();
}

FBControl::~FBControl() {
    teardown();
    ComModule::objectDestroyed();
}

HRESULT FBControl::makePlugin() {
    try {
        m_plugin = factoryInstance()->makePlugin(comIdentity().mimeType);
    } catch (...) {
        m_plugin.reset();
    }
    return m_plugin ? S_OK : E_FAIL;
}

HRESULT FBControl::attachSite(IUnknown* site) {
    if (!site) {
        teardown();
        return S_OK;
    }
    if (m_site == site)
        return S_OK;
    if (m_host) {
        // A new site for a control in use: the old page is gone.
        teardown();
    }
    if (!m_plugin && FAILED(makePlugin()))
        return E_FAIL;
    site->AddRef();
    m_site = site;
    try {
        m_host = ActiveXBrowserHost::create(site);
        m_plugin->SetHost(m_host);
    } catch (...) {
        teardown();
        return E_FAIL;
    }
    // Loaded before it was sited (a container that does not honour
    // OLEMISC_SETCLIENTSITEFIRST): ready now.
    return m_paramsKnown ? readyStep() : S_OK;
}

HRESULT FBControl::paramsGiven() {
    m_paramsKnown = true;
    return m_site && !m_ready ? readyStep() : S_OK;
}

HRESULT FBControl::readyStep() {
    if (m_ready)
        return S_OK;
    if (!m_plugin || !m_host)
        return E_UNEXPECTED;
    m_ready = true;
    // Readied without parameters, the control counts as initialised as new.
    m_paramsKnown = true;
    try {
        m_plugin->setParams(m_params);
        m_plugin->setReady();
        m_api = m_plugin->getRootJSAPI();
    } catch (...) {
        teardown();
        return E_FAIL;
    }
    return S_OK;
}

JSAPIPtr FBControl::scriptObject() {
    // Scripted without ever being given parameters: the container has none
    // to give.
    if (m_site && !m_ready)
        readyStep();
    return m_api;
}

void FBControl::teardown() {
    if (m_host)
        m_host->shutdown();
    if (m_plugin) {
        try {
            m_plugin->onShutdown();
        } catch (...) {
        }
    }
    m_api.reset();
    m_plugin.reset();
    m_ready = false;
    if (m_host) {
        m_host->shutdownHost();
        m_host.reset();
    }
    if (m_site) {
        m_site->Release();
        m_site = nullptr;
    }
}

// --- IUnknown ---

STDMETHODIMP FBControl::QueryInterface(REFIID iid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    const ComIdentity& id = comIdentity();
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, kIID_IDispatchEx) ||
        IsEqualIID(iid, id.controlInterfaceId))
        *ppv = static_cast<IDispatchEx*>(this);
    else if (IsEqualIID(iid, IID_IOleObject))
        *ppv = static_cast<IOleObject*>(this);
    else if (IsEqualIID(iid, IID_IObjectWithSite))
        *ppv = static_cast<IObjectWithSite*>(this);
    else if (IsEqualIID(iid, IID_IObjectSafety))
        *ppv = static_cast<IObjectSafety*>(this);
    else if (IsEqualIID(iid, IID_IConnectionPointContainer))
        *ppv = static_cast<IConnectionPointContainer*>(this);
    else if (IsEqualIID(iid, IID_IPersistPropertyBag))
        *ppv = static_cast<IPersistPropertyBag*>(this);
    else if (IsEqualIID(iid, IID_IPersistStreamInit))
        *ppv = static_cast<IPersistStreamInit*>(this);
    else if (IsEqualIID(iid, IID_IPersist))
        *ppv = static_cast<IPersistPropertyBag*>(this);
    else if (IsEqualIID(iid, IID_IScriptObjectHolder))
        *ppv = static_cast<IScriptObjectHolder*>(this);
    else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) FBControl::AddRef() {
    return ULONG(InterlockedIncrement(&m_refs));
}

STDMETHODIMP_(ULONG) FBControl::Release() {
    LONG n = InterlockedDecrement(&m_refs);
    if (n == 0)
        delete this;
    return ULONG(n);
}

// --- IOleObject ---

STDMETHODIMP FBControl::SetClientSite(IOleClientSite* site) {
    return attachSite(site);
}

STDMETHODIMP FBControl::GetClientSite(IOleClientSite** site) {
    if (!site)
        return E_POINTER;
    *site = nullptr;
    if (!m_site)
        return S_OK;
    m_site->QueryInterface(IID_IOleClientSite, reinterpret_cast<void**>(site));
    return S_OK;
}

STDMETHODIMP FBControl::SetHostNames(LPCOLESTR, LPCOLESTR) {
    return S_OK;
}

STDMETHODIMP FBControl::Close(DWORD) {
    teardown();
    return S_OK;
}

STDMETHODIMP FBControl::SetMoniker(DWORD, IMoniker*) {
    return E_NOTIMPL;
}

STDMETHODIMP FBControl::GetMoniker(DWORD, DWORD, IMoniker** moniker) {
    if (moniker)
        *moniker = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP FBControl::InitFromData(IDataObject*, BOOL, DWORD) {
    return E_NOTIMPL;
}

STDMETHODIMP FBControl::GetClipboardData(DWORD, IDataObject** data) {
    if (data)
        *data = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP FBControl::DoVerb(LONG, LPMSG, IOleClientSite*, LONG, HWND, LPCRECT) {
    // Activated without ever being given parameters: there are none.
    if (m_site && !m_ready)
        return readyStep();
    return S_OK;
}

STDMETHODIMP FBControl::EnumVerbs(IEnumOLEVERB** verbs) {
    if (verbs)
        *verbs = nullptr;
    return OLE_S_USEREG;
}

STDMETHODIMP FBControl::Update() {
    return S_OK;
}

STDMETHODIMP FBControl::IsUpToDate() {
    return S_OK;
}

STDMETHODIMP FBControl::GetUserClassID(CLSID* clsid) {
    if (!clsid)
        return E_POINTER;
    *clsid = comIdentity().controlClassId;
    return S_OK;
}

STDMETHODIMP FBControl::GetUserType(DWORD, LPOLESTR* type) {
    if (type)
        *type = nullptr;
    return OLE_S_USEREG;
}

STDMETHODIMP FBControl::SetExtent(DWORD aspect, SIZEL* size) {
    if (aspect != DVASPECT_CONTENT)
        return E_FAIL;
    if (!size)
        return E_POINTER;
    m_extent = *size;
    return S_OK;
}

STDMETHODIMP FBControl::GetExtent(DWORD aspect, SIZEL* size) {
    if (aspect != DVASPECT_CONTENT)
        return E_FAIL;
    if (!size)
        return E_POINTER;
    *size = m_extent;
    return S_OK;
}

STDMETHODIMP FBControl::Advise(IAdviseSink*, DWORD* connection) {
    if (connection)
        *connection = 0;
    return OLE_E_ADVISENOTSUPPORTED;
}

STDMETHODIMP FBControl::Unadvise(DWORD) {
    return OLE_E_NOCONNECTION;
}

STDMETHODIMP FBControl::EnumAdvise(IEnumSTATDATA** advise) {
    if (advise)
        *advise = nullptr;
    return OLE_E_ADVISENOTSUPPORTED;
}

STDMETHODIMP FBControl::GetMiscStatus(DWORD, DWORD* status) {
    if (!status)
        return E_POINTER;
    *status = kMiscStatus;
    return S_OK;
}

STDMETHODIMP FBControl::SetColorScheme(LOGPALETTE*) {
    return E_NOTIMPL;
}

// --- IObjectWithSite ---

STDMETHODIMP FBControl::SetSite(IUnknown* site) {
    return attachSite(site);
}

STDMETHODIMP FBControl::GetSite(REFIID iid, void** site) {
    if (!site)
        return E_POINTER;
    *site = nullptr;
    if (!m_site)
        return E_FAIL;
    return m_site->QueryInterface(iid, site);
}

// --- IObjectSafety ---

STDMETHODIMP FBControl::GetInterfaceSafetyOptions(REFIID, DWORD* supported, DWORD* enabled) {
    if (!supported || !enabled)
        return E_POINTER;
    *supported = INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
    *enabled = m_safety;
    return S_OK;
}

STDMETHODIMP FBControl::SetInterfaceSafetyOptions(REFIID, DWORD mask, DWORD enabled) {
    const DWORD supported = INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
    if (mask & ~supported)
        return E_FAIL;
    m_safety = (m_safety & ~mask) | (enabled & mask);
    return S_OK;
}

// --- IConnectionPointContainer ---

STDMETHODIMP FBControl::EnumConnectionPoints(IEnumConnectionPoints** points) {
    if (points)
        *points = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP FBControl::FindConnectionPoint(REFIID, IConnectionPoint** point) {
    if (point)
        *point = nullptr;
    return CONNECT_E_NOCONNECTION;
}

// --- IPersist, IPersistPropertyBag, IPersistStreamInit ---

namespace {

// The parameters that the plug-in reads by name, for a bag that cannot
// list its contents.
const wchar_t* const kNamedParams[] = {L"onload"};

// Stores one value under its name; a value without a script form is left
// out, as if the element did not have it.
void storeParam(VariantMap& params, const std::string& name, const VARIANT& value,
                const ActiveXBrowserHostPtr& host) {
    try {
        params[name] = fromComVariant(value, host);
    } catch (...) {
    }
}

} // namespace

STDMETHODIMP FBControl::GetClassID(CLSID* clsid) {
    if (!clsid)
        return E_POINTER;
    *clsid = comIdentity().controlClassId;
    return S_OK;
}

STDMETHODIMP FBControl::InitNew() {
    if (m_paramsKnown)
        return E_UNEXPECTED;
    m_params.clear();
    return paramsGiven();
}

STDMETHODIMP FBControl::Load(IPropertyBag* bag, IErrorLog* log) {
    if (!bag)
        return E_POINTER;
    if (m_paramsKnown)
        return E_UNEXPECTED;
    VariantMap params;
    IPropertyBag2* listing = nullptr;
    if (SUCCEEDED(bag->QueryInterface(IID_IPropertyBag2, reinterpret_cast<void**>(&listing))) && listing) {
        // Every <param> of the element, in the bag's order; a later one of
        // the same name replaces an earlier one.
        ULONG count = 0;
        if (FAILED(listing->CountProperties(&count)))
            count = 0;
        for (ULONG i = 0; i < count; ++i) {
            PROPBAG2 info = {};
            ULONG got = 0;
            if (FAILED(listing->GetPropertyInfo(i, 1, &info, &got)) || got != 1)
                continue;
            if (info.pstrName) {
                VARIANT value;
                VariantInit(&value);
                HRESULT readResult = E_FAIL;
                if (SUCCEEDED(listing->Read(1, &info, log, &value, &readResult)) && SUCCEEDED(readResult))
                    storeParam(params, toUtf8(info.pstrName, wcslen(info.pstrName)), value, m_host);
                VariantClear(&value);
                CoTaskMemFree(info.pstrName);
            }
        }
        listing->Release();
    } else {
        for (const wchar_t* name : kNamedParams) {
            VARIANT value;
            VariantInit(&value);
            if (bag->Read(name, &value, log) == S_OK)
                storeParam(params, toUtf8(name, wcslen(name)), value, m_host);
            VariantClear(&value);
        }
    }
    m_params = std::move(params);
    return paramsGiven();
}

STDMETHODIMP FBControl::Save(IPropertyBag* bag, BOOL, BOOL) {
    return bag ? S_OK : E_POINTER;
}

STDMETHODIMP FBControl::IsDirty() {
    return S_FALSE;
}

STDMETHODIMP FBControl::Load(LPSTREAM stream) {
    if (!stream)
        return E_POINTER;
    // Nothing of ours is ever saved, so a stream holds no parameters.
    return InitNew();
}

STDMETHODIMP FBControl::Save(LPSTREAM stream, BOOL) {
    return stream ? S_OK : E_POINTER;
}

STDMETHODIMP FBControl::GetSizeMax(ULARGE_INTEGER* size) {
    if (!size)
        return E_POINTER;
    size->QuadPart = 0;
    return S_OK;
}

} // namespace ActiveX
} // namespace FB
