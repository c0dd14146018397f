#include "framework/activex/ActiveXBrowserHost.h"

#include <dispex.h>
#include <ocidl.h>
#include <servprov.h>

#include "framework/activex/ComModule.h"
#include "framework/activex/ComVariant.h"
#include "framework/activex/ScriptDispatch.h"

namespace FB {
namespace ActiveX {

namespace {

// SID_SHTMLWindow, the service under which a page's site offers its window
// (the same GUID as IID_IHTMLWindow2).
const GUID SID_PageWindow = {0x332c4427, 0x26cb, 0x11d0, {0xb4, 0x83, 0x00, 0xc0, 0x4f, 0xd9, 0x01, 0x19}};

const UINT WM_ASYNC_CALL = WM_APP + 0x2f1;
const wchar_t* const kWindowClass = L"CorvaneTesslineAsyncCalls";

LRESULT CALLBACK asyncWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_ASYNC_CALL) {
        auto fn = reinterpret_cast<void (*)(void*)>(wParam);
        if (fn)
            fn(reinterpret_cast<void*>(lParam));
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// The window class lives as long as the module: no host outlives the module
// (each counts as one of its objects).
class AsyncWindowClass {
public:
    ~AsyncWindowClass() {
        if (m_registered)
            UnregisterClassW(kWindowClass, ComModule::handle());
    }
    bool ensure() {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_registered)
            return true;
        WNDCLASSEXW wc = {};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = asyncWindowProc;
        wc.hInstance = ComModule::handle();
        wc.lpszClassName = kWindowClass;
        m_registered = RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
        return m_registered;
    }

private:
    std::mutex m_lock;
    bool m_registered = false;
};

AsyncWindowClass asyncWindowClass;

std::function<void(ActiveXBrowserHost&)>& shutdownPause() {
    static std::function<void(ActiveXBrowserHost&)> pause;
    return pause;
}

} // namespace

// --- ComObjectTable ---

void ComObjectTable::add(ComJSObject* obj) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_closed) {
        obj->m_disp = nullptr;
        return;
    }
    obj->m_disp->AddRef();
    m_objects.insert(obj);
}

bool ComObjectTable::remove(ComJSObject* obj) {
    IDispatch* disp;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_objects.erase(obj);
        disp = obj->m_disp;
        obj->m_disp = nullptr;
        if (disp && std::this_thread::get_id() != m_mainThread) {
            m_pending.push_back(disp);
            return true;
        }
    }
    // Outside the lock: the page may let go of objects of ours in turn.
    if (disp)
        disp->Release();
    return false;
}

void ComObjectTable::releasePending() {
    std::vector<IDispatch*> held;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        held.swap(m_pending);
    }
    releaseAll(held);
}

void ComObjectTable::close() {
    std::vector<IDispatch*> held;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_closed = true;
        held.swap(m_pending);
        for (ComJSObject* obj : m_objects) {
            if (obj->m_disp)
                held.push_back(obj->m_disp);
            obj->m_disp = nullptr;
        }
        m_objects.clear();
    }
    releaseAll(held);
}

size_t ComObjectTable::size() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_objects.size();
}

void ComObjectTable::releaseAll(const std::vector<IDispatch*>& held) {
    for (IDispatch* disp : held)
        disp->Release();
}

// --- ActiveXBrowserHost ---

ActiveXBrowserHost::ActiveXBrowserHost() : m_objects(std::make_shared<ComObjectTable>()) {
    ComModule::objectCreated();
}

ActiveXBrowserHostPtr ActiveXBrowserHost::create(IUnknown* site) {
    ActiveXBrowserHostPtr host(new ActiveXBrowserHost());
    if (asyncWindowClass.ensure()) {
        host->m_messageWindow = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                                ComModule::handle(), nullptr);
    }
    host->m_site = site;
    if (site)
        site->AddRef();
    return host;
}

ActiveXBrowserHost::~ActiveXBrowserHost() {
    shutdown();
    if (isMainThread()) {
        shutdownHost();
    } else if (m_messageWindow) {
        // Only its own thread may destroy the window.
        PostMessageW(m_messageWindow, WM_CLOSE, 0, 0);
    }
    ComModule::objectDestroyed();
}

void ActiveXBrowserHost::setShutdownPause(std::function<void(ActiveXBrowserHost&)> pause) {
    shutdownPause() = std::move(pause);
}

