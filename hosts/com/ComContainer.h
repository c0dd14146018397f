// A small COM container for tests and the demo: it makes the ActiveX
// control by ProgID, gives it a client site that offers a page window with
// a console, and scripts it through IDispatch. Calls from the control reach
// the container's thread through its message loop, which pump() runs.
#pragma once

#include <windows.h>
#include <oaidl.h>
#include <ocidl.h>
#include <oleidl.h>
#include <servprov.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace comhost {

// A VARIANT that clears itself.
class Value {
public:
    Value() { VariantInit(&m_v); }
    Value(int v) : Value() { V_VT(&m_v) = VT_I4; V_I4(&m_v) = v; }
    Value(double v) : Value() { V_VT(&m_v) = VT_R8; V_R8(&m_v) = v; }
    Value(bool v) : Value() { V_VT(&m_v) = VT_BOOL; V_BOOL(&m_v) = v ? VARIANT_TRUE : VARIANT_FALSE; }
    Value(const wchar_t* v) : Value() { V_VT(&m_v) = VT_BSTR; V_BSTR(&m_v) = SysAllocString(v); }
    Value(IDispatch* v) : Value() {
        V_VT(&m_v) = VT_DISPATCH;
        V_DISPATCH(&m_v) = v;
        if (v)
            v->AddRef();
    }
    static Value null() {
        Value v;
        V_VT(&v.m_v) = VT_NULL;
        return v;
    }
    Value(const Value& o) : Value() { VariantCopy(&m_v, const_cast<VARIANT*>(&o.m_v)); }
    Value& operator=(const Value& o) {
        if (this != &o)
            VariantCopy(&m_v, const_cast<VARIANT*>(&o.m_v));
        return *this;
    }
    ~Value() { VariantClear(&m_v); }

    VARIANT* get() { return &m_v; }
    const VARIANT& ref() const { return m_v; }
    VARTYPE type() const { return V_VT(&m_v); }
    // The value as text: numbers in decimal, true/false, null, undefined.
    std::wstring text() const;

private:
    VARIANT m_v;
};

// The base of the container's own script objects: names get DISPIDs in the
// order first asked for; subclasses answer calls by name.
class DispatchObject : public IDispatch {
public:
    // The references held now, and how many releases came on another thread
    // than the one that made the object (the page's).
    ULONG refs() const { return ULONG(m_refs); }
    LONG releasesOffThread() const { return m_releasesOffThread; }

    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP GetTypeInfoCount(UINT* count) override;
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) override;
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override;
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                        UINT*) override;

protected:
    DispatchObject() = default;
    virtual ~DispatchObject() = default;
    // Whether the object has a member of this name.
    virtual bool has(const std::wstring& name) const = 0;
    // A call of the member (empty name: the object itself), arguments in
    // order.
    virtual HRESULT call(const std::wstring& name, WORD flags, const std::vector<Value>& args, VARIANT* result) = 0;

private:
    LONG m_refs = 1;
    LONG m_releasesOffThread = 0;
    const DWORD m_thread = GetCurrentThreadId();
    std::mutex m_idLock;
    std::map<std::wstring, DISPID> m_ids;
    std::map<DISPID, std::wstring> m_names;
};

// The page's console: log records the text of its first argument.
class Console : public DispatchObject {
public:
    static Console* create() { return new Console(); }
    std::vector<std::wstring> lines() const;

protected:
    bool has(const std::wstring& name) const override { return name == L"log"; }
    HRESULT call(const std::wstring& name, WORD flags, const std::vector<Value>& args, VARIANT* result) override;

private:
    mutable std::mutex m_lock;
    std::vector<std::wstring> m_lines;
};

// The page's window: its properties are console and the page's functions.
class PageWindow : public DispatchObject {
public:
    // With or without a console, and with these functions by name.
    static PageWindow* create(bool withConsole,
                              const std::vector<std::pair<std::wstring, IDispatch*>>& functions = {});
    Console* console() const { return m_console; }

protected:
    ~PageWindow() override;
    bool has(const std::wstring& name) const override;
    HRESULT call(const std::wstring& name, WORD flags, const std::vector<Value>& args, VARIANT* result) override;

private:
    Console* m_console = nullptr;
    std::map<std::wstring, IDispatch*> m_functions;
};

// The element's <param> values as the container hands them to the control:
// IPropertyBag, and IPropertyBag2 (which lists them) unless told otherwise.
class PropertyBag : public IPropertyBag, public IPropertyBag2 {
public:
    static PropertyBag* create(const std::vector<std::pair<std::wstring, Value>>& params, bool listing);

    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    // IPropertyBag
    STDMETHODIMP Read(LPCOLESTR name, VARIANT* value, IErrorLog* log) override;
    STDMETHODIMP Write(LPCOLESTR name, VARIANT* value) override;
    // IPropertyBag2
    STDMETHODIMP Read(ULONG count, PROPBAG2* bags, IErrorLog* log, VARIANT* values, HRESULT* results) override;
    STDMETHODIMP Write(ULONG count, PROPBAG2* bags, VARIANT* values) override;
    STDMETHODIMP CountProperties(ULONG* count) override;
    STDMETHODIMP GetPropertyInfo(ULONG first, ULONG count, PROPBAG2* bags, ULONG* got) override;
    STDMETHODIMP LoadObject(LPCOLESTR name, DWORD hint, IUnknown* object, IErrorLog* log) override;

private:
    PropertyBag(const std::vector<std::pair<std::wstring, Value>>& params, bool listing)
        : m_params(params), m_listing(listing) {}
    virtual ~PropertyBag() = default;
    // The value asked for, in the type asked for (VT_EMPTY: as it is).
    HRESULT readOne(const std::wstring& name, VARTYPE type, VARIANT* value);
    LONG m_refs = 1;
    std::vector<std::pair<std::wstring, Value>> m_params;
    bool m_listing;
};

