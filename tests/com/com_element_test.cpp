// The element's <param> values reaching the plug-in object of
// npCorvaneTessline.dll: the COM container hands them to the control
// through IPersistPropertyBag as Internet Explorer does, and the page's
// "onload" function is called with the scripting object.
#include <gtest/gtest.h>

#include <windows.h>
#include <oleauto.h>

#include <string>

#include "hosts/com/ComContainer.h"
#include "plugin/com/CorvaneTesslineComIds.h"
#include "tests/com/DllPath.h"

using comhost::Container;
using comhost::Value;

namespace {

IClassFactory* controlClassObject() {
    IClassFactory* factory = comtest::dllControlClassObject();
    EXPECT_TRUE(factory);
    return factory;
}

// A property read through IDispatch, as text.
std::wstring property(IDispatch* object, const wchar_t* name) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = DISPID_UNKNOWN;
    if (FAILED(object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id)))
        return L"(no such member)";
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    Value result;
    if (FAILED(object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, result.get(), nullptr,
                              nullptr)))
        return L"(failed)";
    return result.text();
}

} // namespace

TEST(ElementParameters, OnloadIsCalledWithTheScriptingObject) {
    // Internet Explorer's bag lists its values (IPropertyBag2); a plain bag
    // is asked for "onload" by name.
    for (bool listing : {true, false}) {
        SCOPED_TRACE(listing ? "listing bag" : "plain bag");
        IClassFactory* factory = controlClassObject();
        ASSERT_TRUE(factory);
        comhost::RecordingCallback* loaded = comhost::RecordingCallback::create();
        comhost::Page page;
        page.params = {{L"width", Value(L"300")}, {L"onload", Value(L"pluginLoaded")}};
        page.listingBag = listing;
        page.functions = {{L"pluginLoaded", loaded}};
        Container c;
        ASSERT_EQ(c.createFrom(factory, page), S_OK);
        factory->Release();

        ASSERT_TRUE(c.pumpUntil([&] { return loaded->count() >= 1; }));
        auto calls = loaded->calls();
        ASSERT_EQ(calls.size(), 1u);
        // Called as a function, with the scripting object alone.
        EXPECT_EQ(calls[0].method, L"");
        EXPECT_EQ(calls[0].thread, GetCurrentThreadId());
        ASSERT_EQ(calls[0].args.size(), 1u);
        Value api = calls[0].args[0];
        ASSERT_EQ(api.type(), VT_DISPATCH);
        ASSERT_TRUE(V_DISPATCH(api.get()));
        EXPECT_EQ(property(V_DISPATCH(api.get()), L"version"), L"1.0.1908.4");
        EXPECT_EQ(c.get(L"version").value.text(), L"1.0.1908.4");
        c.close();
        loaded->Release();
    }
}
