// IDispatchEx over a scripting object of the plug-in: the control's own
// scripting interface, and the COM form of any other scripting object that
// the plug-in hands to the page.
#pragma once

#include <windows.h>
#include <dispex.h>

#include <map>
#include <mutex>
#include <string>

#include "framework/JSAPI.h"
#include "framework/activex/ActiveXBrowserHost.h"

namespace FB {
namespace ActiveX {

// Implemented by every COM object of ours that stands for a scripting
// object, so that one coming back from the page is known again. In-module
// only: it carries a C++ object.
struct IScriptObjectHolder : public IUnknown {
    virtual JSAPIPtr heldScriptObject() = 0;
};
extern const IID IID_IScriptObjectHolder;

// IDispatchEx's interface id, which the SDK's uuid library lacks.
extern const IID kIID_IDispatchEx;

// IDispatch and IDispatchEx by member name. A name that is neither a method
// nor a property of the object answers DISP_E_UNKNOWNNAME and gets no
// DISPID, unless GetDispID is asked with fdexNameEnsure; a call of such an
// id answers DISP_E_MEMBERNOTFOUND. Names are case-sensitive. A
// script exception answers DISP_E_EXCEPTION with its text as the
// description and E_NOTIMPL as the code; any other failure E_NOTIMPL.
class ScriptDispatch : public IDispatchEx {
public:
    // IDispatch
    STDMETHODIMP GetTypeInfoCount(UINT* count) override;
    STDMETHODIMP GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
    STDMETHODIMP GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
    STDMETHODIMP Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* exception, UINT* argError) override;
    // IDispatchEx
    STDMETHODIMP GetDispID(BSTR name, DWORD flags, DISPID* id) override;
    STDMETHODIMP InvokeEx(DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                          EXCEPINFO* exception, IServiceProvider* caller) override;
    STDMETHODIMP DeleteMemberByName(BSTR name, DWORD flags) override;
    STDMETHODIMP DeleteMemberByDispID(DISPID id) override;
    STDMETHODIMP GetMemberProperties(DISPID id, DWORD fetch, DWORD* props) override;
    STDMETHODIMP GetMemberName(DISPID id, BSTR* name) override;
    STDMETHODIMP GetNextDispID(DWORD flags, DISPID id, DISPID* next) override;
    STDMETHODIMP GetNameSpaceParent(IUnknown** parent) override;

protected:
    virtual ~ScriptDispatch() = default;
    // The object that the calls go to; empty when there is none (yet).
    virtual JSAPIPtr scriptObject() = 0;
    virtual ActiveXBrowserHostPtr scriptHost() = 0;

private:
    bool isMember(const std::string& name);
    // The id of a member; of any name when ensure is set.
    HRESULT lookUpName(const wchar_t* name, size_t length, bool ensure, DISPID& id);
    DISPID idForName(const std::string& name);
    bool nameForId(DISPID id, std::string& name);

    std::mutex m_idLock;
    std::map<std::string, DISPID> m_ids;
    std::map<DISPID, std::string> m_names;
    DISPID m_nextId = 100;
};

// The COM form of a scripting object of the plug-in other than the
// control's root: FBComJavascriptObject. Holds the object while the page
// holds it.
class ComJavascriptObject : public ScriptDispatch, public IScriptObjectHolder {
public:
    // A new object with one reference.
    static IDispatch* create(const JSAPIPtr& api, const ActiveXBrowserHostPtr& host);

    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    JSAPIPtr heldScriptObject() override { return m_api; }

protected:
    JSAPIPtr scriptObject() override { return m_api; }
    ActiveXBrowserHostPtr scriptHost() override { return m_host.lock(); }

private:
    ComJavascriptObject(const JSAPIPtr& api, const ActiveXBrowserHostPtr& host);
    ~ComJavascriptObject() override;

    LONG m_refs = 1;
    JSAPIPtr m_api;
    std::weak_ptr<ActiveXBrowserHost> m_host;
};

} // namespace ActiveX
} // namespace FB
