// Where the suites that use npCorvaneTessline.dll find it: the build's
// path (CORVANE_DLL_PATH), as Wine sees it; and its control's class object.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <string>

#include "plugin/com/CorvaneTesslineComIds.h"

namespace comtest {

inline std::wstring winePath(const char* unixPath) {
    std::wstring out = L"Z:";
    for (const char* p = unixPath; *p; ++p)
        out += *p == '/' ? L'\\' : wchar_t(*p);
    return out;
}

#ifdef CORVANE_DLL_PATH
inline const std::wstring& dllPath() {
    static const std::wstring path = winePath(CORVANE_DLL_PATH);
    return path;
}

// The control's class object, straight from the DLL's export, without any
// registration; null when the DLL does not give it.
inline IClassFactory* dllControlClassObject() {
    static HMODULE dll = LoadLibraryW(dllPath().c_str());
    if (!dll)
        return nullptr;
    auto getClassObject = reinterpret_cast<HRESULT(WINAPI*)(REFCLSID, REFIID, void**)>(
        reinterpret_cast<void*>(GetProcAddress(dll, "DllGetClassObject")));
    IClassFactory* factory = nullptr;
    if (!getClassObject ||
        FAILED(getClassObject(CLSID_CorvaneTesslineControl, IID_IClassFactory, reinterpret_cast<void**>(&factory))))
        return nullptr;
    return factory;
}
#endif

} // namespace comtest
