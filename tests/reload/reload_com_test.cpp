// npCorvaneTessline.dll loaded and unloaded ten thousand times in one process
// through its COM entry points (DllGetClassObject, then DllCanUnloadNow before
// FreeLibrary, as COM's unloading of unused libraries does), and a control
// made and scripted afterwards.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "hosts/com/ComContainer.h"
#include "plugin/com/CorvaneTesslineComIds.h"
#include "tests/reload/TlsSlots.h"

namespace {

const wchar_t* const kDll = L"" CORVANE_PLUGIN_DLL_W;
constexpr int kCycles = 10000;

using GetClassObjectFn = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);
using CanUnloadNowFn = HRESULT(WINAPI*)();

struct Module {
    HMODULE handle = nullptr;
    GetClassObjectFn getClassObject = nullptr;
    CanUnloadNowFn canUnloadNow = nullptr;

    bool load() {
        handle = LoadLibraryW(kDll);
        if (!handle)
            return false;
        getClassObject = reinterpret_cast<GetClassObjectFn>(
            reinterpret_cast<void*>(GetProcAddress(handle, "DllGetClassObject")));
        canUnloadNow =
            reinterpret_cast<CanUnloadNowFn>(reinterpret_cast<void*>(GetProcAddress(handle, "DllCanUnloadNow")));
        return getClassObject && canUnloadNow;
    }
    IClassFactory* factory() {
        IClassFactory* factory = nullptr;
        if (getClassObject(CLSID_CorvaneTesslineControl, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK)
            return nullptr;
        return factory;
    }
    void unload() {
        FreeLibrary(handle);
        handle = nullptr;
    }
};

// A control made from the class object and sited in a container: the
// scripting object's answers to a method that is always there and to the
// version property.
std::wstring controlAnswer(IClassFactory* factory) {
    comhost::Container container;
    if (container.createFrom(factory) != S_OK)
        return L"(no control)";
    const std::wstring answer = container.call(L"getCanBaudRates").value.text() + L" " +
                                container.get(L"version").value.text();
    container.close();
    return answer;
}

TEST(ComReload, TenThousandLoadsAndUnloadsThenAControlStillWorks) {
    Module module;
    // The first load brings in for good what the process keeps (the system
    // libraries the module needs).
    ASSERT_TRUE(module.load()) << GetLastError();
    IClassFactory* factory = module.factory();
    ASSERT_NE(factory, nullptr);
    const std::wstring firstAnswer = controlAnswer(factory);
    ASSERT_EQ(firstAnswer, L"10,20,50,100,125,250,500,800,1000 1.0.1908.4");
    factory->Release();
    ASSERT_EQ(module.canUnloadNow(), S_OK);
    module.unload();
    const DWORD nextSlot = reloadtest::nextTlsSlot();

    for (int cycle = 1; cycle < kCycles; ++cycle) {
        ASSERT_TRUE(module.load()) << "cycle " << cycle << ": " << GetLastError();
        factory = module.factory();
        ASSERT_NE(factory, nullptr) << "cycle " << cycle;
        factory->Release();
        ASSERT_EQ(module.canUnloadNow(), S_OK) << "cycle " << cycle;
        module.unload();
    }
    EXPECT_EQ(reloadtest::nextTlsSlot(), nextSlot) << "thread-local-storage slots lost over the cycles";

    ASSERT_TRUE(module.load()) << GetLastError();
    factory = module.factory();
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(controlAnswer(factory), firstAnswer);
    factory->Release();
    EXPECT_EQ(module.canUnloadNow(), S_OK);
    module.unload();
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const int result = RUN_ALL_TESTS();
    CoUninitialize();
    return result;
}
