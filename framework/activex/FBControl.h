// FBControl0: the ActiveX control that a page embeds. It makes its plug-in
// object when it is created. A container gives it its client site and then
// the element's <param> values through IPersistPropertyBag::Load (or none,
// through InitNew); once it has both (the ready step) it hands the plug-in
// object an ActiveX browser host and the parameters, runs the plug-in's
// ready step and takes the root scripting object, which the control's
// IDispatchEx then serves. A container that gives no parameters at all gets
// the ready step at its first script call or verb.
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
                  public IPersistPropertyBag,
                  public IPersistStreamInit,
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

    // IPersist, for both persistence interfaces
    STDMETHODIMP GetClassID(CLSID* clsid) override;

    // IPersistPropertyBag: the element's <param> values. The control keeps
    // no state of its own, so there is nothing to save.
    STDMETHODIMP InitNew() override;
    STDMETHODIMP Load(IPropertyBag* bag, IErrorLog* log) override;
    STDMETHODIMP Save(IPropertyBag* bag, BOOL clearDirty, BOOL saveAll) override;

    // IPersistStreamInit: a container that keeps controls in streams; no
    // parameters come that way, and the saved state is empty.
    STDMETHODIMP IsDirty() override;
    STDMETHODIMP Load(LPSTREAM stream) override;
    STDMETHODIMP Save(LPSTREAM stream, BOOL clearDirty) override;
    STDMETHODIMP GetSizeMax(ULARGE_INTEGER* size) override;

    JSAPIPtr heldScriptObject() override { return m_api; }

protected:
    JSAPIPtr scriptObject() override;
    ActiveXBrowserHostPtr scriptHost() override { return m_host; }

private:
    FBControl();
    ~FBControl() override;
    HRESULT makePlugin();
    // The site, given through either interface.
    HRESULT attachSite(IUnknown* site);
    // The parameters are known (possibly none): the ready step follows if
    // the control has its site.
    HRESULT paramsGiven();
    // Hands the plug-in object its parameters and runs its ready step, once
    // per site.
    HRESULT readyStep();
    // Page going away: host shut down, the plug-in's shut-down hook, the
    // plug-in object released, then the host's window and page objects.
    void teardown();

    LONG m_refs = 1;
    PluginCorePtr m_plugin;
    ActiveXBrowserHostPtr m_host;
    JSAPIPtr m_api;
    IUnknown* m_site = nullptr;
    // The element's parameters, kept for the plug-in object of a later site.
    VariantMap m_params;
    bool m_paramsKnown = false;
    bool m_ready = false;
    SIZEL m_extent = {2540, 2540};
    DWORD m_safety = 0;
};

} // namespace ActiveX
} // namespace FB
