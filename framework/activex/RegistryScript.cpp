#include "framework/activex/RegistryScript.h"

#include <oleauto.h>

#include <atomic>
#include <cstdlib>
#include <cwctype>
#include <sstream>

#include "framework/activex/ComIdentity.h"
#include "framework/activex/ComModule.h"
#include "framework/activex/ComVariant.h"

// Not declared by every SDK's oleauto.h.
extern "C" {
HRESULT WINAPI RegisterTypeLibForUser(ITypeLib* lib, OLECHAR* path, OLECHAR* helpDir);
HRESULT WINAPI UnRegisterTypeLibForUser(REFGUID libId, WORD major, WORD minor, LCID lcid, SYSKIND syskind);
}

namespace FB {
namespace ActiveX {

namespace {

std::atomic<bool> perUser{false};

enum class Op { Keep, Key, Fresh, Text, Dword, Sites };

struct Statement {
    Op op;
    bool userRoot;
    std::wstring path;
    std::wstring name;
    std::wstring value;
    bool hasValue = false;
};

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

bool substitute(const std::string& text, const std::map<std::string, std::wstring>& values, std::wstring& out) {
    out.clear();
    size_t i = 0;
    while (i < text.size()) {
        size_t p = text.find('%', i);
        if (p == std::string::npos) {
            out += toWide(text.substr(i));
            break;
        }
        out += toWide(text.substr(i, p - i));
        size_t q = text.find('%', p + 1);
        if (q == std::string::npos)
            return false;
        std::string name = text.substr(p + 1, q - p - 1);
        if (name.empty()) {
            out += L'%';
        } else {
            auto it = values.find(name);
            if (it == values.end())
                return false;
            out += it->second;
        }
        i = q + 1;
    }
    return true;
}

bool parse(const std::string& script, const std::map<std::string, std::wstring>& values,
           std::vector<Statement>& statements) {
    std::istringstream lines(script);
    std::string line;
    bool userRoot = false;
    bool inSection = false;
    while (std::getline(lines, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        if (line == "[classes]" || line == "[user]") {
            userRoot = line == "[user]";
            inSection = true;
            continue;
        }
        if (!inSection)
            return false;
        size_t sp = line.find_first_of(" \t");
        if (sp == std::string::npos)
            return false;
        std::string word = line.substr(0, sp);
        std::string rest = trim(line.substr(sp));
        Statement st;
        st.userRoot = userRoot;
        if (word == "keep")
            st.op = Op::Keep;
        else if (word == "key")
            st.op = Op::Key;
        else if (word == "fresh")
            st.op = Op::Fresh;
        else if (word == "text")
            st.op = Op::Text;
        else if (word == "dword")
            st.op = Op::Dword;
        else if (word == "sites")
            st.op = Op::Sites;
        else
            return false;
        std::string path = rest, name, value;
        bool hasValue = false;
        if (st.op == Op::Text || st.op == Op::Dword) {
            size_t colon = rest.find(':');
            size_t eq = rest.find('=');
            if (colon == std::string::npos || eq == std::string::npos || eq < colon)
                return false;
            path = trim(rest.substr(0, colon));
            name = trim(rest.substr(colon + 1, eq - colon - 1));
            value = trim(rest.substr(eq + 1));
            hasValue = true;
        } else if (st.op == Op::Key || st.op == Op::Fresh) {
            size_t eq = rest.find('=');
            if (eq != std::string::npos) {
                path = trim(rest.substr(0, eq));
                value = trim(rest.substr(eq + 1));
                hasValue = true;
            }
        }
        if (path.empty())
            return false;
        if (!substitute(path, values, st.path) || !substitute(name, values, st.name) ||
            !substitute(value, values, st.value))
            return false;
        st.hasValue = hasValue;
        statements.push_back(std::move(st));
    }
    return true;
}

HRESULT fromStatus(LSTATUS status) {
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status);
}

bool missing(LSTATUS status) {
    return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND;
}

class Roots {
public:
    ~Roots() {
        if (m_ownClasses && m_classes)
            RegCloseKey(m_classes);
    }
    HRESULT open() {
        if (!perUser.load()) {
            m_classes = HKEY_CLASSES_ROOT;
            return S_OK;
        }
        m_ownClasses = true;
        return fromStatus(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Classes", 0, nullptr, 0,
                                          KEY_ALL_ACCESS, nullptr, &m_classes, nullptr));
    }
    HKEY get(bool userRoot) const { return userRoot ? HKEY_CURRENT_USER : m_classes; }

private:
    HKEY m_classes = nullptr;
    bool m_ownClasses = false;
};

HRESULT createKey(HKEY root, const std::wstring& path, HKEY* key) {
    return fromStatus(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key, nullptr));
}

HRESULT setText(HKEY root, const std::wstring& path, const std::wstring& name, const std::wstring& value) {
    HKEY key;
    HRESULT hr = createKey(root, path, &key);
    if (FAILED(hr))
        return hr;
    LSTATUS status = RegSetValueExW(key, name.empty() ? nullptr : name.c_str(), 0, REG_SZ,
                                    reinterpret_cast<const BYTE*>(value.c_str()),
                                    DWORD((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return fromStatus(status);
}

HRESULT deleteTree(HKEY root, const std::wstring& path) {
    LSTATUS status = RegDeleteTreeW(root, path.c_str());
    if (status != ERROR_SUCCESS && !missing(status))
        return fromStatus(status);
    status = RegDeleteKeyW(root, path.c_str());
    if (status != ERROR_SUCCESS && !missing(status))
        return fromStatus(status);
    return S_OK;
}

HRESULT install(const Statement& st, HKEY root, const std::vector<std::wstring>& sites) {
    switch (st.op) {
    case Op::Fresh: {
        HRESULT hr = deleteTree(root, st.path);
        if (FAILED(hr))
            return hr;
    }
        [[fallthrough]];
    case Op::Keep:
    case Op::Key: {
        if (st.hasValue)
            return setText(root, st.path, L"", st.value);
        HKEY key;
        HRESULT hr = createKey(root, st.path, &key);
        if (SUCCEEDED(hr))
            RegCloseKey(key);
        return hr;
    }
    case Op::Text:
        return setText(root, st.path, st.name, st.value);
    case Op::Dword: {
        wchar_t* end = nullptr;
        DWORD number = DWORD(wcstoul(st.value.c_str(), &end, 0));
        if (st.value.empty() || (end && *end))
            return E_INVALIDARG;
        HKEY key;
        HRESULT hr = createKey(root, st.path, &key);
        if (FAILED(hr))
            return hr;
        LSTATUS status = RegSetValueExW(key, st.name.empty() ? nullptr : st.name.c_str(), 0, REG_DWORD,
                                        reinterpret_cast<const BYTE*>(&number), sizeof(number));
        RegCloseKey(key);
        return fromStatus(status);
    }
    case Op::Sites:
        for (const std::wstring& site : sites) {
            HKEY key;
            HRESULT hr = createKey(root, st.path + L"\\" + site, &key);
            if (FAILED(hr))
                return hr;
            RegCloseKey(key);
        }
        return S_OK;
    }
    return E_UNEXPECTED;
}

HRESULT remove(const Statement& st, HKEY root) {
    switch (st.op) {
    case Op::Keep:
        return S_OK;
    case Op::Key:
    case Op::Fresh:
    case Op::Sites:
        return deleteTree(root, st.path);
    case Op::Text:
    case Op::Dword: {
        HKEY key;
        LSTATUS status = RegOpenKeyExW(root, st.path.c_str(), 0, KEY_SET_VALUE, &key);
        if (missing(status))
            return S_OK;
        if (status != ERROR_SUCCESS)
            return fromStatus(status);
        status = RegDeleteValueW(key, st.name.empty() ? nullptr : st.name.c_str());
        RegCloseKey(key);
        return missing(status) ? S_OK : fromStatus(status);
    }
    }
    return E_UNEXPECTED;
}

std::wstring guidText(const GUID& guid) {
    wchar_t buffer[64] = {};
    StringFromGUID2(guid, buffer, 64);
    return buffer;
}

} // namespace

void setPerUserRegistration(bool on) {
    perUser = on;
}

bool perUserRegistration() {
    return perUser.load();
}

HRESULT runRegistryScript(const std::string& script, bool doInstall,
                          const std::map<std::string, std::wstring>& values,
                          const std::vector<std::wstring>& sites) {
    std::vector<Statement> statements;
    if (!parse(script, values, statements))
        return E_INVALIDARG;
    Roots roots;
    HRESULT hr = roots.open();
    if (FAILED(hr))
        return hr;
    if (doInstall) {
        for (const Statement& st : statements) {
            hr = install(st, roots.get(st.userRoot), sites);
            if (FAILED(hr))
                return hr;
        }
        return S_OK;
    }
    // Removal goes on past a failure and reports the first one.
    HRESULT first = S_OK;
    for (auto it = statements.rbegin(); it != statements.rend(); ++it) {
        hr = remove(*it, roots.get(it->userRoot));
        if (FAILED(hr) && SUCCEEDED(first))
            first = hr;
    }
    return first;
}

std::map<std::string, std::wstring> registrationValues() {
    const ComIdentity& id = comIdentity();
    return {
        {"MODULE", ComModule::path()},
        {"CLSID", guidText(id.controlClassId)},
        {"APPID", guidText(id.appId)},
        {"LIBID", guidText(id.typeLibraryId)},
        {"PLUGINID", toWide(id.pluginId ? id.pluginId : "")},
    };
}

std::vector<std::wstring> allowedSites() {
    std::vector<std::wstring> sites;
    const char* variable = comIdentity().allowedSitesVariable;
    if (!variable || !*variable)
        return sites;
    std::wstring name = toWide(variable);
    DWORD n = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (n == 0)
        return sites;
    std::wstring text(n, L'\0');
    n = GetEnvironmentVariableW(name.c_str(), &text[0], n);
    text.resize(n);
    std::wstring current;
    auto flush = [&] {
        size_t b = current.find_first_not_of(L" \t");
        if (b != std::wstring::npos) {
            size_t e = current.find_last_not_of(L" \t");
            sites.push_back(current.substr(b, e - b + 1));
        }
        current.clear();
    };
    for (wchar_t c : text) {
        if (c == L';' || c == L',')
            flush();
        else
            current += c;
    }
    flush();
    return sites;
}

HRESULT updateRegistryFromResource(UINT resourceId, bool doInstall) {
    HMODULE module = ComModule::handle();
    HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(resourceId), L"REGISTRY");
    if (!resource)
        return HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND);
    HGLOBAL loaded = LoadResource(module, resource);
    const void* data = loaded ? LockResource(loaded) : nullptr;
    if (!data)
        return HRESULT_FROM_WIN32(GetLastError());
    std::string script(static_cast<const char*>(data), SizeofResource(module, resource));
    // A byte-order mark is not part of the text.
    if (script.size() >= 3 && script.compare(0, 3, "\xEF\xBB\xBF") == 0)
        script.erase(0, 3);
    return runRegistryScript(script, doInstall, registrationValues(), allowedSites());
}

HRESULT registerTypeLibrary(bool doInstall) {
    std::wstring path = ComModule::path();
    ITypeLib* lib = nullptr;
    HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, &lib);
    if (FAILED(hr))
        return hr;
    if (doInstall) {
        std::wstring helpDir = path.substr(0, path.find_last_of(L"\\/") + 1);
        if (perUser.load())
            hr = RegisterTypeLibForUser(lib, &path[0], helpDir.empty() ? nullptr : &helpDir[0]);
        else
            hr = RegisterTypeLib(lib, &path[0], helpDir.empty() ? nullptr : &helpDir[0]);
    } else {
        TLIBATTR* attr = nullptr;
        hr = lib->GetLibAttr(&attr);
        if (SUCCEEDED(hr)) {
            if (perUser.load())
                hr = UnRegisterTypeLibForUser(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid,
                                              attr->syskind);
            else
                hr = UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid,
                                       attr->syskind);
            lib->ReleaseTLibAttr(attr);
            // Nothing registered is nothing to remove.
            if (hr == TYPE_E_REGISTRYACCESS || hr == TYPE_E_LIBNOTREGISTERED)
                hr = S_OK;
        }
    }
    lib->Release();
    return hr;
}

} // namespace ActiveX
} // namespace FB
