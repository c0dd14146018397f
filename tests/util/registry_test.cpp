// The installed-program look-up against real keys of the prefix's registry.
//
// This is a 32-bit program in a 64-bit prefix: HKLM with KEY_WOW64_32KEY is
// the Wow6432Node view, KEY_WOW64_64KEY the native one. Every test writes its
// own uninstall entries, under names that hold this process's id and start
// time and the test's name, and removes them at its end, pass or fail. Other
// test programs may run at the same time in the same prefix, so nothing here
// depends on any entry but its own.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "util/CorvaneIOUtilities.h"

namespace {

const std::wstring kUninstall = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Prefix of every sub-key that these tests make.
const std::wstring kKeyPrefix = L"CorvaneUtilTest.";

// Sub-keys of the test that looks for an empty name start with this; that
// test owns all of them (see EmptyNameMatchesAnEmptyDisplayName).
const std::wstring kEmptyNamePrefix = L"CorvaneUtilTest.EmptyName.";

enum class Place { Machine32, Machine64, User };

HKEY rootOf(Place place) { return place == Place::User ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

REGSAM viewOf(Place place) {
    switch (place) {
    case Place::Machine32:
        return KEY_WOW64_32KEY;
    case Place::Machine64:
        return KEY_WOW64_64KEY;
    case Place::User:
        break;
    }
    return 0;
}

std::wstring widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// This process's id and start time: unique among the runs that share the
// prefix, now and later.
const std::wstring& runToken() {
    static const std::wstring token =
        std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
    return token;
}

// A registry value: its type and its bytes, exactly as stored.
struct Value {
    DWORD type;
    std::vector<BYTE> data;
};

std::vector<BYTE> utf16Bytes(const std::wstring& text) {
    std::vector<BYTE> bytes(text.size() * sizeof(wchar_t));
    if (!bytes.empty())
        std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

// text as a string value with the given number of NUL terminators.
Value text(const std::wstring& s, int terminators = 1, DWORD type = REG_SZ) {
    return {type, utf16Bytes(s + std::wstring(static_cast<size_t>(terminators), L'\0'))};
}

// text followed by NUL bytes up to exactly `bytes` bytes.
Value padded(const std::wstring& s, size_t bytes, DWORD type = REG_SZ) {
    Value v{type, utf16Bytes(s)};
    v.data.resize(bytes, 0);
    return v;
}

// The sub-key names of an open key, in enumeration order.
std::vector<std::wstring> subKeys(HKEY key) {
    std::vector<std::wstring> names;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD length = 256;
        const LONG status = RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        if (status == ERROR_SUCCESS)
            names.emplace_back(name, length);
    }
    return names;
}

class InstalledVersionTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Children before their parents.
        for (auto it = m_created.rbegin(); it != m_created.rend(); ++it) {
            const LONG status = RegDeleteKeyExW(it->root, it->path.c_str(), it->view, 0);
            EXPECT_EQ(status, ERROR_SUCCESS) << "could not remove the test key " << it->path;
        }
        m_created.clear();
    }

    std::wstring testName() const {
        return widen(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }

    // A DisplayName that no other entry has.
    std::wstring uniqueName(const std::wstring& what = L"") const {
        return L"Corvane Tessline util test " + runToken() + L" " + testName() + what;
    }

    // A sub-key name of this test; suffix tells its entries apart (and
    // orders them: keys are listed by name).
    std::wstring subKey(const std::wstring& suffix) const {
        return kKeyPrefix + runToken() + L"." + testName() + L"." + suffix;
    }

    // Makes the key root\path in the given view and remembers it for
    // TearDown. The caller closes the handle.
    HKEY createKey(HKEY root, REGSAM view, const std::wstring& path) {
        HKEY key = nullptr;
        DWORD disposition = 0;
        const LONG status = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr,
                                            &key, &disposition);
        EXPECT_EQ(status, ERROR_SUCCESS) << "could not make the test key " << path;
        if (status != ERROR_SUCCESS)
            return nullptr;
        if (disposition == REG_CREATED_NEW_KEY)
            m_created.push_back({root, view, path});
        return key;
    }