void ActiveXBrowserHost::shutdownHost() {
    if (m_hostShutDown)
        return;
    m_hostShutDown = true;
    if (shutdownPause())
        shutdownPause()(*this);
    shutdown();
    m_window.reset();
    // Whatever another thread let go of meanwhile is released here too; a
    // release it queued is dropped with the queue.
    m_objects->close();
    if (m_site) {
        m_site->Release();
        m_site = nullptr;
    }
    if (m_messageWindow) {
        // Posts still waiting carry a small record each; with the host shut
        // down, running them only frees it.
        MSG msg;
        while (PeekMessageW(&msg, m_messageWindow, WM_ASYNC_CALL, WM_ASYNC_CALL, PM_REMOVE))
            asyncWindowProc(msg.hwnd, msg.message, msg.wParam, msg.lParam);
        DestroyWindow(m_messageWindow);
        m_messageWindow = nullptr;
    }
}

bool ActiveXBrowserHost::_scheduleAsyncCall(void (*fn)(void*), void* data) {
    if (!m_messageWindow)
        return false;
    return PostMessageW(m_messageWindow, WM_ASYNC_CALL, reinterpret_cast<WPARAM>(fn),
                        reinterpret_cast<LPARAM>(data)) != 0;
}

JSObjectPtr ActiveXBrowserHost::wrapDispatch(IDispatch* disp) {
    if (!disp)
        return JSObjectPtr();
    auto self = std::static_pointer_cast<ActiveXBrowserHost>(shared_from_this());
    return std::make_shared<ComJSObject>(self, disp, m_objects);
}

IDispatch* ActiveXBrowserHost::findWindow() {
    if (!m_site)
        return nullptr;
    IDispatch* window = nullptr;
    IServiceProvider* services = nullptr;
    if (SUCCEEDED(m_site->QueryInterface(IID_IServiceProvider, reinterpret_cast<void**>(&services))) &&
        services) {
        HRESULT hr = services->QueryService(SID_PageWindow, IID_IDispatch, reinterpret_cast<void**>(&window));
        services->Release();
        if (SUCCEEDED(hr) && window)
            return window;
        window = nullptr;
    }
    // A document container: its parentWindow.
    IOleClientSite* clientSite = nullptr;
    if (FAILED(m_site->QueryInterface(IID_IOleClientSite, reinterpret_cast<void**>(&clientSite))) ||
        !clientSite)
        return nullptr;
    IOleContainer* container = nullptr;
    HRESULT hr = clientSite->GetContainer(&container);
    clientSite->Release();
    if (FAILED(hr) || !container)
        return nullptr;
    IDispatch* document = nullptr;
    hr = container->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&document));
    container->Release();
    if (FAILED(hr) || !document)
        return nullptr;
    OLECHAR name[] = L"parentWindow";
    LPOLESTR names[] = {name};
    DISPID id = DISPID_UNKNOWN;
    if (SUCCEEDED(document->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id))) {
        DISPPARAMS none = {nullptr, nullptr, 0, 0};
        VARIANT result;
        VariantInit(&result);
        if (SUCCEEDED(document->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &result,
                                       nullptr, nullptr)) &&
            V_VT(&result) == VT_DISPATCH && V_DISPATCH(&result)) {
            window = V_DISPATCH(&result);
            window->AddRef();
        }
        VariantClear(&result);
    }
    document->Release();
    return window;
}

DOM::WindowPtr ActiveXBrowserHost::getDOMWindow() {
    if (!isMainThread())
        return CallOnMainThread([this] { return getDOMWindow(); });
    if (!m_windowLookedUp && !isShutDown()) {
        m_windowLookedUp = true;
        if (IDispatch* window = findWindow()) {
            m_window = wrapDispatch(window);
            window->Release();
        }
    }
    if (!m_window)
        return DOM::WindowPtr();
    return std::make_shared<DOM::Window>(m_window);
}

// --- ComJSObject ---

ComJSObject::ComJSObject(const ActiveXBrowserHostPtr& host, IDispatch* disp,
                         const std::shared_ptr<ComObjectTable>& table)
    : JSObject(host), m_disp(disp), m_table(table) {
    m_table->add(this);
}

ComJSObject::~ComJSObject() {
    if (!m_table->remove(this))
        return;
    // The last reference went on another thread: the table keeps the
    // pointer for the main thread. A drain that the host refuses or drops
    // because it shuts down is made up for by its shutdown, which closes
    // the table.
    if (ActiveXBrowserHostPtr h = host())
        h->ScheduleOnMainThread([table = m_table] { table->releasePending(); });
}

ActiveXBrowserHostPtr ComJSObject::host() const {
    return std::static_pointer_cast<ActiveXBrowserHost>(getHost());
}

