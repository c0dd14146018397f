// The version of an installed program, from the uninstall entries in the
// registry.
#include "util/CorvaneIOUtilities.h"

#include <windows.h>

#include <cstring>
#include <vector>

namespace {

const wchar_t kUninstallPath[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Room for a value's data, in bytes. A larger value counts as missing.
constexpr DWORD kValueCapacity = 16383;

// Room for a sub-key's name, in characters, terminator included.
constexpr DWORD kNameCapacity = 255;

// Closes a key that was opened, once, however the scope is left.
class OpenKey {
public:
    explicit OpenKey(HKEY key) : m_key(key) {}
    ~OpenKey() { RegCloseKey(m_key); }
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;

private:
    HKEY m_key;
};

// Reads the value `name` of key as UTF-16 text, whatever its registry type:
// the first cbData / 2 units (an odd last byte is dropped), up to the first
// NUL. The NUL matters: a REG_SZ may be stored with its terminator or with
// several, and none of them belong to the text. False if the value is
// missing or does not fit in data.
bool readText(HKEY key, const wchar_t* name, std::vector<BYTE>& data, std::wstring& text) {
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS)
        return false;
    DWORD cbData = static_cast<DWORD>(data.size());
    if (RegQueryValueExW(key, name, nullptr, nullptr, data.data(), &cbData) != ERROR_SUCCESS)
        return false;

    const size_t units = cbData / sizeof(wchar_t);
    text.assign(units, L'\0');
    if (units)
        std::memcpy(&text[0], data.data(), units * sizeof(wchar_t));
    const size_t nul = text.find(L'\0');
    if (nul != std::wstring::npos)
        text.resize(nul);
    return true;
}

} // namespace

std::wstring QueryValue(HKEY hKey, const std::wstring& displayName) {
    std::vector<BYTE> data(kValueCapacity);
    std::wstring text;
    if (!readText(hKey, L"DisplayName", data, text) || text != displayName)
        return std::wstring();
    std::wstring version;
    if (!readText(hKey, L"DisplayVersion", data, version))
        return std::wstring();
    return version;
}

std::wstring QueryKey(HKEY hKey, const std::wstring& displayName) {
    DWORD cSubKeys = 0;
    if (RegQueryInfoKeyW(hKey, nullptr, nullptr, nullptr, &cSubKeys, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        return std::wstring();

    for (DWORD i = 0; i < cSubKeys; ++i) {
        wchar_t name[kNameCapacity] = {};
        DWORD cName = kNameCapacity;
        if (RegEnumKeyExW(hKey, i, name, &cName, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            continue;
        HKEY hSubKey = nullptr;
        if (RegOpenKeyExW(hKey, name, 0, KEY_READ, &hSubKey) != ERROR_SUCCESS)
            continue;
        std::wstring result;
        {
            OpenKey closer(hSubKey);
            result = QueryValue(hSubKey, displayName);
        }
        // An entry without a version does not count: go on looking.
        if (!result.empty())
            return result;
    }
    return std::wstring();
}

std::wstring installedVersion(const std::wstring& displayName) {
    // A 32-bit program on 64-bit Windows sees two machine-wide lists (its own
    // Wow6432Node view and the native one) and the current user's.
    struct Place {
        HKEY root;
        REGSAM access;
    };
    const Place places[] = {
        {HKEY_LOCAL_MACHINE, KEY_READ | KEY_WOW64_32KEY},
        {HKEY_LOCAL_MACHINE, KEY_READ | KEY_WOW64_64KEY},
        {HKEY_CURRENT_USER, KEY_READ},
    };

    std::wstring answer;
    for (const Place& place : places) {
        if (!answer.empty())
            break;
        HKEY hTestKey = nullptr;
        if (RegOpenKeyExW(place.root, kUninstallPath, 0, place.access, &hTestKey) != ERROR_SUCCESS)
            continue;
        OpenKey closer(hTestKey);
        answer = QueryKey(hTestKey, displayName);
    }
    return answer;
}
