#include "framework/activex/ComExports.h"

#include <psapi.h>

#include "framework/PluginCore.h"
#include "framework/activex/ComModule.h"
#include "framework/activex/ComVariant.h"
#include "framework/activex/RegistryScript.h"

namespace FB {
namespace ActiveX {

namespace {

// Set after the library-wide initialise of the COM side, cleared after its
// deinitialise.
bool libraryInitialized = false;

// The thread runs with the system's default locale while registration
// parses and writes.
class SystemThreadLocale {
public:
    SystemThreadLocale() : m_saved(GetThreadLocale()) { SetThreadLocale(LOCALE_SYSTEM_DEFAULT); }
    ~SystemThreadLocale() { SetThreadLocale(m_saved); }
    SystemThreadLocale(const SystemThreadLocale&) = delete;
    SystemThreadLocale& operator=(const SystemThreadLocale&) = delete;

private:
    LCID m_saved;
};

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Registration is per user except in the installer's harvesting tool.
void choosePerUserFromProcess() {
    if (!endsWith(processFileName(), "heat.exe"))
        setPerUserRegistration(true);
}

HRESULT registerAll() {
    SystemThreadLocale locale;
    HRESULT hr = updateRegistryFromResource(kAppIdScript, true);
    if (SUCCEEDED(hr))
        hr = updateRegistryFromResource(kControlScript, true);
    if (SUCCEEDED(hr))
        hr = registerTypeLibrary(true);
    return hr;
}

HRESULT unregisterAll() {
    SystemThreadLocale locale;
    HRESULT hr = updateRegistryFromResource(kControlScript, false);
    if (SUCCEEDED(hr))
        hr = registerTypeLibrary(false);
    if (SUCCEEDED(hr))
        hr = updateRegistryFromResource(kAppIdScript, false);
    return hr;
}

// "user" in any case, with its terminating zero: at most five characters.
bool isUserCommandLine(LPCWSTR commandLine) {
    if (!commandLine)
        return false;
    const wchar_t* user = L"user";
    for (int i = 0; i < 5; ++i) {
        wchar_t a = commandLine[i];
        wchar_t b = user[i];
        if (a >= L'A' && a <= L'Z')
            a = wchar_t(a - L'A' + L'a');
        if (a != b)
            return false;
        if (a == L'\0')
            return true;
    }
    return true;
}

} // namespace

std::string processFileName() {
    HMODULE first = nullptr;
    DWORD needed = 0;
    if (!EnumProcessModules(GetCurrentProcess(), &first, sizeof(first), &needed) || !first)
        return std::string();
    wchar_t name[260];
    DWORD n = GetModuleFileNameW(first, name, 260);
    if (n == 0)
        return std::string();
    return toUtf8(name, n);
}

bool comLibraryInitialized() {
    return libraryInitialized;
}

HRESULT DllGetClassObjectImpl(REFCLSID clsid, REFIID iid, void** ppv) {
    HRESULT hr = ComModule::getClassObject(clsid, iid, ppv);
    if (SUCCEEDED(hr) && !libraryInitialized) {
        PluginCore::setPlatform("Windows", "IE");
        factoryInstance()->libraryInitialize();
        libraryInitialized = true;
    }
    return hr;
}

HRESULT DllCanUnloadNowImpl() {
    HRESULT hr = ComModule::canUnloadNow();
    if (hr == S_FALSE && PluginCore::getActivePluginCount() > 0)
        return S_FALSE;
    if (!libraryInitialized)
        return hr;
    factoryInstance()->libraryDeinitialize();
    libraryInitialized = false;
    return hr;
}

HRESULT DllRegisterServerImpl() {
    choosePerUserFromProcess();
    HRESULT hr = registerAll();
    if (FAILED(hr))
        hr = updateRegistryFromResource(kControlScript, true);
    return hr;
}

HRESULT DllUnregisterServerImpl() {
    choosePerUserFromProcess();
    HRESULT hr = unregisterAll();
    if (FAILED(hr))
        hr = updateRegistryFromResource(kControlScript, false);
    return hr;
}

HRESULT DllInstallImpl(BOOL install, LPCWSTR commandLine) {
    setPerUserRegistration(isUserCommandLine(commandLine));
    HRESULT hr;
    if (install) {
        hr = DllRegisterServerImpl();
        if (FAILED(hr))
            DllUnregisterServerImpl();
    } else {
        hr = DllUnregisterServerImpl();
    }
    return hr;
}

} // namespace ActiveX
} // namespace FB
