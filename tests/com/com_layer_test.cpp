// The ActiveX hosting in this test's own process: the control made through
// the class object of FB::ActiveX, sited and scripted by the COM container,
// with a small plug-in of the test's own; the COM module's counts and the
// library hooks; the registry-script writer.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "framework/JSAPIAuto.h"
#include "framework/JSObject.h"
#include "framework/PluginCore.h"
#include "framework/activex/ActiveXBrowserHost.h"
#include "framework/activex/ComExports.h"
#include "framework/activex/ComModule.h"
#include "framework/activex/RegistryScript.h"
#include "hosts/com/ComContainer.h"
#include "plugin/com/CorvaneTesslineComIds.h"
#include "tests/com/RegistrationExpectations.h"

using comhost::Container;
using comhost::Value;

namespace {

std::atomic<int> initializeCount{0};
std::atomic<int> deinitializeCount{0};
std::atomic<int> scriptObjectsMade{0};
std::string lastMimeType;

class TestChild : public FB::JSAPIAuto {
public:
    TestChild() {
        registerMethod("twice", [](const FB::VariantList& a) { return FB::variant(a.at(0).convert_cast<int>() * 2); });
    }
};

// A thread that holds a page object for the test, and its release.
std::thread keeper;
std::atomic<bool> letGo{false};

class TestAPI : public FB::JSAPIAuto {
public:
    explicit TestAPI(const FB::BrowserHostPtr& host) : m_host(host) {
        ++scriptObjectsMade;
        registerMethod("echo", [](const FB::VariantList& a) { return a.empty() ? FB::variant() : a[0]; });
        registerMethod("add", [](const FB::VariantList& a) {
            return FB::variant(a.at(0).convert_cast<int>() + a.at(1).convert_cast<int>());
        });
        registerMethod("typeOf", [](const FB::VariantList& a) {
            return FB::variant(std::string(a.empty() ? "none" : a[0].get_type_name()));
        });
        registerMethod("fail", [](const FB::VariantList&) -> FB::variant {
            throw FB::script_error("Something went wrong");
        });
        registerMethod("crash", [](const FB::VariantList&) -> FB::variant { throw std::runtime_error("boom"); });
        registerMethod("narrow", [](const FB::VariantList&) { return FB::variant(std::string("gr\xC3\xBC\xC3\x9F")); });
        registerMethod("big", [](const FB::VariantList&) { return FB::variant(4000000000u); });
        registerMethod("notify", [](const FB::VariantList& a) {
            FB::invokeAsync(a.at(0).convert_cast<FB::JSObjectPtr>(), "done", FB::VariantList{a.at(1), 7});
            return FB::variant();
        });
        registerMethod("notifyFromThread", [](const FB::VariantList& a) {
            FB::JSObjectPtr cb = a.at(0).convert_cast<FB::JSObjectPtr>();
            std::thread([cb] { FB::invokeAsync(cb, "fromThread", FB::VariantList{std::string("t")}); }).join();
            return FB::variant();
        });
        registerMethod("callNow", [](const FB::VariantList& a) {
            // A synchronous call into the page, from this thread and from
            // another one, which waits for the main thread.
            FB::JSObjectPtr cb = a.at(0).convert_cast<FB::JSObjectPtr>();
            cb->Invoke("direct", FB::VariantList{1});
            return FB::variant();
        });
        registerMethod("log", [this](const FB::VariantList& a) {
            FB::DOM::WindowPtr window = m_host->getDOMWindow();
            FB::JSObjectPtr console = window ? window->getConsole() : FB::JSObjectPtr();
            if (!console)
                return FB::variant(false);
            console->Invoke("log", FB::VariantList{a.at(0)});
            return FB::variant(true);
        });
        registerMethod("child", [](const FB::VariantList&) {
            return FB::variant(FB::JSAPIPtr(std::make_shared<TestChild>()));
        });
        registerMethod("keepOnThread", [](const FB::VariantList& a) {
            // The thread holds the object until the test lets it go.
            FB::JSObjectPtr cb = a.at(0).convert_cast<FB::JSObjectPtr>();
            keeper = std::thread([cb]() mutable {
                while (!letGo)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                cb.reset();
            });
            return FB::variant();
        });
        registerProperty("version", FB::PropertyFunctors([] { return FB::variant("1.2.3"); },
                                                         [](const FB::variant&) {}));
    }

private:
    FB::BrowserHostPtr m_host;
};

// The element's parameters as the last plug-in object saw them in its
// ready step, as texts.
std::map<std::string, std::string> paramsAtReady;
std::atomic<int> readySteps{0};

class TestPlugin : public FB::PluginCore {
public:
    ~TestPlugin() override { releaseRootJSAPI(); }
    void onReady() override {
        paramsAtReady.clear();
        for (const auto& p : m_params)
            paramsAtReady[p.first] = getParam(p.first).value_or("(no text)");
        ++readySteps;
    }
    bool dispatchEvent(FB::PluginEvent*, FB::PluginEventSource*) override { return false; }
    FB::JSAPIPtr createScriptingObject() override { return std::make_shared<TestAPI>(getHost()); }
};

class TestFactory : public FB::FactoryBase {
public:
    FB::PluginCorePtr makePlugin(const std::string& mimetype) override {
        lastMimeType = mimetype;
        return std::make_shared<TestPlugin>();
    }
    void libraryInitialize() override { ++initializeCount; }
    void libraryDeinitialize() override { ++deinitializeCount; }
};

IClassFactory* controlClassObject() {
    IClassFactory* factory = nullptr;
    HRESULT hr = FB::ActiveX::DllGetClassObjectImpl(CLSID_CorvaneTesslineControl, IID_IClassFactory,
                                                    reinterpret_cast<void**>(&factory));
    EXPECT_EQ(hr, S_OK);
    return factory;
}

class ComLayer : public ::testing::Test {
protected:
    void SetUp() override {
        IClassFactory* factory = controlClassObject();
        ASSERT_TRUE(factory);
        ASSERT_EQ(container.createFrom(factory), S_OK);
        factory->Release();
    }
    void TearDown() override { container.close(); }
    Container container;
};

} // namespace

