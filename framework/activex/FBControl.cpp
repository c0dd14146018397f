#include "framework/activex/FBControl.h"

#include <olectl.h>

#include "framework/activex/ComIdentity.h"
#include "framework/activex/ComModule.h"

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
        m_plugin->setParams(VariantMap());
        m_plugin->setReady();
        m_api = m_plugin->getRootJSAPI();
    } catch (...) {
        teardown();
        return E_FAIL;
    }
    return S_OK;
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

} // namespace ActiveX
} // namespace FB
