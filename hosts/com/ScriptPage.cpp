/*
 * Starts one JScript engine and evaluates expressions in it, one at a time. The constructor makes
 * the engine, hands it the site and names the object; a step that fails leaves its reason in
 * m_failure, and evaluate then answers with that text without touching the engine. The engine
 * calls back into Site to get the object behind the name and to report a script error. The site
 * keeps the error's text until evaluate collects it after the parse call.
 */
#include "hosts/com/ScriptPage.h"

#include <activscp.h>

namespace comhost {

namespace {

// JScript's class: {F414C260-6AC0-11CF-B6D1-00AA00BBBB58}.
const CLSID kCLSID_JScript = {0xf414c260, 0x6ac0, 0x11cf, {0xb6, 0xd1, 0x00, 0xaa, 0x00, 0xbb, 0xbb, 0x58}};
// IActiveScriptParse of a 32-bit engine: {BB1A2AE2-A4F9-11CF-8F20-00805F2CD064}.
const IID kIID_IActiveScriptParse32 = {0xbb1a2ae2, 0xa4f9, 0x11cf, {0x8f, 0x20, 0x00, 0x80, 0x5f, 0x2c, 0xd0, 0x64}};

// The longest text passed in here has 27 characters; with " failed: 0x" and 8 hex digits that
// makes 46, which fits the buffer of 96.
std::wstring hresultText(const wchar_t* what, HRESULT hr) {
    wchar_t buffer[96];
    swprintf(buffer, 96, L"%ls failed: 0x%08lx", what, static_cast<unsigned long>(hr));
    return buffer;
}

} // namespace

// The engine's site: hands out the one named object and keeps the last
// script error's description.
class ScriptPage::Site : public IActiveScriptSite {
public:
    explicit Site(IDispatch* plugin) : m_plugin(plugin) { m_plugin->AddRef(); }

    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IActiveScriptSite)) {
            *ppv = static_cast<IActiveScriptSite*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(InterlockedIncrement(&m_refs)); }
    STDMETHODIMP_(ULONG) Release() override {
        // The count is kept in a local because m_refs is gone once the object deletes itself.
        LONG n = InterlockedDecrement(&m_refs);
        if (n == 0)
            delete this;
        return ULONG(n);
    }

    STDMETHODIMP GetLCID(LCID* lcid) override {
        if (lcid)
            *lcid = LOCALE_USER_DEFAULT;
        return S_OK;
    }
    STDMETHODIMP GetItemInfo(LPCOLESTR name, DWORD mask, IUnknown** item, ITypeInfo** info) override {
        if (item)
            *item = nullptr;
        if (info)
            *info = nullptr;
        // The match is case-sensitive, so Plugin is not found.
        if (!name || wcscmp(name, L"plugin") != 0)
            return TYPE_E_ELEMENTNOTFOUND;
        if ((mask & SCRIPTINFO_IUNKNOWN) && item) {
            *item = m_plugin;
            // The engine gets a reference of its own, apart from the one the site holds until its
            // destructor.
            m_plugin->AddRef();
        }
        return S_OK;
    }
    STDMETHODIMP GetDocVersionString(BSTR* version) override {
        if (version)
            *version = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP OnScriptTerminate(const VARIANT*, const EXCEPINFO*) override { return S_OK; }
    STDMETHODIMP OnStateChange(SCRIPTSTATE) override { return S_OK; }
    STDMETHODIMP OnScriptError(IActiveScriptError* error) override {
        EXCEPINFO info = {};
        // Set first so that an error without a description still leaves text; evaluate falls back
        // to the HRESULT only when this is empty.
        m_error = L"(no description)";
        if (error && SUCCEEDED(error->GetExceptionInfo(&info))) {
            if (info.bstrDescription)
                m_error = info.bstrDescription;
            // GetExceptionInfo hands these strings over to the caller to free; SysFreeString
            // accepts null.
            SysFreeString(info.bstrDescription);
            SysFreeString(info.bstrSource);
            SysFreeString(info.bstrHelpFile);
        }
        return S_OK;
    }
    STDMETHODIMP OnEnterScript() override { return S_OK; }
    STDMETHODIMP OnLeaveScript() override { return S_OK; }

    // The description of the error since the last call, if any.
    std::wstring takeError() {
        std::wstring e;
        e.swap(m_error);
        return e;
    }

private:
    virtual ~Site() { m_plugin->Release(); }
    LONG m_refs = 1;
    IDispatch* m_plugin;
    std::wstring m_error;
};

ScriptPage::ScriptPage(IDispatch* plugin) {
    if (!plugin) {
        m_failure = L"no object for the page";
        return;
    }
    HRESULT hr = CoCreateInstance(kCLSID_JScript, nullptr, CLSCTX_INPROC_SERVER, IID_IActiveScript,
                                  reinterpret_cast<void**>(&m_engine));
    if (FAILED(hr)) {
        m_engine = nullptr;
        m_failure = hresultText(L"making the JScript engine", hr);
        return;
    }
    // Starts with a count of one, which belongs to the page and is released in the destructor.
    m_site = new Site(plugin);
    IActiveScriptParse32* parse = nullptr;
    hr = m_engine->QueryInterface(kIID_IActiveScriptParse32, reinterpret_cast<void**>(&parse));
    if (SUCCEEDED(hr)) {
        hr = parse->InitNew();
        parse->Release();
    }
    // Each step runs only if the one before it succeeded, so hr keeps the first failure for the
    // message below.
    if (SUCCEEDED(hr))
        hr = m_engine->SetScriptSite(m_site);
    if (SUCCEEDED(hr))
        hr = m_engine->AddNamedItem(L"plugin", SCRIPTITEM_ISVISIBLE);
    if (SUCCEEDED(hr))
        hr = m_engine->SetScriptState(SCRIPTSTATE_CONNECTED);
    if (FAILED(hr))
        m_failure = hresultText(L"starting the JScript engine", hr);
}

ScriptPage::~ScriptPage() {
    if (m_engine) {
        // Close makes the engine let go of its site and named object. The page releases the site
        // last, so it outlives any call the engine makes while closing.
        m_engine->Close();
        m_engine->Release();
    }
    if (m_site)
        m_site->Release();
}

std::wstring ScriptPage::evaluate(const std::wstring& expression) {
    if (!m_failure.empty())
        return L"error: " + m_failure;
    IActiveScriptParse32* parse = nullptr;
    HRESULT hr = m_engine->QueryInterface(kIID_IActiveScriptParse32, reinterpret_cast<void**>(&parse));
    if (FAILED(hr))
        return L"error: " + hresultText(L"IActiveScriptParse", hr);
    Value result;
    EXCEPINFO exception = {};
    // The flag makes the engine return the expression's value in result, so 1 + 2 gives the text
    // 3.
    hr = parse->ParseScriptText(expression.c_str(), nullptr, nullptr, nullptr, 0, 0, SCRIPTTEXT_ISEXPRESSION,
                                result.get(), &exception);
    parse->Release();
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrHelpFile);
    // Taken on success too, which empties the site's text, so a later evaluation can't show an old
    // error.
    std::wstring error = m_site->takeError();
    if (FAILED(hr))
        return L"error: " + (error.empty() ? hresultText(L"the script", hr) : error);
    return result.text();
}

} // namespace comhost