FB::FactoryBasePtr factoryInstance() {
    static FB::FactoryBasePtr factory = std::make_shared<TestFactory>();
    return factory;
}
std::string pluginNameForMimeType(const std::string&) {
    return "Test";
}
std::string pluginDescriptionForMimeType(const std::string&) {
    return "Test";
}
bool guiEnabled() {
    return true;
}

TEST_F(ComLayer, ReadyStepMakesTheRootScriptingObjectForTheMimeType) {
    EXPECT_EQ(lastMimeType, "application/x-corvanetessline");
    EXPECT_GE(scriptObjectsMade.load(), 1);
    EXPECT_EQ(FB::PluginCore::getPlatformOS(), "Windows");
    EXPECT_EQ(FB::PluginCore::getPlatformBrowser(), "IE");
}

TEST_F(ComLayer, ArgumentsAndResultsConvert) {
    auto r = container.call(L"add", {Value(2), Value(3)});
    ASSERT_EQ(r.hr, S_OK) << std::string(r.exception.begin(), r.exception.end());
    EXPECT_EQ(r.value.type(), VT_I4);
    EXPECT_EQ(r.value.text(), L"5");

    struct Case {
        Value in;
        VARTYPE type;
        std::wstring text;
        std::wstring typeName;
    };
    std::vector<Case> cases = {
        {Value(42), VT_I4, L"42", L"int"},
        {Value(2.5), VT_R8, L"2.5", L"double"},
        {Value(true), VT_BOOL, L"true", L"bool"},
        {Value(L"h\u00e9llo"), VT_BSTR, L"h\u00e9llo", L"std::wstring"},
        {Value::null(), VT_NULL, L"null", L"FB::variant_detail::null"},
        {Value(), VT_EMPTY, L"undefined", L"FB::variant_detail::empty"},
    };
    for (Case& c : cases) {
        auto echo = container.call(L"echo", {c.in});
        ASSERT_EQ(echo.hr, S_OK) << c.text.c_str();
        EXPECT_EQ(echo.value.type(), c.type);
        EXPECT_EQ(echo.value.text(), c.text);
        auto type = container.call(L"typeOf", {c.in});
        ASSERT_EQ(type.hr, S_OK);
        EXPECT_EQ(type.value.text(), c.typeName);
    }
    EXPECT_EQ(container.call(L"narrow").value.text(), L"gr\u00fc\u00df");
    auto big = container.call(L"big");
    EXPECT_EQ(big.value.type(), VT_R8);
    EXPECT_EQ(big.value.text(), L"4000000000");
}

