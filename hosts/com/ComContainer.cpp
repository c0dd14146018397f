#include "hosts/com/ComContainer.h"

#include <cstring>
#include <cwchar>

namespace comhost {

namespace {

// SID_SHTMLWindow (IID_IHTMLWindow2).
const GUID SID_PageWindow = {0x332c4427, 0x26cb, 0x11d0, {0xb4, 0x83, 0x00, 0xc0, 0x4f, 0xd9, 0x01, 0x19}};

std::wstring formatNumber(double d) {
    wchar_t buffer[64];
    swprintf(buffer, 64, L"%.15g", d);
    return buffer;
}

} // namespace

std::wstring Value::text() const {
    VARIANT plain;
    VariantInit(&plain);
    VariantCopyInd(&plain, const_cast<VARIANT*>(&m_v));
    std::wstring out;
    switch (V_VT(&plain)) {
    case VT_EMPTY:
        out = L"undefined";
        break;
    case VT_NULL:
        out = L"null";
        break;
    case VT_BOOL:
        out = V_BOOL(&plain) ? L"true" : L"false";
        break;
    case VT_R8:
        out = formatNumber(V_R8(&plain));
        break;
    case VT_R4:
        out = formatNumber(V_R4(&plain));
        break;
    case VT_BSTR:
        out.assign(V_BSTR(&plain) ? V_BSTR(&plain) : L"", V_BSTR(&plain) ? SysStringLen(V_BSTR(&plain)) : 0);
        break;
    case VT_DISPATCH:
        out = L"[object]";
        break;
    default: {
        VARIANT t;
        VariantInit(&t);
        if (SUCCEEDED(VariantChangeType(&t, &plain, 0, VT_BSTR)))
            out.assign(V_BSTR(&t), SysStringLen(V_BSTR(&t)));
        VariantClear(&t);
    }
    }
    VariantClear(&plain);
    return out;
}

// --- DispatchObject ---

STDMETHODIMP DispatchObject::QueryInterface(REFIID iid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch)) {
        *ppv = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) DispatchObject::AddRef() {
    return ULONG(InterlockedIncrement(&m_refs));
}

STDMETHODIMP_(ULONG) DispatchObject::Release() {
    if (GetCurrentThreadId() != m_thread)
        InterlockedIncrement(&m_releasesOffThread);
    LONG n = InterlockedDecrement(&m_refs);
    if (n == 0)
        delete this;
    return ULONG(n);
}

STDMETHODIMP DispatchObject::GetTypeInfoCount(UINT* count) {
    if (count)
        *count = 0;
    return S_OK;
}

STDMETHODIMP DispatchObject::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
    if (info)
        *info = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP DispatchObject::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
    if (count != 1)
        return DISP_E_UNKNOWNNAME;
    std::wstring name(names[0]);
    if (!has(name)) {
        ids[0] = DISPID_UNKNOWN;
        return DISP_E_UNKNOWNNAME;
    }
    std::lock_guard<std::mutex> guard(m_idLock);
    auto it = m_ids.find(name);
    if (it == m_ids.end()) {
        DISPID id = DISPID(m_ids.size() + 1);
        it = m_ids.emplace(name, id).first;
        m_names[id] = name;
    }
    ids[0] = it->second;
    return S_OK;
}

STDMETHODIMP DispatchObject::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                    EXCEPINFO*, UINT*) {
    std::wstring name;
    if (id != DISPID_VALUE) {
        std::lock_guard<std::mutex> guard(m_idLock);
        auto it = m_names.find(id);
        if (it == m_names.end())
            return DISP_E_MEMBERNOTFOUND;
        name = it->second;
    }
    std::vector<Value> args;
    if (params) {
        for (UINT i = params->cArgs; i > params->cNamedArgs; --i) {
            Value v;
            VariantCopyInd(v.get(), &params->rgvarg[i - 1]);
            args.push_back(v);
        }
    }
    if (result)
        VariantInit(result);
    return call(name, flags, args, result);
}

// --- Console, PageWindow, RecordingCallback ---

std::vector<std::wstring> Console::lines() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lines;
}

HRESULT Console::call(const std::wstring& name, WORD, const std::vector<Value>& args, VARIANT*) {
    if (name != L"log")
        return DISP_E_MEMBERNOTFOUND;
    std::lock_guard<std::mutex> guard(m_lock);
    m_lines.push_back(args.empty() ? std::wstring() : args[0].text());
    return S_OK;
}

