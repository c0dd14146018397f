#include "framework/activex/ComModule.h"

#include <atomic>

#include "framework/activex/ComIdentity.h"
#include "framework/activex/FBControl.h"

namespace FB {
namespace ActiveX {
namespace ComModule {

namespace {

std::atomic<long> locks{0};
std::atomic<long> objects{0};

// The one class object of the control. It lives as long as the module, so
// its references are not counted; LockServer is what keeps the module.
class ControlClassFactory : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }

    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        return FBControl::create(iid, ppv);
    }

    STDMETHODIMP LockServer(BOOL doLock) override {
        if (doLock)
            lock();
        else
            unlock();
        return S_OK;
    }
};

ControlClassFactory controlClassFactory;

} // namespace

HMODULE handle() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&handle), &module);
    return module;
}

std::wstring path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(handle(), &buffer[0], DWORD(buffer.size()));
        if (n == 0)
            return std::wstring();
        if (n < buffer.size()) {
            buffer.resize(n);
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

void lock() {
    ++locks;
}

void unlock() {
    --locks;
}

long lockCount() {
    return locks.load();
}

void objectCreated() {
    ++objects;
}

void objectDestroyed() {
    --objects;
}

long objectCount() {
    return objects.load();
}

HRESULT getClassObject(REFCLSID clsid, REFIID iid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualCLSID(clsid, comIdentity().controlClassId))
        return CLASS_E_CLASSNOTAVAILABLE;
    return controlClassFactory.QueryInterface(iid, ppv);
}

HRESULT canUnloadNow() {
    return (locks.load() == 0 && objects.load() == 0) ? S_OK : S_FALSE;
}

} // namespace ComModule
} // namespace ActiveX
} // namespace FB