TEST_F(ComLayer, PageObjectsAndOurOwnObjects) {
    comhost::RecordingCallback* cb = comhost::RecordingCallback::create();
    EXPECT_EQ(container.call(L"typeOf", {Value(cb)}).value.text(), L"FB::JSObjectPtr");
    // The control itself, passed back, is the plug-in's scripting object.
    EXPECT_EQ(container.call(L"typeOf", {Value(container.control())}).value.text(), L"FB::JSAPIPtr");
    // A page object passed through comes back as the same IDispatch.
    auto same = container.call(L"echo", {Value(cb)});
    ASSERT_EQ(same.value.type(), VT_DISPATCH);
    EXPECT_EQ(V_DISPATCH(same.value.get()), static_cast<IDispatch*>(cb));
    cb->Release();

    auto child = container.call(L"child");
    ASSERT_EQ(child.hr, S_OK);
    ASSERT_EQ(child.value.type(), VT_DISPATCH);
    IDispatch* disp = V_DISPATCH(child.value.get());
    IDispatch* ex = nullptr;
    ASSERT_EQ(disp->QueryInterface(IID_CorvaneTesslineIFBComJavascriptObject, reinterpret_cast<void**>(&ex)), S_OK);
    ex->Release();
    OLECHAR name[] = L"twice";
    LPOLESTR names[] = {name};
    DISPID id;
    ASSERT_EQ(disp->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    Value arg(21);
    DISPPARAMS params = {arg.get(), nullptr, 1, 0};
    Value result;
    ASSERT_EQ(disp->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, result.get(), nullptr, nullptr), S_OK);
    EXPECT_EQ(result.text(), L"42");
}