// What the page gives the control it embeds.
struct Page {
    bool withConsole = true;
    // The element's <param>s, in order.
    std::vector<std::pair<std::wstring, Value>> params;
    // Whether the bag lists them (IPropertyBag2), as Internet Explorer's does.
    bool listingBag = true;
    // The window's functions by name (held while the page is).
    std::vector<std::pair<std::wstring, IDispatch*>> functions;
};

// One call that a callback object received.
struct Call {
    std::wstring method;
    std::vector<Value> args;
    DWORD thread;
    std::vector<std::wstring> texts() const;
};

// A callback object of the page: any method name is answered and recorded.
class RecordingCallback : public DispatchObject {
public:
    static RecordingCallback* create() { return new RecordingCallback(); }
    std::vector<Call> calls() const;
    size_t count() const;

protected:
    bool has(const std::wstring&) const override { return true; }
    HRESULT call(const std::wstring& name, WORD flags, const std::vector<Value>& args, VARIANT* result) override;

private:
    mutable std::mutex m_lock;
    std::vector<Call> m_calls;
};

// The control's client site; offers the page window as SID_SHTMLWindow.
class ClientSite : public IOleClientSite, public IServiceProvider {
public:
    static ClientSite* create(IDispatch* window);

    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP SaveObject() override { return S_OK; }
    STDMETHODIMP GetMoniker(DWORD, DWORD, IMoniker** moniker) override;
    STDMETHODIMP GetContainer(IOleContainer** container) override;
    STDMETHODIMP ShowObject() override { return S_OK; }
    STDMETHODIMP OnShowWindow(BOOL) override { return S_OK; }
    STDMETHODIMP RequestNewObjectLayout() override { return E_NOTIMPL; }
    STDMETHODIMP QueryService(REFGUID service, REFIID iid, void** ppv) override;

private:
    explicit ClientSite(IDispatch* window);
    virtual ~ClientSite();
    LONG m_refs = 1;
    IDispatch* m_window;
};

// The result of a script call made through IDispatch.
struct CallResult {
    HRESULT hr = E_FAIL;
    Value value;
    std::wstring exception; // EXCEPINFO's description, if any
    SCODE scode = 0;        // EXCEPINFO's code
};

// The container. Made and used on one thread, which has COM initialised as
// a single-threaded apartment.
class Container {
public:
    Container();
    ~Container();
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;

    // Creates the control by ProgID (CoCreateInstance) and sites it as
    // Internet Explorer does: the client site first when the control asks
    // for it (OLEMISC_SETCLIENTSITEFIRST), then the element's parameters
    // through IPersistPropertyBag (Load with the bag, or InitNew when there
    // are none), then the client site otherwise. The page window has a
    // console unless told otherwise.
    HRESULT create(const wchar_t* progId, bool withConsole = true);
    HRESULT create(const wchar_t* progId, const Page& page);
    // The same with a class object the caller got itself.
    HRESULT createFrom(IClassFactory* factory, bool withConsole = true);
    HRESULT createFrom(IClassFactory* factory, const Page& page);
    // Closes the control and lets it go.
    void close();

    IDispatch* control() const { return m_control; }
    PageWindow* window() const { return m_window; }
    Console* console() const { return m_window ? m_window->console() : nullptr; }

    // GetIDsOfNames, then Invoke as a method (arguments in order) or as a
    // property read or write.
    CallResult call(const wchar_t* name, const std::vector<Value>& args = {});
    CallResult get(const wchar_t* name);
    CallResult put(const wchar_t* name, const Value& value);

    // Runs the thread's message loop until done() holds or the time-out
    // passes; gives done().
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void pump();

private:
    HRESULT site(IUnknown* object, const Page& page);
    HRESULT giveParams(IUnknown* object, const Page& page);
    CallResult invoke(const wchar_t* name, WORD flags, const std::vector<Value>& args);

    IDispatch* m_control = nullptr;
    IOleObject* m_oleObject = nullptr;
    PageWindow* m_window = nullptr;
    ClientSite* m_site = nullptr;
};

// Runs a program and waits for it; gives its exit code, or -1 when it could
// not be started. The command line is given whole.
DWORD runProcess(const std::wstring& commandLine, DWORD timeoutMs = 60000);
// regsvr32 with these arguments (e.g. L"/s \"path\"").
DWORD runRegsvr32(const std::wstring& arguments);

} // namespace comhost