    static void setValue(HKEY key, const wchar_t* name, const Value& value) {
        const LONG status = RegSetValueExW(key, name, 0, value.type, value.data.empty() ? nullptr : value.data.data(),
                                           static_cast<DWORD>(value.data.size()));
        EXPECT_EQ(status, ERROR_SUCCESS) << "could not write " << name;
    }

    static void setEntryValues(HKEY key, const std::optional<Value>& displayName,
                               const std::optional<Value>& displayVersion) {
        if (displayName)
            setValue(key, L"DisplayName", *displayName);
        if (displayVersion)
            setValue(key, L"DisplayVersion", *displayVersion);
    }

    // An uninstall entry under place; a value left out is not written.
    void addEntry(Place place, const std::wstring& name, const std::optional<Value>& displayName,
                  const std::optional<Value>& displayVersion) {
        HKEY key = createKey(rootOf(place), viewOf(place), kUninstall + L"\\" + name);
        if (!key)
            return;
        setEntryValues(key, displayName, displayVersion);
        RegCloseKey(key);
    }

    // The common case: a DisplayName and a DisplayVersion, both REG_SZ.
    void addEntry(Place place, const std::wstring& name, const std::wstring& displayName,
                  const std::wstring& displayVersion) {
        addEntry(place, name, text(displayName), text(displayVersion));
    }

    // A key of our own under HKCU\Software, outside the uninstall lists, for
    // calling QueryKey() and QueryValue() directly.
    std::wstring privatePath() const { return L"Software\\" + subKey(L"private"); }

    struct Created {
        HKEY root;
        REGSAM view;
        std::wstring path;
    };
    std::vector<Created> m_created;
};

TEST_F(InstalledVersionTest, TheViewsOfTheMachineAreSeparate) {
    // Without this, the search-order tests below would prove nothing.
    const std::wstring name = uniqueName();
    addEntry(Place::Machine32, subKey(L"a"), name, L"1.0-machine32");

    HKEY native = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstall.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &native),
              ERROR_SUCCESS);
    EXPECT_EQ(QueryKey(native, name), L"");
    RegCloseKey(native);

    HKEY wow = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstall.c_str(), 0, KEY_READ | KEY_WOW64_32KEY, &wow),
              ERROR_SUCCESS);
    EXPECT_EQ(QueryKey(wow, name), L"1.0-machine32");
    RegCloseKey(wow);

    EXPECT_EQ(installedVersion(name), L"1.0-machine32");
}

TEST_F(InstalledVersionTest, TheMachines32BitViewComesFirst) {
    const std::wstring name = uniqueName();
    addEntry(Place::User, subKey(L"a"), name, L"1.0-user");
    addEntry(Place::Machine64, subKey(L"a"), name, L"1.0-machine64");
    addEntry(Place::Machine32, subKey(L"a"), name, L"1.0-machine32");
    EXPECT_EQ(installedVersion(name), L"1.0-machine32");
}

TEST_F(InstalledVersionTest, TheMachines64BitViewComesBeforeTheUser) {
    const std::wstring name = uniqueName();
    addEntry(Place::User, subKey(L"a"), name, L"1.0-user");
    addEntry(Place::Machine64, subKey(L"a"), name, L"1.0-machine64");
    EXPECT_EQ(installedVersion(name), L"1.0-machine64");
}

TEST_F(InstalledVersionTest, TheUserCountsWhenNeitherMachineViewMatches) {
    const std::wstring name = uniqueName();
    addEntry(Place::Machine32, subKey(L"a"), uniqueName(L" other"), L"1.0-machine32");
    addEntry(Place::Machine64, subKey(L"a"), uniqueName(L" other"), L"1.0-machine64");
    addEntry(Place::User, subKey(L"a"), name, L"1.0-user");
    EXPECT_EQ(installedVersion(name), L"1.0-user");
}

TEST_F(InstalledVersionTest, NothingFoundGivesAnEmptyText) {
    addEntry(Place::Machine32, subKey(L"a"), uniqueName(L" present"), L"1.0");
    EXPECT_EQ(installedVersion(uniqueName(L" absent")), L"");
}

