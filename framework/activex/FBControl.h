// FBControl0: the ActiveX control that a page embeds. It makes its plug-in
// object when it is created, and when a container gives it its client site
// (the ready step) it hands the plug-in object an ActiveX browser host, runs
// the plug-in's ready step and takes the root scripting object, which the
// control's IDispatchEx then serves.
#pragma once

#include <windows.h>
#include <objsafe.h>
#include <ocidl.h>
#include <oleidl.h>

#include "framework/PluginCore.h"
#include "framework/activex/ActiveXBrowserHost.h"
#include "framework/activex/ScriptDispatch.h"

namespace FB {
namespace ActiveX {

class FBControl : public ScriptDispatch,
                  public IOleObject,
                  public IObjectWithSite,
                  public IObjectSafety,
                  public IConnectionPointContainer,
                  public IScriptObjectHolder {
public:
    // The class factory's CreateInstance.
    static HRESULT create(REFIID iid, void** ppv);

    // The OLEMISC flags that registration writes as well.
    static const DWORD kMiscStatus = OLEMISC_RECOMPOSEONRESIZE | OLEMISC_CANTLINKINSIDE | OLEMISC_INSIDEOUT |
                                     OLEMISC_ACTIVATEWHENVISIBLE | OLEMISC_SETCLIENTSITEFIRST;

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IOleObject
    STDMETHODIMP SetClientSite(IOleClientSite* site) override;
    STDMETHODIMP GetClientSite(IOleClientSite** site) override;
    STDMETHODIMP SetHostNames(LPCOLESTR app, LPCOLESTR object) override;
    STDMETHODIMP Close(DWORD saveOption) override;
    STDMETHODIMP SetMoniker(DWORD which, IMoniker* moniker) override;
    STDMETHODIMP GetMoniker(DWORD assign, DWORD which, IMoniker** moniker) override;
    STDMETHODIMP InitFromData(IDataObject* data, BOOL creation, DWORD reserved) override;
    STDMETHODIMP GetClipboardData(DWORD reserved, IDataObject** data) override;
    STDMETHODIMP DoVerb(LONG verb, LPMSG msg, IOleClientSite* site, LONG index, HWND parent,
                        LPCRECT rect) override;
    STDMETHODIMP EnumVerbs(IEnumOLEVERB** verbs) override;
    STDMETHODIMP Update() override;
    STDMETHODIMP IsUpToDate() override;
    STDMETHODIMP GetUserClassID(CLSID* clsid) override;
    STDMETHODIMP GetUserType(DWORD form, LPOLESTR* type) override;
    STDMETHODIMP SetExtent(DWORD aspect, SIZEL* size) override;
    STDMETHODIMP GetExtent(DWORD aspect, SIZEL* size) override;
    STDMETHODIMP Advise(IAdviseSink* sink, DWORD* connection) override;
    STDMETHODIMP Unadvise(DWORD connection) override;
    STDMETHODIMP EnumAdvise(IEnumSTATDATA** advise) override;
    STDMETHODIMP GetMiscStatus(DWORD aspect, DWORD* status) override;
    STDMETHODIMP SetColorScheme(LOGPALETTE* palette) override;

    // IObjectWithSite
    STDMETHODIMP SetSite(IUnknown* site) override;
    STDMETHODIMP GetSite(REFIID iid, void** site) override;

    // IObjectSafety
    STDMETHODIMP GetInterfaceSafetyOptions(REFIID iid, DWORD* supported, DWORD* enabled) override;
    STDMETHODIMP SetInterfaceSafetyOptions(REFIID iid, DWORD mask, DWORD enabled) override;

    // IConnectionPointContainer: the control has no connection points; its
    // events go to the callback objects that the page passes.
    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** points) override;
    STDMETHODIMP FindConnectionPoint(REFIID iid, IConnectionPoint** point) override;

    JSAPIPtr heldScriptObject() override { return m_api; }

protected:
    JSAPIPtr scriptObject() override { return m_api; }
    ActiveXBrowserHostPtr scriptHost() override { return m_host; }

private:
    FBControl();
    ~FBControl() override;
    HRESULT makePlugin();
    // The ready step, with the site given through either interface.
    HRESULT attachSite(IUnknown* site);
    // Page going away: host shut down, the plug-in's shut-down hook, the
    // plug-in object released, then the host's window and page objects.
    void teardown();

    LONG m_refs = 1;
    PluginCorePtr m_plugin;
    ActiveXBrowserHostPtr m_host;
    JSAPIPtr m_api;
    IUnknown* m_site = nullptr;
    SIZEL m_extent = {2540, 2540};
    DWORD m_safety = 0;
};

} // namespace ActiveX
} // namespace FB
