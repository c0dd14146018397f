// The module's entry points: three for NPAPI browsers, five for COM.
#include <windows.h>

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

} // extern "C"
