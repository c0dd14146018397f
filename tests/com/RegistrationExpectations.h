// What registry scripts 101 and 103 write, checked key by key and value by
// value, and what unregistration must leave.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>

#include "plugin/com/CorvaneTesslineComIds.h"
#include "tests/com/RegistryCheck.h"

namespace comtest {

// Where the classes went: HKEY_CURRENT_USER\Software\Classes when per user,
// HKEY_LOCAL_MACHINE\Software\Classes when per machine.
struct ClassesRoot {
    HKEY root;
    const wchar_t* prefix;
};
const ClassesRoot kPerUser = {HKEY_CURRENT_USER, L"Software\\Classes\\"};
const ClassesRoot kPerMachine = {HKEY_LOCAL_MACHINE, L"Software\\Classes\\"};

inline const std::wstring& ieKey() {
    static const std::wstring k = L"Software\\Microsoft\\Windows\\CurrentVersion\\Ext\\";
    return k;
}

inline void expectScript101(const ClassesRoot& c) {
    const std::wstring appId = guidText(APPID_CorvaneTessline);
    const std::wstring p = c.prefix;
    EXPECT_EQ(readText(c.root, p + L"AppID\\" + appId).value_or(L"<none>"), L"FireBreathWin");
    EXPECT_EQ(readText(c.root, p + L"AppID\\npCorvaneTessline.dll", L"AppID").value_or(L"<none>"), appId);
}

inline void expectScript103(const ClassesRoot& c, const std::wstring& module,
                            const std::vector<std::wstring>& sites) {
    const std::wstring clsid = guidText(CLSID_CorvaneTesslineControl);
    const std::wstring appId = guidText(APPID_CorvaneTessline);
    const std::wstring libId = guidText(LIBID_CorvaneTesslineLib);
    const std::wstring p = c.prefix;
    const std::wstring description = L"Corvane Tessline 1.0.1908.4";
    auto text = [&](const std::wstring& path, const std::wstring& name = L"") {
        return readText(c.root, p + path, name).value_or(L"<none>");
    };
    EXPECT_EQ(text(L"Corvane.CorvaneTessline.1"), description);
    EXPECT_EQ(text(L"Corvane.CorvaneTessline.1\\CLSID"), clsid);
    EXPECT_EQ(text(L"Corvane.CorvaneTessline"), description);
    EXPECT_EQ(text(L"Corvane.CorvaneTessline\\CLSID"), clsid);
    EXPECT_EQ(text(L"Corvane.CorvaneTessline\\CurVer"), L"Corvane.CorvaneTessline.1");
    const std::wstring k = L"CLSID\\" + clsid;
    EXPECT_EQ(text(k), description);
    EXPECT_EQ(text(k, L"AppID"), appId);
    EXPECT_EQ(text(k + L"\\ProgID"), L"Corvane.CorvaneTessline.1");
    EXPECT_EQ(text(k + L"\\VersionIndependentProgID"), L"Corvane.CorvaneTessline");
    EXPECT_TRUE(keyExists(c.root, p + k + L"\\Programmable"));
    EXPECT_EQ(text(k + L"\\InprocServer32"), module);
    EXPECT_EQ(text(k + L"\\InprocServer32", L"ThreadingModel"), L"Apartment");
    EXPECT_TRUE(keyExists(c.root, p + k + L"\\Control"));
    EXPECT_EQ(text(k + L"\\MiscStatus"), L"0");
    EXPECT_EQ(text(k + L"\\MiscStatus\\1"), L"131473");
    EXPECT_EQ(text(k + L"\\TypeLib"), libId);
    EXPECT_EQ(text(k + L"\\Version"), L"1");
    std::vector<std::wstring> clsidKeys = subkeys(c.root, p + k);
    std::sort(clsidKeys.begin(), clsidKeys.end());
    EXPECT_EQ(clsidKeys, (std::vector<std::wstring>{L"Control", L"InprocServer32", L"MiscStatus", L"ProgID",
                                                     L"Programmable", L"TypeLib", L"Version",
                                                     L"VersionIndependentProgID"}));
    const std::wstring mime = L"MIME\\Database\\Content Type\\application/x-corvanetessline";
    EXPECT_EQ(text(mime), description);
    EXPECT_EQ(text(mime, L"Extension"), L"");
    EXPECT_EQ(text(mime, L"CLSID"), clsid);

    // Always under HKEY_CURRENT_USER.
    HKEY cu = HKEY_CURRENT_USER;
    EXPECT_TRUE(keyExists(cu, ieKey() + L"PreApproved\\" + clsid));
    EXPECT_TRUE(subkeys(cu, ieKey() + L"PreApproved\\" + clsid).empty());
    const std::wstring stats = ieKey() + L"Stats\\" + clsid + L"\\iexplore";
    EXPECT_EQ(readDword(cu, stats, L"Count").value_or(99), 0u);
    if (sites.empty()) {
        EXPECT_FALSE(keyExists(cu, stats + L"\\AllowedDomains"));
    } else {
        std::vector<std::wstring> got = subkeys(cu, stats + L"\\AllowedDomains");
        std::vector<std::wstring> want = sites;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
    const std::wstring mozilla = L"Software\\MozillaPlugins\\" CORVANE_PLUGIN_ID;
    EXPECT_EQ(readText(cu, mozilla, L"Path").value_or(L"<none>"), module);
}

// Nothing of either script under that root, nor under HKEY_CURRENT_USER;
// the parents stay.
inline void expectNothingOf(const ClassesRoot& c) {
    const std::wstring clsid = guidText(CLSID_CorvaneTesslineControl);
    const std::wstring p = c.prefix;
    EXPECT_FALSE(keyExists(c.root, p + L"AppID\\" + guidText(APPID_CorvaneTessline)));
    EXPECT_FALSE(keyExists(c.root, p + L"AppID\\npCorvaneTessline.dll"));
    EXPECT_FALSE(keyExists(c.root, p + L"Corvane.CorvaneTessline.1"));
    EXPECT_FALSE(keyExists(c.root, p + L"Corvane.CorvaneTessline"));
    EXPECT_FALSE(keyExists(c.root, p + L"CLSID\\" + clsid));
    EXPECT_FALSE(keyExists(c.root, p + L"MIME\\Database\\Content Type\\application/x-corvanetessline"));
}

inline void expectUserEntriesGone() {
    const std::wstring clsid = guidText(CLSID_CorvaneTesslineControl);
    HKEY cu = HKEY_CURRENT_USER;
    EXPECT_FALSE(keyExists(cu, ieKey() + L"PreApproved\\" + clsid));
    EXPECT_FALSE(keyExists(cu, ieKey() + L"Stats\\" + clsid));
    EXPECT_FALSE(keyExists(cu, L"Software\\MozillaPlugins\\" CORVANE_PLUGIN_ID));
}

inline void expectParentsLeft(const ClassesRoot& c) {
    const std::wstring p = c.prefix;
    EXPECT_TRUE(keyExists(c.root, p + L"AppID"));
    EXPECT_TRUE(keyExists(c.root, p + L"CLSID"));
    EXPECT_TRUE(keyExists(c.root, p + L"MIME\\Database\\Content Type"));
    HKEY cu = HKEY_CURRENT_USER;
    EXPECT_TRUE(keyExists(cu, ieKey() + L"PreApproved"));
    EXPECT_TRUE(keyExists(cu, ieKey() + L"Stats"));
    EXPECT_TRUE(keyExists(cu, L"Software\\MozillaPlugins"));
}

// Removes whatever a test left of the registration, in both scopes.
inline void scrubRegistration() {
    const std::wstring clsid = guidText(CLSID_CorvaneTesslineControl);
    for (const ClassesRoot& c : {kPerUser, kPerMachine}) {
        const std::wstring p = c.prefix;
        removeTree(c.root, p + L"AppID\\" + guidText(APPID_CorvaneTessline));
        removeTree(c.root, p + L"AppID\\npCorvaneTessline.dll");
        removeTree(c.root, p + L"Corvane.CorvaneTessline.1");
        removeTree(c.root, p + L"Corvane.CorvaneTessline");
        removeTree(c.root, p + L"CLSID\\" + clsid);
        removeTree(c.root, p + L"MIME\\Database\\Content Type\\application/x-corvanetessline");
        removeTree(c.root, p + L"TypeLib\\" + guidText(LIBID_CorvaneTesslineLib));
    }
    removeTree(HKEY_CURRENT_USER, ieKey() + L"PreApproved\\" + clsid);
    removeTree(HKEY_CURRENT_USER, ieKey() + L"Stats\\" + clsid);
    removeTree(HKEY_CURRENT_USER, L"Software\\MozillaPlugins\\" CORVANE_PLUGIN_ID);
}

} // namespace comtest
