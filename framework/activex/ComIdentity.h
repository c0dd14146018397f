// What the ActiveX hosting needs to know about the plug-in that it hosts:
// the class and library ids and the names that registration writes. The
// plug-in gives it, as it gives factoryInstance().
#pragma once

#include <windows.h>

namespace FB {
namespace ActiveX {

struct ComIdentity {
    CLSID controlClassId;          // the control, FBControl0
    IID controlInterfaceId;        // IFBControl, the control's scripting interface
    IID eventInterfaceId;          // IFBComEventSource
    CLSID scriptObjectClassId;     // FBComJavascriptObject
    IID scriptObjectInterfaceId;   // IFBComJavascriptObject
    GUID typeLibraryId;
    GUID appId;
    const char* mimeType;          // handed to the factory for every control
    const char* pluginId;          // the key under Software\MozillaPlugins
    // The environment variable that holds the sites on which Internet
    // Explorer may run the control, read at registration: names separated
    // by ";" (or ","), blanks around them ignored; unset or empty writes none.
    const char* allowedSitesVariable;
};

// Given by the plug-in.
const ComIdentity& comIdentity();

} // namespace ActiveX
} // namespace FB