TEST_F(ComLayer, ScriptExceptionsAndUnknownMembers) {
    auto r = container.call(L"fail");
    EXPECT_EQ(r.hr, DISP_E_EXCEPTION);
    EXPECT_EQ(r.exception, L"Something went wrong");
    EXPECT_EQ(r.scode, E_NOTIMPL);
    EXPECT_EQ(container.call(L"getLastException").value.text(), L"Something went wrong");

    EXPECT_EQ(container.call(L"crash").hr, E_NOTIMPL);
    // A name the object does not have gets no id.
    EXPECT_EQ(container.call(L"noSuchMethod").hr, DISP_E_UNKNOWNNAME);
    EXPECT_EQ(container.get(L"noSuchProperty").hr, DISP_E_UNKNOWNNAME);
    // Names are exact.
    EXPECT_EQ(container.call(L"Echo", {Value(1)}).hr, DISP_E_UNKNOWNNAME);
    // A method is no property, nor a property a method.
    EXPECT_EQ(container.get(L"echo").hr, DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(container.call(L"version").hr, DISP_E_MEMBERNOTFOUND);
    // An id that was never handed out.
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    EXPECT_EQ(container.control()->Invoke(4242, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
    // A conversion the member refuses is the binding's script exception.
    auto bad = container.call(L"add", {Value(L"x"), Value(1)});
    EXPECT_EQ(bad.hr, DISP_E_EXCEPTION);
    EXPECT_NE(bad.exception.find(L"Could not convert"), std::wstring::npos);
}

TEST_F(ComLayer, Properties) {
    EXPECT_EQ(container.get(L"version").value.text(), L"1.2.3");
    EXPECT_EQ(container.put(L"version", Value(L"9")).hr, S_OK);
    EXPECT_EQ(container.get(L"version").value.text(), L"1.2.3");
    EXPECT_EQ(container.get(L"valid").value.text(), L"true");
}

TEST_F(ComLayer, EventsArriveThroughTheMessageLoop) {
    comhost::RecordingCallback* cb = comhost::RecordingCallback::create();
    ASSERT_EQ(container.call(L"notify", {Value(cb), Value(L"hello")}).hr, S_OK);
    EXPECT_EQ(cb->count(), 0u) << "delivered only from the message loop";
    ASSERT_TRUE(container.pumpUntil([&] { return cb->count() == 1; }));
    auto calls = cb->calls();
    EXPECT_EQ(calls[0].method, L"done");
    EXPECT_EQ(calls[0].texts(), (std::vector<std::wstring>{L"hello", L"7"}));
    EXPECT_EQ(calls[0].thread, GetCurrentThreadId());

    ASSERT_EQ(container.call(L"notifyFromThread", {Value(cb)}).hr, S_OK);
    ASSERT_TRUE(container.pumpUntil([&] { return cb->count() == 2; }));
    EXPECT_EQ(cb->calls()[1].method, L"fromThread");
    EXPECT_EQ(cb->calls()[1].thread, GetCurrentThreadId());

    ASSERT_EQ(container.call(L"callNow", {Value(cb)}).hr, S_OK);
    EXPECT_EQ(cb->count(), 3u);
    EXPECT_EQ(cb->calls()[2].method, L"direct");
    cb->Release();
}

TEST_F(ComLayer, PageObjectLetGoOfOnAnotherThreadIsReleasedOnTheMainThread) {
    comhost::RecordingCallback* cb = comhost::RecordingCallback::create();
    letGo = false;
    ASSERT_EQ(container.call(L"keepOnThread", {Value(cb)}).hr, S_OK);
    EXPECT_EQ(cb->refs(), 2u) << "held by the thread";
    letGo = true;
    keeper.join();
    EXPECT_TRUE(container.pumpUntil([&] { return cb->refs() == 1; })) << "released while the page runs";
    EXPECT_EQ(cb->releasesOffThread(), 0);
    cb->Release();
}

TEST(ComHost, TakesNoPageObjectOnceShutDown) {
    FB::ActiveX::ActiveXBrowserHostPtr host = FB::ActiveX::ActiveXBrowserHost::create(nullptr);
    comhost::RecordingCallback* cb = comhost::RecordingCallback::create();
    FB::JSObjectPtr live = host->wrapDispatch(cb);
    EXPECT_EQ(cb->refs(), 2u);
    host->shutdownHost();
    EXPECT_EQ(cb->refs(), 1u) << "released as the host shuts down";
    FB::JSObjectPtr late = host->wrapDispatch(cb);
    ASSERT_TRUE(late);
    EXPECT_EQ(cb->refs(), 1u) << "not taken";
    EXPECT_EQ(host->pageObjectCount(), 0u);
    EXPECT_THROW(late->Invoke("done", {}), FB::script_error);
    live.reset();
    late.reset();
    EXPECT_EQ(cb->refs(), 1u);
    EXPECT_EQ(cb->releasesOffThread(), 0);
    cb->Release();
}

TEST_F(ComLayer, ConsoleOfThePageWindow) {
    auto r = container.call(L"log", {Value(L"a line")});
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.value.text(), L"true");
    EXPECT_EQ(container.console()->lines(), (std::vector<std::wstring>{L"a line"}));

    IClassFactory* factory = controlClassObject();
    Container bare;
    ASSERT_EQ(bare.createFrom(factory, false), S_OK);
    factory->Release();
    EXPECT_EQ(bare.call(L"log", {Value(L"x")}).value.text(), L"false");
}

TEST(ComControl, ElementParametersReachThePluginBeforeItsReadyStep) {
    using Params = std::map<std::string, std::string>;
    struct Case {
        const char* what;
        std::vector<std::pair<std::wstring, Value>> params;
        bool listing;
        Params expected;
    };
    const std::vector<Case> cases = {
        {"every value of a listing bag, numbers as text",
         {{L"onload", Value(L"pluginLoaded")}, {L"colour", Value(L"gr\u00fcn")}, {L"size", Value(12)}},
         true,
         {{"onload", "pluginLoaded"}, {"colour", "gr\xC3\xBCn"}, {"size", "12"}}},
        {"a plain bag is asked for onload only",
         {{L"colour", Value(L"red")}, {L"ONLOAD", Value(L"f")}},
         false,
         {{"onload", "f"}}},
        {"a plain bag without onload", {{L"colour", Value(L"red")}}, false, {}},
        {"no parameters: InitNew", {}, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IClassFactory* factory = controlClassObject();
        ASSERT_TRUE(factory);
        comhost::Page page;
        page.params = c.params;
        page.listingBag = c.listing;
        paramsAtReady = {{"stale", "stale"}};
        const int before = readySteps;
        Container sited;
        ASSERT_EQ(sited.createFrom(factory, page), S_OK);
        factory->Release();
        EXPECT_EQ(readySteps, before + 1);
        EXPECT_EQ(paramsAtReady, c.expected);
        // Once given, the parameters cannot be given again.
        IPersistPropertyBag* persist = nullptr;
        ASSERT_EQ(sited.control()->QueryInterface(IID_IPersistPropertyBag, reinterpret_cast<void**>(&persist)), S_OK);
        EXPECT_EQ(persist->InitNew(), E_UNEXPECTED);
        persist->Release();
        EXPECT_EQ(readySteps, before + 1);
        sited.close();
    }
}

TEST(ComControl, ReadyAtTheFirstScriptCallWhenNoParametersCome) {
    // A container that sites the control and scripts it without ever
    // using its persistence.
    IClassFactory* factory = controlClassObject();
    ASSERT_TRUE(factory);
    IOleObject* object = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IOleObject, reinterpret_cast<void**>(&object)), S_OK);
    factory->Release();
    comhost::PageWindow* window = comhost::PageWindow::create(false);
    comhost::ClientSite* site = comhost::ClientSite::create(window);
    const int before = readySteps;
    ASSERT_EQ(object->SetClientSite(site), S_OK);
    EXPECT_EQ(readySteps, before) << "waits for the parameters";

    IDispatch* disp = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp)), S_OK);
    OLECHAR name[] = L"add";
    LPOLESTR names[] = {name};
    DISPID id = DISPID_UNKNOWN;
    ASSERT_EQ(disp->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    Value args[] = {Value(3), Value(4)};
    DISPPARAMS params = {args[0].get(), nullptr, 2, 0};
    Value result;
    ASSERT_EQ(disp->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, result.get(), nullptr, nullptr), S_OK);
    EXPECT_EQ(result.text(), L"7");
    EXPECT_EQ(readySteps, before + 1);
    EXPECT_TRUE(paramsAtReady.empty());
    // Parameters that come after the ready step are refused, not taken
    // and silently ignored.
    IPersistPropertyBag* persist = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_IPersistPropertyBag, reinterpret_cast<void**>(&persist)), S_OK);
    comhost::PropertyBag* bag = comhost::PropertyBag::create({{L"onload", Value(L"late")}}, true);
    EXPECT_EQ(persist->Load(bag, nullptr), E_UNEXPECTED);
    EXPECT_EQ(readySteps, before + 1);
    bag->Release();
    persist->Release();

    disp->Release();
    object->Close(OLECLOSE_NOSAVE);
    object->SetClientSite(nullptr);
    object->Release();
    site->Release();
    window->Release();
}

