// npCorvaneTessline.dll through its COM exports: self-registration per user
// and per machine (regsvr32, DllInstall, a process named like heat.exe),
// every key and value of registry scripts 101 and 103, unregistration; the
// control made by ProgID and scripted through IDispatch; the unload answer;
// the type library and the other COM resources.
#include <gtest/gtest.h>

#include <windows.h>
#include <oleauto.h>

#include <string>

#include "hosts/com/ComContainer.h"
#include "plugin/com/CorvaneTesslineComIds.h"
#include "tests/com/DllPath.h"
#include "tests/com/RegistrationExpectations.h"

using comhost::Container;
using comhost::Value;
using namespace comtest;

namespace {

const std::wstring& helperPath() {
    static const std::wstring path = winePath(CORVANE_HELPER_PATH);
    return path;
}

std::wstring quoted(const std::wstring& s) {
    return L"\"" + s + L"\"";
}

// The helper copied to dir\name, in the prefix's temporary folder.
std::wstring helperNamed(const std::wstring& dir, const std::wstring& name) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring folder = std::wstring(temp) + dir;
    CreateDirectoryW(folder.c_str(), nullptr);
    std::wstring path = folder + L"\\" + name;
    EXPECT_TRUE(CopyFileW(helperPath().c_str(), path.c_str(), FALSE)) << GetLastError();
    return path;
}

HRESULT runHelper(const std::wstring& exe, const std::wstring& args) {
    return HRESULT(comhost::runProcess(quoted(exe) + L" " + quoted(dllPath()) + L" " + args));
}

// The type library's registration, in either scope.
bool typeLibRegistered() {
    const std::wstring key = L"TypeLib\\" + guidText(LIBID_CorvaneTesslineLib) + L"\\1.0\\0\\win32";
    for (const ClassesRoot& c : {kPerUser, kPerMachine}) {
        auto path = readText(c.root, c.prefix + key);
        if (path && _wcsicmp(path->c_str(), dllPath().c_str()) == 0)
            return true;
    }
    return false;
}

void unregisterTypeLibEverywhere() {
    UnRegisterTypeLib(LIBID_CorvaneTesslineLib, 1, 0, 0, SYS_WIN32);
}

class Registration : public ::testing::Test {
protected:
    void SetUp() override {
        SetEnvironmentVariableW(L"" CORVANE_ALLOWED_SITES_VARIABLE, nullptr);
        scrubRegistration();
        unregisterTypeLibEverywhere();
    }
    void TearDown() override {
        SetEnvironmentVariableW(L"" CORVANE_ALLOWED_SITES_VARIABLE, nullptr);
        scrubRegistration();
        unregisterTypeLibEverywhere();
    }

    void expectRegistered(const ClassesRoot& where, const std::vector<std::wstring>& sites = {}) {
        expectScript101(where);
        expectScript103(where, dllPath(), sites);
        expectNothingOf(&where == &kPerUser ? kPerMachine : kPerUser);
        EXPECT_TRUE(typeLibRegistered());
    }
    void expectUnregistered(const ClassesRoot& where) {
        expectNothingOf(kPerUser);
        expectNothingOf(kPerMachine);
        expectUserEntriesGone();
        expectParentsLeft(where);
        EXPECT_FALSE(typeLibRegistered());
    }
};

} // namespace

TEST_F(Registration, Regsvr32RegistersPerUser) {
    SetEnvironmentVariableW(L"" CORVANE_ALLOWED_SITES_VARIABLE, L"intranet.example;www.example.com");
    ASSERT_EQ(comhost::runRegsvr32(L"/s " + quoted(dllPath())), 0u);
    expectRegistered(kPerUser, {L"intranet.example", L"www.example.com"});
    ASSERT_EQ(comhost::runRegsvr32(L"/u /s " + quoted(dllPath())), 0u);
    expectUnregistered(kPerUser);
}

TEST_F(Registration, Regsvr32WithDllInstallUserRegistersPerUser) {
    ASSERT_EQ(comhost::runRegsvr32(L"/s /n /i:USER " + quoted(dllPath())), 0u);
    expectRegistered(kPerUser);
    ASSERT_EQ(comhost::runRegsvr32(L"/u /s /n /i:user " + quoted(dllPath())), 0u);
    expectUnregistered(kPerUser);
}

TEST_F(Registration, HeatProcessRegistersPerMachine) {
    const std::wstring heat = helperNamed(L"corvane-heat", L"tessheat.exe");
    ASSERT_EQ(runHelper(heat, L"register"), S_OK);
    expectRegistered(kPerMachine);
    ASSERT_EQ(runHelper(heat, L"unregister"), S_OK);
    expectUnregistered(kPerMachine);
}

