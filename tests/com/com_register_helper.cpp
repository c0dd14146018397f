// Calls one registration export of a DLL, so that the tests can run it from
// a process of a chosen file name:
//
//   com_register_helper <dll> register|unregister|install|uninstall [command line]
//
// The exit code is the export's HRESULT; -1 when the DLL or the export
// cannot be found.
#include <windows.h>
#include <shellapi.h>

#include <cwchar>

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc < 3)
        return -1;
    HMODULE dll = LoadLibraryW(argv[1]);
    if (!dll)
        return -1;
    const wchar_t* op = argv[2];
    const wchar_t* commandLine = argc > 3 ? argv[3] : nullptr;
    HRESULT hr = -1;
    if (wcscmp(op, L"register") == 0 || wcscmp(op, L"unregister") == 0) {
        auto fn = reinterpret_cast<HRESULT(WINAPI*)()>(reinterpret_cast<void*>(
            GetProcAddress(dll, wcscmp(op, L"register") == 0 ? "DllRegisterServer" : "DllUnregisterServer")));
        if (fn)
            hr = fn();
    } else if (wcscmp(op, L"install") == 0 || wcscmp(op, L"uninstall") == 0) {
        auto fn = reinterpret_cast<HRESULT(WINAPI*)(BOOL, LPCWSTR)>(
            reinterpret_cast<void*>(GetProcAddress(dll, "DllInstall")));
        if (fn)
            hr = fn(wcscmp(op, L"install") == 0, commandLine);
    }
    FreeLibrary(dll);
    LocalFree(argv);
    return int(hr);
}