PageWindow* PageWindow::create(bool withConsole, const std::vector<std::pair<std::wstring, IDispatch*>>& functions) {
    auto* window = new PageWindow();
    if (withConsole)
        window->m_console = Console::create();
    for (const auto& f : functions) {
        if (!f.second || window->m_functions.count(f.first))
            continue;
        f.second->AddRef();
        window->m_functions[f.first] = f.second;
    }
    return window;
}

PageWindow::~PageWindow() {
    if (m_console)
        m_console->Release();
    for (auto& f : m_functions)
        f.second->Release();
}

bool PageWindow::has(const std::wstring& name) const {
    return (m_console && name == L"console") || m_functions.count(name) != 0;
}

HRESULT PageWindow::call(const std::wstring& name, WORD flags, const std::vector<Value>&, VARIANT* result) {
    if (!(flags & DISPATCH_PROPERTYGET))
        return DISP_E_MEMBERNOTFOUND;
    IDispatch* value = nullptr;
    if (name == L"console" && m_console)
        value = m_console;
    else if (m_functions.count(name))
        value = m_functions.at(name);
    if (!value)
        return DISP_E_MEMBERNOTFOUND;
    if (result) {
        V_VT(result) = VT_DISPATCH;
        V_DISPATCH(result) = value;
        value->AddRef();
    }
    return S_OK;
}

// --- PropertyBag ---

PropertyBag* PropertyBag::create(const std::vector<std::pair<std::wstring, Value>>& params, bool listing) {
    return new PropertyBag(params, listing);
}

STDMETHODIMP PropertyBag::QueryInterface(REFIID iid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IPropertyBag))
        *ppv = static_cast<IPropertyBag*>(this);
    else if (m_listing && IsEqualIID(iid, IID_IPropertyBag2))
        *ppv = static_cast<IPropertyBag2*>(this);
    else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) PropertyBag::AddRef() {
    return ULONG(InterlockedIncrement(&m_refs));
}

STDMETHODIMP_(ULONG) PropertyBag::Release() {
    LONG n = InterlockedDecrement(&m_refs);
    if (n == 0)
        delete this;
    return ULONG(n);
}

HRESULT PropertyBag::readOne(const std::wstring& name, VARTYPE type, VARIANT* value) {
    if (!value)
        return E_POINTER;
    // Names of <param>s are case-blind; the first of a name is found.
    for (auto& p : m_params) {
        if (_wcsicmp(p.first.c_str(), name.c_str()) != 0)
            continue;
        VariantClear(value);
        if (type == VT_EMPTY)
            return VariantCopy(value, p.second.get());
        return VariantChangeType(value, p.second.get(), 0, type);
    }
    return E_INVALIDARG;
}

STDMETHODIMP PropertyBag::Read(LPCOLESTR name, VARIANT* value, IErrorLog*) {
    if (!name || !value)
        return E_POINTER;
    return readOne(name, V_VT(value), value);
}

STDMETHODIMP PropertyBag::Write(LPCOLESTR, VARIANT*) {
    return E_NOTIMPL;
}

STDMETHODIMP PropertyBag::Read(ULONG count, PROPBAG2* bags, IErrorLog*, VARIANT* values, HRESULT* results) {
    if (!bags || !values || !results)
        return E_POINTER;
    HRESULT all = S_OK;
    for (ULONG i = 0; i < count; ++i) {
        VariantInit(&values[i]);
        results[i] = bags[i].pstrName ? readOne(bags[i].pstrName, bags[i].vt, &values[i]) : E_POINTER;
        if (FAILED(results[i]))
            all = E_FAIL;
    }
    return all;
}

STDMETHODIMP PropertyBag::Write(ULONG, PROPBAG2*, VARIANT*) {
    return E_NOTIMPL;
}

STDMETHODIMP PropertyBag::CountProperties(ULONG* count) {
    if (!count)
        return E_POINTER;
    *count = ULONG(m_params.size());
    return S_OK;
}