TEST_F(Registration, DllInstallInHeatChoosesByCommandLine) {
    const std::wstring heat = helperNamed(L"corvane-heat", L"tessheat.exe");
    // "users" is not "user": per machine inside heat.exe.
    ASSERT_EQ(runHelper(heat, L"install users"), S_OK);
    expectRegistered(kPerMachine);
    ASSERT_EQ(runHelper(heat, L"uninstall users"), S_OK);
    expectUnregistered(kPerMachine);
    // No command line: per machine too.
    ASSERT_EQ(runHelper(heat, L"install"), S_OK);
    expectRegistered(kPerMachine);
    ASSERT_EQ(runHelper(heat, L"uninstall"), S_OK);
    expectUnregistered(kPerMachine);

    ASSERT_EQ(runHelper(heat, L"install User"), S_OK);
    expectRegistered(kPerUser);
    ASSERT_EQ(runHelper(heat, L"uninstall USER"), S_OK);
    expectUnregistered(kPerUser);
}

TEST_F(Registration, NameThatDiffersOnlyInCaseRegistersPerUser) {
    const std::wstring upper = helperNamed(L"corvane-upper", L"TESSHEAT.EXE");
    ASSERT_EQ(runHelper(upper, L"register"), S_OK);
    expectRegistered(kPerUser);
    // DllInstall outside heat.exe: per user whatever the command line.
    ASSERT_EQ(runHelper(upper, L"install users"), S_OK);
    expectRegistered(kPerUser);
    ASSERT_EQ(runHelper(upper, L"uninstall"), S_OK);
    expectUnregistered(kPerUser);
}

// --- The control ---

namespace {

template <class F> F dllExport(const char* name) {
    HMODULE dll = GetModuleHandleW(dllPath().c_str());
    return dll ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name))) : nullptr;
}

class Control : public ::testing::Test {
protected:
    // Per machine: Wine's HKEY_CLASSES_ROOT does not show the user's
    // classes, so COM finds the control only in the machine's.
    static void SetUpTestSuite() {
        scrubRegistration();
        ASSERT_EQ(runHelper(helperNamed(L"corvane-heat", L"tessheat.exe"), L"register"), S_OK);
    }
    static void TearDownTestSuite() {
        runHelper(helperNamed(L"corvane-heat", L"tessheat.exe"), L"unregister");
        scrubRegistration();
        unregisterTypeLibEverywhere();
    }
};

} // namespace

TEST_F(Control, ScriptedThroughIDispatchByProgId) {
    Container c;
    ASSERT_EQ(c.create(CORVANE_PROGID), S_OK);
    EXPECT_EQ(c.get(L"version").value.text(), L"1.0.1908.4");
    auto rates = c.call(L"getCanBaudRates");
    ASSERT_EQ(rates.hr, S_OK);
    EXPECT_EQ(rates.value.type(), VT_BSTR);
    EXPECT_FALSE(rates.value.text().empty());

    comhost::RecordingCallback* cb = comhost::RecordingCallback::create();
    auto r = c.call(L"download", {Value(L"http://127.0.0.1/x"), Value(cb), Value::null(), Value(5)});
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.value.text(), L"-1");
    ASSERT_TRUE(c.pumpUntil([&] { return cb->count() == 1; }));
    auto call = cb->calls()[0];
    EXPECT_EQ(call.method, L"error");
    EXPECT_EQ(call.texts(), (std::vector<std::wstring>{L"-1", L"Illegal mode", L"5"}));
    EXPECT_EQ(call.thread, GetCurrentThreadId());
    cb->Release();

    auto surplus = c.call(L"closeSocket", {Value(1), Value(2)});
    EXPECT_EQ(surplus.hr, DISP_E_EXCEPTION);
    EXPECT_EQ(surplus.exception, L"Too many arguments, expected 1.");
    EXPECT_EQ(surplus.scode, E_NOTIMPL);
    EXPECT_EQ(c.call(L"getLastException").value.text(), L"Too many arguments, expected 1.");
    EXPECT_EQ(c.call(L"noSuchMethod").hr, DISP_E_UNKNOWNNAME);
    c.close();
}