TEST_F(InstalledVersionTest, TheNameMustMatchExactly) {
    const std::wstring name = uniqueName(L" Exact");
    addEntry(Place::Machine32, subKey(L"a"), name, L"2.0");
    // An entry whose name has a trailing blank is another name.
    const std::wstring blankName = uniqueName(L" Blank");
    addEntry(Place::Machine64, subKey(L"b"), blankName + L" ", L"3.0");

    EXPECT_EQ(installedVersion(name), L"2.0");
    std::wstring lower = name, upper = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), towlower);
    std::transform(upper.begin(), upper.end(), upper.begin(), towupper);
    const std::wstring others[] = {lower, upper, name + L" ", L" " + name, name.substr(0, name.size() - 1),
                                   name + L"\t", blankName};
    for (const std::wstring& other : others)
        EXPECT_EQ(installedVersion(other), L"") << other;
    EXPECT_EQ(installedVersion(blankName + L" "), L"3.0");
}

TEST_F(InstalledVersionTest, NamesBeyondAsciiMatch) {
    const std::wstring name = uniqueName(L" \x00E9\x00C5 \x2603 \xD83D\xDE00");
    addEntry(Place::Machine64, subKey(L"a"), name, L"4.0 \x00DF");
    EXPECT_EQ(installedVersion(name), L"4.0 \x00DF");
    EXPECT_EQ(installedVersion(uniqueName(L" \x00C9\x00C5 \x2603 \xD83D\xDE00")), L"");
}

TEST_F(InstalledVersionTest, AnEntryWithoutAVersionIsPassedOverForTheNextSubKey) {
    const std::wstring name = uniqueName();
    addEntry(Place::Machine32, subKey(L"a"), text(name), std::nullopt);
    addEntry(Place::Machine32, subKey(L"b"), text(name), text(L""));
    addEntry(Place::Machine32, subKey(L"c"), text(name), Value{REG_SZ, {}});
    addEntry(Place::Machine32, subKey(L"d"), name, L"5.0-d");
    addEntry(Place::Machine32, subKey(L"e"), name, L"5.0-e");

    // The entries without a version must come first for this to prove anything.
    HKEY wow = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstall.c_str(), 0, KEY_READ | KEY_WOW64_32KEY, &wow),
              ERROR_SUCCESS);
    const std::vector<std::wstring> names = subKeys(wow);
    RegCloseKey(wow);
    std::vector<size_t> positions;
    for (const wchar_t* suffix : {L"a", L"b", L"c", L"d"})
        positions.push_back(static_cast<size_t>(std::find(names.begin(), names.end(), subKey(suffix)) - names.begin()));
    ASSERT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    ASSERT_LT(positions.back(), names.size());

    EXPECT_EQ(installedVersion(name), L"5.0-d");
}

TEST_F(InstalledVersionTest, AnEntryWithoutAVersionIsPassedOverForTheNextPlace) {
    const std::wstring name = uniqueName();
    addEntry(Place::Machine32, subKey(L"a"), text(name), std::nullopt);
    addEntry(Place::Machine64, subKey(L"a"), text(name), text(L""));
    addEntry(Place::User, subKey(L"a"), name, L"6.0-user");
    EXPECT_EQ(installedVersion(name), L"6.0-user");

    const std::wstring second = uniqueName(L" second");
    addEntry(Place::Machine32, subKey(L"b"), text(second), text(L"", 2));
    addEntry(Place::Machine64, subKey(L"b"), second, L"6.0-machine64");
    EXPECT_EQ(installedVersion(second), L"6.0-machine64");

    // No version anywhere: nothing found.
    const std::wstring third = uniqueName(L" third");
    addEntry(Place::Machine32, subKey(L"c"), text(third), std::nullopt);
    addEntry(Place::User, subKey(L"c"), text(third), text(L""));
    EXPECT_EQ(installedVersion(third), L"");
}