STDMETHODIMP PropertyBag::GetPropertyInfo(ULONG first, ULONG count, PROPBAG2* bags, ULONG* got) {
    if (!bags || !got)
        return E_POINTER;
    *got = 0;
    if (first >= m_params.size())
        return E_INVALIDARG;
    for (ULONG i = 0; i < count && first + i < m_params.size(); ++i) {
        const auto& p = m_params[first + i];
        PROPBAG2& b = bags[i];
        b = PROPBAG2{};
        b.dwType = PROPBAG2_TYPE_DATA;
        b.vt = p.second.type();
        b.cfType = 0;
        const size_t bytes = (p.first.size() + 1) * sizeof(wchar_t);
        b.pstrName = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
        if (!b.pstrName)
            return E_OUTOFMEMORY;
        std::memcpy(b.pstrName, p.first.c_str(), bytes);
        ++*got;
    }
    return S_OK;
}

STDMETHODIMP PropertyBag::LoadObject(LPCOLESTR, DWORD, IUnknown*, IErrorLog*) {
    return E_NOTIMPL;
}

std::vector<std::wstring> Call::texts() const {
    std::vector<std::wstring> out;
    for (const Value& v : args)
        out.push_back(v.text());
    return out;
}

std::vector<Call> RecordingCallback::calls() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_calls;
}

size_t RecordingCallback::count() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_calls.size();
}

HRESULT RecordingCallback::call(const std::wstring& name, WORD, const std::vector<Value>& args, VARIANT*) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_calls.push_back(Call{name, args, GetCurrentThreadId()});
    return S_OK;
}

// --- ClientSite ---

ClientSite* ClientSite::create(IDispatch* window) {
    return new ClientSite(window);
}

ClientSite::ClientSite(IDispatch* window) : m_window(window) {
    if (m_window)
        m_window->AddRef();
}

ClientSite::~ClientSite() {
    if (m_window)
        m_window->Release();
}

STDMETHODIMP ClientSite::QueryInterface(REFIID iid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IOleClientSite))
        *ppv = static_cast<IOleClientSite*>(this);
    else if (IsEqualIID(iid, IID_IServiceProvider))
        *ppv = static_cast<IServiceProvider*>(this);
    else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) ClientSite::AddRef() {
    return ULONG(InterlockedIncrement(&m_refs));
}

STDMETHODIMP_(ULONG) ClientSite::Release() {
    LONG n = InterlockedDecrement(&m_refs);
    if (n == 0)
        delete this;
    return ULONG(n);
}

STDMETHODIMP ClientSite::GetMoniker(DWORD, DWORD, IMoniker** moniker) {
    if (moniker)
        *moniker = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP ClientSite::GetContainer(IOleContainer** container) {
    if (container)
        *container = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP ClientSite::QueryService(REFGUID service, REFIID iid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (IsEqualGUID(service, SID_PageWindow) && m_window)
        return m_window->QueryInterface(iid, ppv);
    return E_NOINTERFACE;
}

// --- Container ---

Container::Container() = default;

Container::~Container() {
    close();
}

HRESULT Container::create(const wchar_t* progId, bool withConsole) {
    Page page;
    page.withConsole = withConsole;
    return create(progId, page);
}

HRESULT Container::createFrom(IClassFactory* factory, bool withConsole) {
    Page page;
    page.withConsole = withConsole;
    return createFrom(factory, page);
}

HRESULT Container::create(const wchar_t* progId, const Page& page) {
    CLSID clsid;
    HRESULT hr = CLSIDFromProgID(progId, &clsid);
    if (FAILED(hr))
        return hr;
    IUnknown* object = nullptr;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object));
    if (FAILED(hr))
        return hr;
    hr = site(object, page);
    object->Release();
    return hr;
}

HRESULT Container::createFrom(IClassFactory* factory, const Page& page) {
    IUnknown* object = nullptr;
    HRESULT hr = factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object));
    if (FAILED(hr))
        return hr;
    hr = site(object, page);
    object->Release();
    return hr;
}

HRESULT Container::giveParams(IUnknown* object, const Page& page) {
    IPersistPropertyBag* persist = nullptr;
    if (SUCCEEDED(object->QueryInterface(IID_IPersistPropertyBag, reinterpret_cast<void**>(&persist)))) {
        HRESULT hr;
        if (page.params.empty()) {
            hr = persist->InitNew();
        } else {
            PropertyBag* bag = PropertyBag::create(page.params, page.listingBag);
            hr = persist->Load(bag, nullptr);
            bag->Release();
        }
        persist->Release();
        return hr;
    }
    IPersistStreamInit* stream = nullptr;
    if (SUCCEEDED(object->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&stream)))) {
        HRESULT hr = stream->InitNew();
        stream->Release();
        return hr;
    }
    // A control that keeps nothing: nothing to give.
    return S_OK;
}