TEST(ComControl, OtherWaysOfSayingThereAreNoParameters) {
    struct Case {
        const char* what;
        HRESULT (*act)(IOleObject* object);
    };
    const std::vector<Case> cases = {
        {"IPersistStreamInit::InitNew",
         [](IOleObject* object) {
             IPersistStreamInit* persist = nullptr;
             HRESULT hr = object->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&persist));
             if (SUCCEEDED(hr)) {
                 hr = persist->InitNew();
                 persist->Release();
             }
             return hr;
         }},
        {"IPersistStreamInit::Load of an empty stream",
         [](IOleObject* object) {
             IPersistStreamInit* persist = nullptr;
             HRESULT hr = object->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&persist));
             if (SUCCEEDED(hr)) {
                 IStream* stream = nullptr;
                 hr = CreateStreamOnHGlobal(nullptr, TRUE, &stream);
                 if (SUCCEEDED(hr)) {
                     hr = persist->Load(stream);
                     stream->Release();
                 }
                 persist->Release();
             }
             return hr;
         }},
        {"IOleObject::DoVerb",
         [](IOleObject* object) { return object->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, nullptr, 0, nullptr, nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IClassFactory* factory = controlClassObject();
        ASSERT_TRUE(factory);
        IOleObject* object = nullptr;
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IOleObject, reinterpret_cast<void**>(&object)), S_OK);
        factory->Release();
        comhost::PageWindow* window = comhost::PageWindow::create(false);
        comhost::ClientSite* site = comhost::ClientSite::create(window);
        const int before = readySteps;
        ASSERT_EQ(object->SetClientSite(site), S_OK);
        EXPECT_EQ(readySteps, before);
        paramsAtReady = {{"stale", "stale"}};
        EXPECT_EQ(c.act(object), S_OK);
        EXPECT_EQ(readySteps, before + 1);
        EXPECT_TRUE(paramsAtReady.empty());
        // A second time changes nothing.
        c.act(object);
        EXPECT_EQ(readySteps, before + 1);
        object->Close(OLECLOSE_NOSAVE);
        object->SetClientSite(nullptr);
        object->Release();
        site->Release();
        window->Release();
    }
}

