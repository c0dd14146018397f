// The NPAPI side of the module: what NP_GetEntryPoints, NP_Initialize and
// NP_Shutdown do, and the plug-in instances the browser then makes through
// the plug-in function table.
#pragma once

#include "framework/npapi/NpapiTypes.h"

namespace FB {
namespace Npapi {

// NP_GetEntryPoints: fills the thirteen NPP_* entries of the browser's
// table; its size, its version and its Java entry stay as the browser set
// them. Always NPERR_NO_ERROR.
NPError getEntryPoints(NPPluginFuncs* pluginFuncs);
// NP_Initialize: hands the browser's function table to the module object.
// Always NPERR_NO_ERROR.
NPError initialize(NPNetscapeFuncs* browserFuncs);
// NP_Shutdown: destroys the module object, and deinitialises the library
// when none is left. Always NPERR_NO_ERROR.
NPError shutdown();

// How many module objects are alive (0 or 1).
int moduleCount();

} // namespace Npapi
} // namespace FB