TEST_F(Control, UnloadAnswerFollowsObjectsAndLocks) {
    Container c;
    ASSERT_EQ(c.create(CORVANE_PROGID_VERSIONED), S_OK);
    auto canUnload = dllExport<HRESULT(WINAPI*)()>("DllCanUnloadNow");
    auto getClassObject = dllExport<HRESULT(WINAPI*)(REFCLSID, REFIID, void**)>("DllGetClassObject");
    ASSERT_TRUE(canUnload && getClassObject);
    EXPECT_EQ(canUnload(), S_FALSE);
    c.close();
    EXPECT_EQ(canUnload(), S_OK);

    IClassFactory* factory = nullptr;
    ASSERT_EQ(getClassObject(CLSID_CorvaneTesslineControl, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    void* none = nullptr;
    EXPECT_EQ(getClassObject(LIBID_CorvaneTesslineLib, IID_IClassFactory, &none), CLASS_E_CLASSNOTAVAILABLE);
    factory->LockServer(TRUE);
    EXPECT_EQ(canUnload(), S_FALSE);
    factory->LockServer(FALSE);
    EXPECT_EQ(canUnload(), S_OK);
    // A control made straight from the class object counts as well.
    {
        Container direct;
        ASSERT_EQ(direct.createFrom(factory), S_OK);
        EXPECT_EQ(canUnload(), S_FALSE);
    }
    EXPECT_EQ(canUnload(), S_OK);
    factory->Release();
}

// --- Resources ---

TEST(ComResources, TypeLibrary) {
    ITypeLib* lib = nullptr;
    ASSERT_EQ(LoadTypeLibEx(dllPath().c_str(), REGKIND_NONE, &lib), S_OK);
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
    EXPECT_TRUE(IsEqualGUID(attr->guid, LIBID_CorvaneTesslineLib));
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    lib->ReleaseTLibAttr(attr);

    auto doc = [&](int index) {
        BSTR name = nullptr, text = nullptr;
        lib->GetDocumentation(index, &name, &text, nullptr, nullptr);
        std::wstring out = std::wstring(name ? name : L"") + L"|" + (text ? text : L"");
        SysFreeString(name);
        SysFreeString(text);
        return out;
    };
    EXPECT_EQ(doc(-1), L"CorvaneTesslineLib|CorvaneTessline 1.0 Type Library");

    struct Expected {
        GUID guid;
        std::wstring doc;
        TYPEKIND kind;
    };
    for (const Expected& e : {
             Expected{CLSID_CorvaneTesslineControl, L"FBControl0|CorvaneTessline Control Class", TKIND_COCLASS},
             Expected{CLSID_CorvaneTesslineComJavascriptObject,
                      L"FBComJavascriptObject|CorvaneTessline ComJavascriptObject Class", TKIND_COCLASS},
             Expected{IID_CorvaneTesslineIFBControl, L"IFBControl|CorvaneTessline Control Interface",
                      TKIND_INTERFACE},
             Expected{IID_CorvaneTesslineIFBComJavascriptObject,
                      L"IFBComJavascriptObject|CorvaneTessline IComJavascriptObject Interface", TKIND_INTERFACE},
             Expected{DIID_CorvaneTesslineIFBComEventSource,
                      L"IFBComEventSource|CorvaneTessline IFBComEventSource Interface", TKIND_DISPATCH},
         }) {
        ITypeInfo* info = nullptr;
        ASSERT_EQ(lib->GetTypeInfoOfGuid(e.guid, &info), S_OK) << std::string(e.doc.begin(), e.doc.end());
        BSTR name = nullptr, text = nullptr;
        info->GetDocumentation(MEMBERID_NIL, &name, &text, nullptr, nullptr);
        EXPECT_EQ(std::wstring(name ? name : L"") + L"|" + (text ? text : L""), e.doc);
        SysFreeString(name);
        SysFreeString(text);
        TYPEATTR* ta = nullptr;
        info->GetTypeAttr(&ta);
        // A dual interface shows as its dispatch form here.
        if (e.kind != TKIND_INTERFACE) {
            EXPECT_EQ(ta->typekind, e.kind);
        }
        info->ReleaseTypeAttr(ta);
        info->Release();
    }
    lib->Release();
}

TEST(ComResources, StringTableManifestAndScripts) {
    HMODULE dll = LoadLibraryExW(dllPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_TRUE(dll);
    wchar_t name[64] = {};
    ASSERT_GT(LoadStringW(dll, 100, name, 64), 0);
    EXPECT_STREQ(name, L"npCorvaneTessline");
    HRSRC manifest = FindResourceW(dll, MAKEINTRESOURCEW(2), MAKEINTRESOURCEW(24));
    ASSERT_TRUE(manifest);
    std::string text(static_cast<const char*>(LockResource(LoadResource(dll, manifest))),
                     SizeofResource(dll, manifest));
    EXPECT_NE(text.find("level=\"asInvoker\""), std::string::npos);
    EXPECT_NE(text.find("uiAccess=\"false\""), std::string::npos);
    EXPECT_TRUE(FindResourceW(dll, MAKEINTRESOURCEW(101), L"REGISTRY"));
    EXPECT_TRUE(FindResourceW(dll, MAKEINTRESOURCEW(103), L"REGISTRY"));
    FreeLibrary(dll);
}