TEST_F(InstalledVersionTest, TextsEndAtTheirFirstNul) {
    // Written with two terminators, as some installers do.
    const std::wstring name = uniqueName();
    addEntry(Place::Machine32, subKey(L"a"), text(name, 2), text(L"7.1.2", 2));
    const std::wstring version = installedVersion(name);
    EXPECT_EQ(version, L"7.1.2");
    EXPECT_EQ(version.size(), 5u);
    EXPECT_EQ(version.find(L'\0'), std::wstring::npos);

    // Without any terminator; and with something after the first NUL.
    const std::wstring bare = uniqueName(L" bare");
    addEntry(Place::Machine32, subKey(L"b"), text(bare, 0), text(L"7.2", 0));
    EXPECT_EQ(installedVersion(bare), L"7.2");

    const std::wstring tail = uniqueName(L" tail");
    addEntry(Place::Machine32, subKey(L"c"), text(tail + std::wstring(1, L'\0') + L"junk"),
             text(L"7.3" + std::wstring(1, L'\0') + L"junk"));
    EXPECT_EQ(installedVersion(tail), L"7.3");
}

TEST_F(InstalledVersionTest, ValuesAreReadAsUtf16WhateverTheirType) {
    struct Case {
        const wchar_t* what;
        DWORD type;
        int terminators;
    };
    const Case cases[] = {
        {L"sz", REG_SZ, 1},
        {L"expand", REG_EXPAND_SZ, 1},
        {L"multi", REG_MULTI_SZ, 2},
        {L"binary", REG_BINARY, 0},
        {L"binary-terminated", REG_BINARY, 1},
        {L"none", REG_NONE, 0},
    };
    for (const Case& c : cases) {
        const std::wstring name = uniqueName(L" ") + c.what;
        const std::wstring version = std::wstring(L"8.0-") + c.what;
        addEntry(Place::Machine64, subKey(c.what), text(name, c.terminators, c.type),
                 text(version, c.terminators, c.type));
        EXPECT_EQ(installedVersion(name), version) << c.what;
    }

    // An odd last byte is no part of the text.
    const std::wstring odd = uniqueName(L" odd");
    Value oddName = text(odd, 0, REG_BINARY);
    oddName.data.push_back('x');
    Value oddVersion = text(L"8.1", 0, REG_BINARY);
    oddVersion.data.push_back('y');
    addEntry(Place::Machine64, subKey(L"odd"), oddName, oddVersion);
    EXPECT_EQ(installedVersion(odd), L"8.1");
}

TEST_F(InstalledVersionTest, AValueOver16383BytesCountsAsMissing) {
    const std::wstring name = uniqueName();
    // 16384 bytes: the name does not count, nor does the version.
    addEntry(Place::Machine32, subKey(L"a"), padded(name, 16384), text(L"9.0-machine32"));
    addEntry(Place::Machine64, subKey(L"a"), text(name), padded(L"9.0-machine64", 16384));
    addEntry(Place::Machine64, subKey(L"b"), text(name), padded(L"9.0-machine64-binary", 20000, REG_BINARY));
    // 16383 bytes fit: 8191 UTF-16 units and a last byte that is dropped.
    const std::wstring longVersion(8191, L'v');
    Value version = text(longVersion, 0, REG_BINARY);
    version.data.push_back('!');
    ASSERT_EQ(version.data.size(), 16383u);
    addEntry(Place::User, subKey(L"a"), padded(name, 16383), version);

    EXPECT_EQ(installedVersion(name), longVersion);
}

