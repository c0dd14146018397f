// Where the suites that use npCorvaneTessline.dll find it: the build's
// path (CORVANE_DLL_PATH), as Wine sees it.
#pragma once

#include <string>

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
#endif

} // namespace comtest
