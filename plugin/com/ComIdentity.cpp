// The identity that the ActiveX hosting registers and serves.
#include "framework/activex/ComIdentity.h"

#include "plugin/com/CorvaneTesslineComIds.h"

const FB::ActiveX::ComIdentity& FB::ActiveX::comIdentity() {
    static const ComIdentity identity = {
        CLSID_CorvaneTesslineControl,
        IID_CorvaneTesslineIFBControl,
        DIID_CorvaneTesslineIFBComEventSource,
        CLSID_CorvaneTesslineComJavascriptObject,
        IID_CorvaneTesslineIFBComJavascriptObject,
        LIBID_CorvaneTesslineLib,
        APPID_CorvaneTessline,
        "application/x-corvanetessline",
        CORVANE_PLUGIN_ID,
        CORVANE_ALLOWED_SITES_VARIABLE,
    };
    return identity;
}