TEST(ComModule, CountsObjectsAndLocks) {
    EXPECT_EQ(FB::ActiveX::ComModule::canUnloadNow(), S_OK);
    IClassFactory* factory = controlClassObject();
    ASSERT_TRUE(factory);
    {
        Container c;
        ASSERT_EQ(c.createFrom(factory), S_OK);
        EXPECT_EQ(FB::ActiveX::ComModule::canUnloadNow(), S_FALSE);
        c.close();
    }
    EXPECT_EQ(FB::ActiveX::ComModule::canUnloadNow(), S_OK);
    factory->LockServer(TRUE);
    EXPECT_EQ(FB::ActiveX::ComModule::canUnloadNow(), S_FALSE);
    factory->LockServer(FALSE);
    EXPECT_EQ(FB::ActiveX::ComModule::canUnloadNow(), S_OK);
    factory->Release();

    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(FB::ActiveX::ComModule::getClassObject(CLSID_CorvaneTesslineComJavascriptObject, IID_IClassFactory,
                                                     &none),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(none, nullptr);
}

TEST(ComExports, LibraryHooks) {
    using namespace FB::ActiveX;
    // Start from a deinitialised COM side.
    DllCanUnloadNowImpl();
    ASSERT_FALSE(comLibraryInitialized());
    const int init0 = initializeCount, deinit0 = deinitializeCount;

    void* ppv = nullptr;
    EXPECT_EQ(DllGetClassObjectImpl(CLSID_CorvaneTesslineComJavascriptObject, IID_IClassFactory, &ppv),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(DllGetClassObjectImpl(CLSID_CorvaneTesslineControl, IID_IDispatch, &ppv), E_NOINTERFACE);
    EXPECT_EQ(initializeCount, init0) << "a failing request initialises nothing";
    EXPECT_FALSE(comLibraryInitialized());

    IClassFactory* factory = controlClassObject();
    IClassFactory* again = controlClassObject();
    EXPECT_EQ(initializeCount, init0 + 1) << "two requests initialise once";
    EXPECT_TRUE(comLibraryInitialized());

    // A live control (plug-in object and COM object): not now, stays.
    {
        Container c;
        ASSERT_EQ(c.createFrom(factory), S_OK);
        EXPECT_EQ(DllCanUnloadNowImpl(), S_FALSE);
        EXPECT_TRUE(comLibraryInitialized());
        EXPECT_EQ(deinitializeCount, deinit0);
    }
    // A lock but no plug-in object: not now, but deinitialised.
    factory->LockServer(TRUE);
    EXPECT_EQ(DllCanUnloadNowImpl(), S_FALSE);
    EXPECT_FALSE(comLibraryInitialized());
    EXPECT_EQ(deinitializeCount, deinit0 + 1);
    factory->LockServer(FALSE);
    EXPECT_EQ(DllCanUnloadNowImpl(), S_OK);
    EXPECT_EQ(deinitializeCount, deinit0 + 1) << "nothing to deinitialise twice";
    again->Release();
    factory->Release();

    // A later request initialises again.
    factory = controlClassObject();
    EXPECT_EQ(initializeCount, init0 + 2);
    factory->Release();
}

TEST(ComExports, ProcessFileName) {
    std::string name = FB::ActiveX::processFileName();
    ASSERT_GT(name.size(), 19u);
    EXPECT_EQ(name.substr(name.size() - 19), "\\com_layer_test.exe");
    EXPECT_NE(name.find(':'), std::string::npos) << name;
}

// --- The registry-script writer ---

namespace {

const wchar_t* const kScratch = L"Software\\CorvaneTesslineTest";

std::map<std::string, std::wstring> scratchValues() {
    return {{"MODULE", L"C:\\dir\\x.dll"}, {"NAME", L"thing"}};
}

} // namespace

TEST(RegistryScript, WritesAndRemovesWhatItWrote) {
    using namespace comtest;
    removeTree(HKEY_CURRENT_USER, kScratch);
    const std::string script =
        "# a test script\n"
        "[user]\n"
        "keep  Software\\CorvaneTesslineTest\n"
        "keep  Software\\CorvaneTesslineTest\\Parent\n"
        "key   Software\\CorvaneTesslineTest\\Parent\\%NAME% = %MODULE%\n"
        "text  Software\\CorvaneTesslineTest\\Parent\\%NAME% : Mode = 100%%\n"
        "dword Software\\CorvaneTesslineTest\\Parent\\%NAME% : Count = 0x10\n"
        "fresh Software\\CorvaneTesslineTest\\Fresh = new\n"
        "sites Software\\CorvaneTesslineTest\\Fresh\\Sites\n"
        "key   Software\\CorvaneTesslineTest\\Empty\n";
    // Something left from before under the fresh key goes.
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\CorvaneTesslineTest\\Fresh\\Old", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    FB::ActiveX::setPerUserRegistration(true);
    ASSERT_EQ(FB::ActiveX::runRegistryScript(script, true, scratchValues(), {L"a.example", L"b.example"}), S_OK);
    const std::wstring base = kScratch;
    EXPECT_EQ(readText(HKEY_CURRENT_USER, base + L"\\Parent\\thing").value_or(L""), L"C:\\dir\\x.dll");
    EXPECT_EQ(readText(HKEY_CURRENT_USER, base + L"\\Parent\\thing", L"Mode").value_or(L""), L"100%");
    EXPECT_EQ(readDword(HKEY_CURRENT_USER, base + L"\\Parent\\thing", L"Count").value_or(0), 16u);
    EXPECT_EQ(readText(HKEY_CURRENT_USER, base + L"\\Fresh").value_or(L""), L"new");
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, base + L"\\Fresh\\Old"));
    EXPECT_EQ(subkeys(HKEY_CURRENT_USER, base + L"\\Fresh\\Sites"),
              (std::vector<std::wstring>{L"a.example", L"b.example"}));
    EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, base + L"\\Empty"));

    ASSERT_EQ(FB::ActiveX::runRegistryScript(script, false, scratchValues(), {}), S_OK);
    EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, base + L"\\Parent"));
    EXPECT_TRUE(subkeys(HKEY_CURRENT_USER, base + L"\\Parent").empty());
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, base + L"\\Fresh"));
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, base + L"\\Empty"));
    // Removing again finds nothing to remove, and that is no failure.
    EXPECT_EQ(FB::ActiveX::runRegistryScript(script, false, scratchValues(), {}), S_OK);
    removeTree(HKEY_CURRENT_USER, kScratch);
}

