// The module's entry points: three for NPAPI browsers, five for COM. Each
// forwards to the hosting layer that implements it.
#include <windows.h>

#include "framework/activex/ComExports.h"
#include "framework/npapi/NpapiModule.h"

extern "C" {

NPError WINAPI NP_GetEntryPoints(NPPluginFuncs* pluginFuncs) {
    return FB::Npapi::getEntryPoints(pluginFuncs);
}

NPError WINAPI NP_Initialize(NPNetscapeFuncs* browserFuncs) {
    return FB::Npapi::initialize(browserFuncs);
}

NPError WINAPI NP_Shutdown() {
    return FB::Npapi::shutdown();
}

HRESULT WINAPI DllCanUnloadNow() {
    return FB::ActiveX::DllCanUnloadNowImpl();
}

HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    return FB::ActiveX::DllGetClassObjectImpl(clsid, iid, object);
}

HRESULT WINAPI DllInstall(BOOL install, LPCWSTR commandLine) {
    return FB::ActiveX::DllInstallImpl(install, commandLine);
}

HRESULT WINAPI DllRegisterServer() {
    return FB::ActiveX::DllRegisterServerImpl();
}

HRESULT WINAPI DllUnregisterServer() {
    return FB::ActiveX::DllUnregisterServerImpl();
}

} // extern "C"
