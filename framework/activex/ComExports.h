// What the module's COM exports do. The plug-in's exports forward to these
// one to one.
#pragma once

#include <windows.h>

#include <string>

namespace FB {
namespace ActiveX {

// The registry scripts of the module: the application id, then the control
// with its ProgIDs, MIME type and browser entries.
const UINT kAppIdScript = 101;
const UINT kControlScript = 103;

HRESULT DllGetClassObjectImpl(REFCLSID clsid, REFIID iid, void** ppv);
HRESULT DllCanUnloadNowImpl();
HRESULT DllRegisterServerImpl();
HRESULT DllUnregisterServerImpl();
HRESULT DllInstallImpl(BOOL install, LPCWSTR commandLine);

// The full file name of the process's executable, in UTF-8; empty when the
// system does not give it.
std::string processFileName();

// Whether the COM side has run the library-wide initialise and not yet the
// deinitialise.
bool comLibraryInitialized();

} // namespace ActiveX
} // namespace FB