TEST_F(InstalledVersionTest, EmptyNameMatchesAnEmptyDisplayName) {
    // Any process's entry with an empty DisplayName would answer this
    // look-up, so the test programs that may run side by side take turns
    // here, and whoever holds the turn first clears what an interrupted run
    // left behind.
    HANDLE turn = CreateMutexW(nullptr, FALSE, L"CorvaneUtilRegistryTest.EmptyName");
    ASSERT_NE(turn, nullptr);
    const DWORD waited = WaitForSingleObject(turn, 120000);
    ASSERT_TRUE(waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) << waited;
    struct Release {
        HANDLE h;
        ~Release() {
            ReleaseMutex(h);
            CloseHandle(h);
        }
    } release{turn};

    for (Place place : {Place::Machine32, Place::Machine64, Place::User}) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(rootOf(place), kUninstall.c_str(), 0, KEY_READ | viewOf(place), &key) != ERROR_SUCCESS)
            continue;
        const std::vector<std::wstring> names = subKeys(key);
        RegCloseKey(key);
        for (const std::wstring& stale : names)
            if (stale.compare(0, kEmptyNamePrefix.size(), kEmptyNamePrefix) == 0)
                RegDeleteKeyExW(rootOf(place), (kUninstall + L"\\" + stale).c_str(), viewOf(place), 0);
    }
    const std::wstring prefix = kEmptyNamePrefix + runToken() + L".";

    // No DisplayName at all is not an empty one.
    addEntry(Place::Machine32, prefix + L"a", std::nullopt, text(L"10.0-no-name"));
    // A DisplayName without data.
    addEntry(Place::Machine64, prefix + L"a", Value{REG_SZ, {}}, text(L"10.0-no-data"));
    EXPECT_EQ(installedVersion(L""), L"10.0-no-data");
    TearDown();

    // A DisplayName that is only a terminator; one without a version before it.
    addEntry(Place::Machine32, prefix + L"a", text(L""), std::nullopt);
    addEntry(Place::Machine32, prefix + L"b", text(L""), text(L"10.0-terminator"));
    EXPECT_EQ(installedVersion(L""), L"10.0-terminator");
    // ... and no other name matches it.
    EXPECT_EQ(installedVersion(uniqueName()), L"");
}

TEST_F(InstalledVersionTest, QueryKeyGoesOnPastSubKeysItCannotUse) {
    const std::wstring parent = privatePath();
    HKEY top = createKey(HKEY_CURRENT_USER, 0, parent);
    ASSERT_NE(top, nullptr);
    RegCloseKey(top);

    const std::wstring name = uniqueName();
    auto add = [&](const std::wstring& child, const std::optional<Value>& displayName,
                   const std::optional<Value>& displayVersion) {
        HKEY key = createKey(HKEY_CURRENT_USER, 0, parent + L"\\" + child);
        ASSERT_NE(key, nullptr);
        setEntryValues(key, displayName, displayVersion);
        RegCloseKey(key);
    };
    add(L"a", std::nullopt, std::nullopt);
    add(L"b", text(uniqueName(L" other")), text(L"11.0-other"));
    // A name of 255 characters does not fit the 255-character buffer (its
    // terminator needs one more), so that sub-key is skipped.
    add(L"c" + std::wstring(254, L'x'), text(name), text(L"11.0-long"));
    add(L"d", text(name), text(L"11.0-d"));

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, parent.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(QueryKey(key, name), L"11.0-d");
    EXPECT_EQ(QueryKey(key, uniqueName(L" absent")), L"");
    RegCloseKey(key);

    // One character shorter fits.
    add(L"c" + std::wstring(253, L'x'), text(name), text(L"11.0-254"));
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, parent.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(QueryKey(key, name), L"11.0-254");
    RegCloseKey(key);

    // A key that may not be asked for its sub-keys gives nothing.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, parent.c_str(), 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    EXPECT_EQ(QueryKey(key, name), L"");
    RegCloseKey(key);
}

TEST_F(InstalledVersionTest, QueryValueReadsOneEntry) {
    const std::wstring name = uniqueName();
    HKEY key = createKey(HKEY_CURRENT_USER, 0, privatePath());
    ASSERT_NE(key, nullptr);

    EXPECT_EQ(QueryValue(key, name), L"");
    setValue(key, L"DisplayName", text(name));
    EXPECT_EQ(QueryValue(key, name), L"") << "no version yet";
    setValue(key, L"DisplayVersion", text(L"12.0"));
    EXPECT_EQ(QueryValue(key, name), L"12.0");
    EXPECT_EQ(QueryValue(key, name + L"x"), L"");
    EXPECT_EQ(QueryValue(key, L""), L"");
    RegCloseKey(key);
}

} // namespace
