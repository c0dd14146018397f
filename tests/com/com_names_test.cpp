// Member names of npCorvaneTessline.dll's control as a page's script engine
// asks for them: GetIDsOfNames, and IDispatchEx::GetDispID with the flags
// that JScript (fdexNameCaseSensitive), VBScript (fdexNameCaseInsensitive)
// and an assignment (fdexNameEnsure) pass; and a page in the system's
// JScript engine that tests for the CAN methods ('openCan' in plugin),
// which exist only when the driver library loaded.
#include <gtest/gtest.h>

#include <windows.h>
#include <dispex.h>
#include <oleauto.h>

#include <memory>
#include <string>
#include <vector>

#include "drivers/zcan4usbfx/SimulatedAdapter.h"
#include "hosts/com/ComContainer.h"
#include "hosts/com/ScriptPage.h"
#include "plugin/com/CorvaneTesslineComIds.h"
#include "tests/com/DllPath.h"

using comhost::Container;
using comhost::Value;

namespace {

// {A6EF9860-C720-11D0-9337-00A0C90DCAA9}, which the SDK's uuid library lacks.
const IID kIID_IDispatchEx = {0xa6ef9860, 0xc720, 0x11d0, {0x93, 0x37, 0x00, 0xa0, 0xc9, 0x0d, 0xca, 0xa9}};

IClassFactory* controlClassObject() {
    IClassFactory* factory = comtest::dllControlClassObject();
    EXPECT_TRUE(factory);
    return factory;
}

struct Lookup {
    HRESULT hr;
    DISPID id;
};

Lookup byGetIDsOfNames(IDispatch* disp, const std::wstring& name) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name.c_str())};
    Lookup out = {E_FAIL, 12345};
    out.hr = disp->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &out.id);
    return out;
}

Lookup byGetDispID(IDispatchEx* ex, const std::wstring& name, DWORD flags) {
    BSTR b = SysAllocStringLen(name.data(), UINT(name.size()));
    Lookup out = {E_FAIL, 12345};
    out.hr = ex->GetDispID(b, flags, &out.id);
    SysFreeString(b);
    return out;
}

HRESULT invokeEx(IDispatchEx* ex, DISPID id, WORD flags) {
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    Value result;
    return ex->InvokeEx(id, LOCALE_USER_DEFAULT, flags, &none, result.get(), nullptr, nullptr);
}

struct NameCase {
    const wchar_t* name;
    bool withDriver;    // a member when the driver library loaded
    bool withoutDriver; // a member without it
};

const std::vector<NameCase> kNames = {
    // Methods of every scripting object, and its property.
    {L"openSocket", true, true},
    {L"download", true, true},
    {L"readSerial", true, true},
    {L"getDriverVersion", true, true},
    {L"getCanBaudRates", true, true},
    {L"getCanInterfaces", true, true},
    {L"version", true, true},
    // The framework's own members.
    {L"toString", true, true},
    {L"getLastException", true, true},
    {L"valid", true, true},
    {L"value", true, true},
    // Only with the driver library.
    {L"openCan", true, false},
    {L"closeCan", true, false},
    {L"readCan", true, false},
    {L"writeCan", true, false},
    {L"readCanRaw", true, false},
    {L"getCanDevices", true, false},
    {L"configCan", true, false},
    {L"getConfig", true, false},
    {L"setDebugLevel", true, false},
    // Never: names are exact, whatever the caller asks.
    {L"noSuchMethod", false, false},
    {L"OpenSocket", false, false},
    {L"VERSION", false, false},
    {L"opencan", false, false},
    {L"openCan ", false, false},
};

class ControlNames : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) {
            // Loaded first, the plug-in's load by bare name finds it.
            adapter = zcansim::Adapter::load();
            ASSERT_TRUE(adapter);
        } else {
            // A scripting object of an earlier test that a read's thread
            // still held frees the library when the thread ends.
            ASSERT_TRUE(container.pumpUntil([] { return GetModuleHandleW(L"ZCAN4USBFX.DLL") == nullptr; }));
        }
        IClassFactory* factory = controlClassObject();
        ASSERT_TRUE(factory);
        ASSERT_EQ(container.createFrom(factory), S_OK);
        factory->Release();
        ASSERT_EQ(container.control()->QueryInterface(kIID_IDispatchEx, reinterpret_cast<void**>(&ex)), S_OK);
    }
    void TearDown() override {
        if (ex)
            ex->Release();
        container.close();
        adapter.reset();
    }

    std::unique_ptr<zcansim::Adapter> adapter;
    Container container;
    IDispatchEx* ex = nullptr;
};

} // namespace

