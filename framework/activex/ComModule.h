// The COM side of the module: its handle and path, the count of live COM
// objects and of LockServer locks, and the class object of the control.
#pragma once

#include <windows.h>

#include <string>

namespace FB {
namespace ActiveX {
namespace ComModule {

// The module that this code is linked into (the plug-in's DLL, or a test's
// EXE), and its full file name.
HMODULE handle();
std::wstring path();

// IClassFactory::LockServer.
void lock();
void unlock();
long lockCount();

// Every COM object of the module, and every ActiveX browser host, counts
// from construction to destruction: while one lives the module must stay.
void objectCreated();
void objectDestroyed();
long objectCount();

// The class object for the control's class id; CLASS_E_CLASSNOTAVAILABLE
// for any other.
HRESULT getClassObject(REFCLSID clsid, REFIID iid, void** ppv);

// S_OK when no object lives and no lock is held, else S_FALSE.
HRESULT canUnloadNow();

} // namespace ComModule
} // namespace ActiveX
} // namespace FB