bool ComJSObject::findId(const std::string& name, DISPID& id) const {
    if (!m_disp)
        return false;
    std::wstring wide = toWide(name);
    IDispatchEx* ex = nullptr;
    if (SUCCEEDED(m_disp->QueryInterface(kIID_IDispatchEx, reinterpret_cast<void**>(&ex))) && ex) {
        BSTR b = SysAllocStringLen(wide.data(), UINT(wide.size()));
        HRESULT hr = ex->GetDispID(b, fdexNameCaseSensitive, &id);
        SysFreeString(b);
        ex->Release();
        return SUCCEEDED(hr);
    }
    LPOLESTR names[] = {const_cast<LPOLESTR>(wide.c_str())};
    return SUCCEEDED(m_disp->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id));
}

bool ComJSObject::HasMethodOnMainThread(const std::string& name) const {
    DISPID id;
    return findId(name, id);
}

bool ComJSObject::HasPropertyOnMainThread(const std::string& name) const {
    DISPID id;
    return findId(name, id);
}

variant ComJSObject::call(DISPID id, WORD flags, const VariantList& args, const char* what) {
    if (!m_disp)
        throw script_error("The browser host has shut down");
    ActiveXBrowserHostPtr h = host();
    std::vector<VARIANT> com(args.size());
    for (VARIANT& v : com)
        VariantInit(&v);
    auto clear = [&] {
        for (VARIANT& v : com)
            VariantClear(&v);
    };
    try {
        // COM takes the arguments last first.
        for (size_t i = 0; i < args.size(); ++i)
            toComVariant(args[i], &com[args.size() - 1 - i], h);
    } catch (...) {
        clear();
        throw;
    }
    DISPID putId = DISPID_PROPERTYPUT;
    DISPPARAMS params = {com.empty() ? nullptr : com.data(), nullptr, UINT(com.size()), 0};
    if (flags & DISPATCH_PROPERTYPUT) {
        params.rgdispidNamedArgs = &putId;
        params.cNamedArgs = 1;
    }
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO exception = {};
    UINT argError = 0;
    HRESULT hr;
    IDispatchEx* ex = nullptr;
    if (SUCCEEDED(m_disp->QueryInterface(kIID_IDispatchEx, reinterpret_cast<void**>(&ex))) && ex) {
        hr = ex->InvokeEx(id, LOCALE_USER_DEFAULT, flags, &params, &result, &exception, nullptr);
        ex->Release();
    } else {
        hr = m_disp->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, &result, &exception, &argError);
    }
    clear();
    std::string description;
    if (exception.bstrDescription)
        description = toUtf8(exception.bstrDescription);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrHelpFile);
    if (FAILED(hr)) {
        VariantClear(&result);
        throw script_error(description.empty() ? std::string(what) : description);
    }
    try {
        variant out = fromComVariant(result, h);
        VariantClear(&result);
        return out;
    } catch (...) {
        VariantClear(&result);
        throw;
    }
}

variant ComJSObject::GetPropertyOnMainThread(const std::string& name) {
    DISPID id;
    if (!findId(name, id))
        throw invalid_member(name);
    return call(id, DISPATCH_PROPERTYGET, VariantList(), "Could not get the property");
}

void ComJSObject::SetPropertyOnMainThread(const std::string& name, const variant& value) {
    DISPID id;
    if (!findId(name, id))
        throw invalid_member(name);
    call(id, DISPATCH_PROPERTYPUT, VariantList{value}, "Could not set the property");
}

variant ComJSObject::InvokeOnMainThread(const std::string& name, const VariantList& args) {
    DISPID id = DISPID_VALUE;
    if (!name.empty() && !findId(name, id))
        throw invalid_member(name);
    return call(id, DISPATCH_METHOD, args, "Method invocation failed");
}

std::vector<std::string> ComJSObject::getMemberNamesOnMainThread() const {
    std::vector<std::string> names;
    if (!m_disp)
        return names;
    IDispatchEx* ex = nullptr;
    if (FAILED(m_disp->QueryInterface(kIID_IDispatchEx, reinterpret_cast<void**>(&ex))) || !ex)
        return names;
    DISPID id = DISPID_STARTENUM;
    while (ex->GetNextDispID(fdexEnumAll, id, &id) == S_OK) {
        BSTR name = nullptr;
        if (SUCCEEDED(ex->GetMemberName(id, &name)) && name)
            names.push_back(toUtf8(name));
        SysFreeString(name);
    }
    ex->Release();
    return names;
}

} // namespace ActiveX
} // namespace FB
