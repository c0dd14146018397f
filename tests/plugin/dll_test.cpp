// What hosts and installers read from npCorvaneTessline.dll itself: the
// eight exports by ordinal and the version block.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace {

const wchar_t* const dllPath = CORVANE_PLUGIN_DLL_W;

TEST(PluginDll, ExportsTheEightEntryPointsByOrdinal) {
    HMODULE module = LoadLibraryW(dllPath);
    ASSERT_TRUE(module);
    const char* const names[] = {"NP_GetEntryPoints", "NP_Initialize",     "NP_Shutdown",
                                 "DllCanUnloadNow",   "DllGetClassObject", "DllInstall",
                                 "DllRegisterServer", "DllUnregisterServer"};
    for (int ordinal = 1; ordinal <= 8; ++ordinal) {
        FARPROC byOrdinal = GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
        EXPECT_NE(byOrdinal, nullptr) << ordinal;
        EXPECT_EQ(byOrdinal, GetProcAddress(module, names[ordinal - 1])) << names[ordinal - 1];
    }
    EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(9)), nullptr);
    FreeLibrary(module);
}

TEST(PluginDll, VersionBlockCarriesTheIdentityThatBrowsersRead) {
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(dllPath, &handle);
    ASSERT_GT(size, 0u);
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(dllPath, 0, size, block.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileVersionMS, (1u << 16) | 0u);
    EXPECT_EQ(fixed->dwFileVersionLS, (1908u << 16) | 4u);
    EXPECT_EQ(fixed->dwProductVersionMS, (1u << 16) | 0u);
    EXPECT_EQ(fixed->dwProductVersionLS, (1908u << 16) | 4u);
    EXPECT_EQ(fixed->dwFileType, DWORD(VFT_DLL));
    EXPECT_EQ(fixed->dwFileOS, DWORD(VOS__WINDOWS32));

    struct Translation {
        WORD language, codePage;
    }* translation = nullptr;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                               &length));
    ASSERT_EQ(length, sizeof(Translation));
    EXPECT_EQ(translation->language, 0x0409);
    EXPECT_EQ(translation->codePage, 0x04E4);

    struct Entry {
        const wchar_t* key;
        const wchar_t* value; // null: any non-empty text
    };
    for (const Entry& e : {Entry{L"CompanyName", nullptr}, Entry{L"FileDescription", L"Corvane Tessline 1.0.1908.4"},
                           Entry{L"FileVersion", L"1.0.1908.4"}, Entry{L"LegalCopyright", nullptr},
                           Entry{L"InternalName", L"npCorvaneTessline"},
                           Entry{L"OriginalFilename", L"npCorvaneTessline"}, Entry{L"ProductName", L"Corvane Tessline"},
                           Entry{L"ProductVersion", L"1.0.1908.4"}, Entry{L"FileExtents", L""},
                           Entry{L"FileOpenName", L"Corvane Tessline"},
                           Entry{L"MIMEType", L"application/x-corvanetessline"}}) {
        const std::wstring path = std::wstring(L"\\StringFileInfo\\040904e4\\") + e.key;
        wchar_t* text = nullptr;
        UINT chars = 0;
        ASSERT_TRUE(VerQueryValueW(block.data(), path.c_str(), reinterpret_cast<void**>(&text), &chars))
            << std::string(e.key, e.key + wcslen(e.key));
        const std::wstring value = chars ? std::wstring(text) : std::wstring();
        if (e.value)
            EXPECT_EQ(value, e.value);
        else
            EXPECT_FALSE(value.empty());
    }
}

} // namespace