TEST_P(ControlNames, OnlyMembersGetAnId) {
    const bool driver = GetParam();
    const struct {
        const char* what;
        DWORD flags;
    } kFlags[] = {{"GetDispID, case-sensitive", fdexNameCaseSensitive},
                  {"GetDispID, no flags", 0},
                  {"GetDispID, case-insensitive", fdexNameCaseInsensitive}};
    for (const NameCase& c : kNames) {
        const std::wstring name = c.name;
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        const bool member = driver ? c.withDriver : c.withoutDriver;
        const Lookup first = byGetIDsOfNames(container.control(), name);
        if (member) {
            ASSERT_EQ(first.hr, S_OK);
            EXPECT_NE(first.id, DISPID_UNKNOWN);
        } else {
            EXPECT_EQ(first.hr, DISP_E_UNKNOWNNAME);
            EXPECT_EQ(first.id, DISPID_UNKNOWN);
        }
        for (const auto& f : kFlags) {
            SCOPED_TRACE(f.what);
            const Lookup l = byGetDispID(ex, name, f.flags);
            EXPECT_EQ(l.hr, first.hr);
            EXPECT_EQ(l.id, first.id);
        }
        EXPECT_EQ(byGetIDsOfNames(container.control(), name).id, first.id) << "a member keeps its id";

        // Asked to ensure the name, the caller gets an id in any case; a
        // member's own, else one whose calls the object does not answer.
        const Lookup ensured = byGetDispID(ex, name, fdexNameEnsure | fdexNameCaseSensitive);
        ASSERT_EQ(ensured.hr, S_OK);
        ASSERT_NE(ensured.id, DISPID_UNKNOWN);
        if (member) {
            EXPECT_EQ(ensured.id, first.id);
        } else {
            EXPECT_EQ(invokeEx(ex, ensured.id, DISPATCH_METHOD), DISP_E_MEMBERNOTFOUND);
            EXPECT_EQ(invokeEx(ex, ensured.id, DISPATCH_PROPERTYGET), DISP_E_MEMBERNOTFOUND);
            EXPECT_EQ(byGetDispID(ex, name, fdexNameCaseSensitive).hr, DISP_E_UNKNOWNNAME)
                << "an ensured id makes no member";
        }
    }
}

TEST_P(ControlNames, MembersAnswerAndOthersDoNot) {
    const Lookup rates = byGetDispID(ex, L"getCanBaudRates", fdexNameCaseSensitive);
    ASSERT_EQ(rates.hr, S_OK);
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    Value result;
    ASSERT_EQ(ex->InvokeEx(rates.id, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, result.get(), nullptr, nullptr),
              S_OK);
    EXPECT_EQ(result.text(), L"10,20,50,100,125,250,500,800,1000");
    EXPECT_EQ(container.get(L"version").value.text(), L"1.0.1908.4");
    // A call by a name the object does not have fails at the name.
    EXPECT_EQ(container.call(L"noSuchMethod").hr, DISP_E_UNKNOWNNAME);
    EXPECT_EQ(container.call(L"readCan", {Value(1), Value::null(), Value(0)}).hr,
              GetParam() ? S_OK : DISP_E_UNKNOWNNAME);
    // An id that was never handed out.
    EXPECT_EQ(invokeEx(ex, 987654, DISPATCH_METHOD), DISP_E_MEMBERNOTFOUND);
}

TEST_P(ControlNames, APageTestsForMembersInJScript) {
    const struct {
        const wchar_t* expression;
        const wchar_t* withDriver;
        const wchar_t* withoutDriver;
    } kCases[] = {
        {L"'openCan' in plugin", L"true", L"false"},
        {L"'setDebugLevel' in plugin", L"true", L"false"},
        {L"'getCanBaudRates' in plugin", L"true", L"true"},
        {L"'version' in plugin", L"true", L"true"},
        {L"'noSuchMethod' in plugin", L"false", L"false"},
        {L"'OpenCan' in plugin", L"false", L"false"},
        // JScript's type of a method of an ActiveX object.
        {L"typeof plugin.readCan", L"unknown", L"undefined"},
        {L"typeof plugin.noSuchMethod", L"undefined", L"undefined"},
        {L"typeof plugin.version", L"string", L"string"},
        {L"plugin.getCanBaudRates()", L"10,20,50,100,125,250,500,800,1000", L"10,20,50,100,125,250,500,800,1000"},
        {L"plugin.noSuchMethod()", L"error: Object doesn't support this property or method",
         L"error: Object doesn't support this property or method"},
    };
    comhost::ScriptPage page(container.control());
    ASSERT_EQ(page.failure(), L"");
    for (const auto& c : kCases) {
        const std::wstring expression = c.expression;
        SCOPED_TRACE(std::string(expression.begin(), expression.end()));
        EXPECT_EQ(page.evaluate(expression), GetParam() ? c.withDriver : c.withoutDriver);
    }
}

INSTANTIATE_TEST_SUITE_P(DriverLibrary, ControlNames, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Loaded" : "Missing");
                         });