TEST(RegistryScript, ClassesGoUnderTheUsersClassesWhenPerUser) {
    using namespace comtest;
    const std::string script = "[classes]\nkey CorvaneTesslineTest.Class = yes\n";
    FB::ActiveX::setPerUserRegistration(true);
    ASSERT_EQ(FB::ActiveX::runRegistryScript(script, true, {}, {}), S_OK);
    EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, L"Software\\Classes\\CorvaneTesslineTest.Class"));
    EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CorvaneTesslineTest.Class"));
    ASSERT_EQ(FB::ActiveX::runRegistryScript(script, false, {}, {}), S_OK);
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, L"Software\\Classes\\CorvaneTesslineTest.Class"));

    FB::ActiveX::setPerUserRegistration(false);
    ASSERT_EQ(FB::ActiveX::runRegistryScript(script, true, {}, {}), S_OK);
    EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CorvaneTesslineTest.Class"));
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, L"Software\\Classes\\CorvaneTesslineTest.Class"));
    ASSERT_EQ(FB::ActiveX::runRegistryScript(script, false, {}, {}), S_OK);
    EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CorvaneTesslineTest.Class"));
    FB::ActiveX::setPerUserRegistration(true);
}

TEST(RegistryScript, RefusesWhatItCannotRead) {
    for (const char* bad : {"key Outside\\A\n",                 // before any section
                            "[user]\nkey Software\\%NOPE%\n",     // unknown value name
                            "[user]\nerase Software\\A\n",        // unknown statement
                            "[user]\ntext Software\\A = 1\n",     // value without a name
                            "[user]\ndword Software\\A : N = x\n"}) {
        HRESULT hr = FB::ActiveX::runRegistryScript(bad, true, scratchValues(), {});
        EXPECT_TRUE(FAILED(hr)) << bad;
    }
    comtest::removeTree(HKEY_CURRENT_USER, L"Software\\A");
}

