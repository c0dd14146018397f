// An installed program as the uninstall registry records it, under the
// current user, for getDriverVersion to find; removed again with the object.
#pragma once

#include <windows.h>

#include <string>

namespace test {

class UninstallEntry {
public:
    // keyName: the entry's own sub-key; pick one no other test uses.
    UninstallEntry(const std::wstring& keyName, const std::wstring& displayName, const std::wstring& version)
        : mPath(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + keyName) {
        HKEY key;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, mPath.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
            ERROR_SUCCESS)
            return;
        mMade = set(key, L"DisplayName", displayName) && set(key, L"DisplayVersion", version);
        RegCloseKey(key);
    }
    ~UninstallEntry() { RegDeleteKeyW(HKEY_CURRENT_USER, mPath.c_str()); }
    UninstallEntry(const UninstallEntry&) = delete;
    UninstallEntry& operator=(const UninstallEntry&) = delete;

    bool made() const { return mMade; }

private:
    static bool set(HKEY key, const wchar_t* value, const std::wstring& text) {
        return RegSetValueExW(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                              DWORD((text.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    }

    std::wstring mPath;
    bool mMade = false;
};

} // namespace test