HRESULT Container::site(IUnknown* object, const Page& page) {
    close();
    HRESULT hr = object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&m_control));
    if (FAILED(hr))
        return hr;
    hr = object->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&m_oleObject));
    if (FAILED(hr)) {
        close();
        return hr;
    }
    m_window = PageWindow::create(page.withConsole, page.functions);
    m_site = ClientSite::create(m_window);
    DWORD misc = 0;
    if (FAILED(m_oleObject->GetMiscStatus(DVASPECT_CONTENT, &misc)))
        misc = 0;
    const bool siteFirst = (misc & OLEMISC_SETCLIENTSITEFIRST) != 0;
    hr = siteFirst ? m_oleObject->SetClientSite(m_site) : S_OK;
    if (SUCCEEDED(hr))
        hr = giveParams(object, page);
    if (SUCCEEDED(hr) && !siteFirst)
        hr = m_oleObject->SetClientSite(m_site);
    if (FAILED(hr))
        close();
    return hr;
}

void Container::close() {
    if (m_oleObject) {
        m_oleObject->Close(OLECLOSE_NOSAVE);
        m_oleObject->SetClientSite(nullptr);
        m_oleObject->Release();
        m_oleObject = nullptr;
    }
    if (m_control) {
        m_control->Release();
        m_control = nullptr;
    }
    if (m_site) {
        m_site->Release();
        m_site = nullptr;
    }
    if (m_window) {
        m_window->Release();
        m_window = nullptr;
    }
}

CallResult Container::invoke(const wchar_t* name, WORD flags, const std::vector<Value>& args) {
    CallResult out;
    if (!m_control) {
        out.hr = E_UNEXPECTED;
        return out;
    }
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = DISPID_UNKNOWN;
    out.hr = m_control->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(out.hr))
        return out;
    std::vector<VARIANT> com(args.size());
    for (VARIANT& v : com)
        VariantInit(&v);
    // IDispatch takes the arguments last first.
    for (size_t i = 0; i < args.size(); ++i)
        VariantCopy(&com[args.size() - 1 - i], const_cast<VARIANT*>(&args[i].ref()));
    DISPID putId = DISPID_PROPERTYPUT;
    DISPPARAMS params = {com.empty() ? nullptr : com.data(), nullptr, UINT(com.size()), 0};
    if (flags & DISPATCH_PROPERTYPUT) {
        params.rgdispidNamedArgs = &putId;
        params.cNamedArgs = 1;
    }
    EXCEPINFO exception = {};
    UINT argError = 0;
    out.hr = m_control->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, out.value.get(), &exception,
                               &argError);
    for (VARIANT& v : com)
        VariantClear(&v);
    if (exception.bstrDescription)
        out.exception.assign(exception.bstrDescription, SysStringLen(exception.bstrDescription));
    out.scode = exception.scode;
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrHelpFile);
    return out;
}

CallResult Container::call(const wchar_t* name, const std::vector<Value>& args) {
    return invoke(name, DISPATCH_METHOD, args);
}

CallResult Container::get(const wchar_t* name) {
    return invoke(name, DISPATCH_PROPERTYGET, {});
}

CallResult Container::put(const wchar_t* name, const Value& value) {
    return invoke(name, DISPATCH_PROPERTYPUT, {value});
}

void Container::pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

bool Container::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pump();
        if (done())
            return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // Woken by any message; the short wait lets done() see other threads.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, DWORD(left < 20 ? left : 20), QS_ALLINPUT);
    }
}

DWORD runProcess(const std::wstring& commandLine, DWORD timeoutMs) {
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    std::wstring line = commandLine;
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return DWORD(-1);
    DWORD code = DWORD(-1);
    if (WaitForSingleObject(pi.hProcess, timeoutMs) == WAIT_OBJECT_0)
        GetExitCodeProcess(pi.hProcess, &code);
    else
        TerminateProcess(pi.hProcess, DWORD(-1));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

DWORD runRegsvr32(const std::wstring& arguments) {
    return runProcess(L"regsvr32.exe " + arguments);
}

} // namespace comhost