TEST(RegistryScript, AllowedSitesFromTheEnvironment) {
    SetEnvironmentVariableW(L"" CORVANE_ALLOWED_SITES_VARIABLE, nullptr);
    EXPECT_TRUE(FB::ActiveX::allowedSites().empty());
    SetEnvironmentVariableW(L"" CORVANE_ALLOWED_SITES_VARIABLE, L"");
    EXPECT_TRUE(FB::ActiveX::allowedSites().empty());
    SetEnvironmentVariableW(L"" CORVANE_ALLOWED_SITES_VARIABLE, L" a.example.com ;b.example.org,, ; ");
    EXPECT_EQ(FB::ActiveX::allowedSites(), (std::vector<std::wstring>{L"a.example.com", L"b.example.org"}));
    SetEnvironmentVariableW(L"" CORVANE_ALLOWED_SITES_VARIABLE, nullptr);
}

// This test's module carries the registry scripts but no type library, so
// the first attempt fails at the type library and the single retry of
// script 103 decides.
TEST(ComRegistration, FailedFirstAttemptEndsWithTheRetryOfTheControlScript) {
    using namespace comtest;
    scrubRegistration();
    SetEnvironmentVariableW(L"" CORVANE_ALLOWED_SITES_VARIABLE, L"one.example;two.example");
    const std::wstring module = FB::ActiveX::ComModule::path();

    EXPECT_EQ(FB::ActiveX::DllRegisterServerImpl(), S_OK);
    EXPECT_TRUE(FB::ActiveX::perUserRegistration());
    expectScript101(kPerUser);
    expectScript103(kPerUser, module, {L"one.example", L"two.example"});
    expectNothingOf(kPerMachine);

    // Removal: script 103 goes, the type library fails, the retry removes
    // script 103 again; script 101 is left.
    EXPECT_EQ(FB::ActiveX::DllUnregisterServerImpl(), S_OK);
    expectUserEntriesGone();
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID\\" + guidText(CLSID_CorvaneTesslineControl)));
    expectScript101(kPerUser);
    EXPECT_EQ(FB::ActiveX::updateRegistryFromResource(FB::ActiveX::kAppIdScript, false), S_OK);
    expectNothingOf(kPerUser);
    expectParentsLeft(kPerUser);
    SetEnvironmentVariableW(L"" CORVANE_ALLOWED_SITES_VARIABLE, nullptr);
    scrubRegistration();
}
