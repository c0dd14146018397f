#include "framework/npapi/NpapiModule.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "framework/PluginCore.h"
#include "framework/PluginEvents.h"
#include "framework/npapi/NpapiBrowserHost.h"

namespace FB {
namespace Npapi {

namespace {

// The module object: what NP_Initialize handed over.
class Module {
public:
    Module() { std::memset(&m_funcs, 0, sizeof(m_funcs)); }

    void setBrowserFuncs(const NPNetscapeFuncs* funcs) {
        std::memset(&m_funcs, 0, sizeof(m_funcs));
        // A browser older than this table gives a shorter one; the fields it
        // lacks stay null.
        size_t size = funcs->size;
        if (size > sizeof(m_funcs) || size < offsetof(NPNetscapeFuncs, geturl))
            size = size < offsetof(NPNetscapeFuncs, geturl) ? 0 : sizeof(m_funcs);
        std::memcpy(&m_funcs, funcs, size);
        m_funcs.size = uint16_t(size);
        m_hasFuncs = size > 0;
    }
    bool hasBrowserFuncs() const { return m_hasFuncs; }
    const NPNetscapeFuncs& browserFuncs() const { return m_funcs; }

private:
    NPNetscapeFuncs m_funcs;
    bool m_hasFuncs = false;
};

// The module objects by key (only 0 is used) and how many are alive. The
// browser calls the exports on its main thread only.
std::map<int, std::unique_ptr<Module>> modules;
int liveModules = 0;

Module* moduleObject(int key = 0) {
    if (liveModules == 0)
        factoryInstance()->libraryInitialize();
    std::unique_ptr<Module>& slot = modules[key];
    if (!slot) {
        slot = std::make_unique<Module>();
        ++liveModules;
    }
    return slot.get();
}

// The module object of key 0 if there is one, without making it.
Module* existingModule() {
    auto it = modules.find(0);
    return it == modules.end() ? nullptr : it->second.get();
}

// One embedded object of the page.
struct Instance {
    std::string mimeType;
    NpapiBrowserHostPtr host;
    PluginCorePtr plugin;
    std::unique_ptr<PluginWindow> window;
};

Instance* instanceOf(NPP npp) {
    return npp ? static_cast<Instance*>(npp->pdata) : nullptr;
}

// Texts handed to the browser must outlive the call; one per MIME type.
const char* keptText(std::map<std::string, std::string>& texts, const std::string& mimeType,
                     const std::string& text) {
    std::string& kept = texts[mimeType];
    kept = text;
    return kept.c_str();
}

void detachWindow(Instance& inst) {
    if (!inst.window)
        return;
    DetachedEvent event;
    inst.plugin->dispatchEvent(&event, inst.window.get());
    inst.plugin->ClearWindow();
    inst.window.reset();
}

// --- The plug-in function table ---

NPError NPP_New(NPMIMEType pluginType, NPP npp, uint16_t /*mode*/, int16_t argc, char* argn[], char* argv[],
                NPSavedData* /*saved*/) {
    if (!npp)
        return NPERR_INVALID_INSTANCE_ERROR;
    Module* module = existingModule();
    if (!module || !module->hasBrowserFuncs())
        return NPERR_INVALID_FUNCTABLE_ERROR;
    auto inst = std::make_unique<Instance>();
    try {
        inst->mimeType = pluginType ? pluginType : "";
        inst->host = NpapiBrowserHost::create(module->browserFuncs(), npp);
        inst->plugin = factoryInstance()->makePlugin(inst->mimeType);
        if (!inst->plugin) {
            inst->host->detach();
            return NPERR_GENERIC_ERROR;
        }
        VariantMap params;
        for (int i = 0; i < argc; ++i) {
            if (argn && argn[i])
                params[argn[i]] = variant(std::string(argv && argv[i] ? argv[i] : ""));
        }
        inst->plugin->setParams(params);
        inst->plugin->SetHost(inst->host);
    } catch (...) {
        if (inst->host) {
            inst->host->shutdown();
            inst->plugin.reset();
            inst->host->detach();
        }
        return NPERR_GENERIC_ERROR;
    }
    npp->pdata = inst.get();
    Instance* live = inst.release();
    try {
        live->plugin->setReady();
    } catch (...) {
        // A page that cannot be reached for "onload" does not stop the
        // plug-in from running.
    }
    return NPERR_NO_ERROR;
}

NPError NPP_Destroy(NPP npp, NPSavedData** save) {
    if (save)
        *save = nullptr;
    Instance* inst = instanceOf(npp);
    if (!inst)
        return NPERR_INVALID_INSTANCE_ERROR;
    npp->pdata = nullptr;
    std::unique_ptr<Instance> owned(inst);
    try {
        owned->host->shutdown();
        owned->plugin->onShutdown();
        owned->plugin->ClearWindow();
        owned->window.reset();
        owned->plugin.reset();
    } catch (...) {
    }
    owned->host->detach();
    return NPERR_NO_ERROR;
}

NPError NPP_SetWindow(NPP npp, NPWindow* window) {
    Instance* inst = instanceOf(npp);
    if (!inst)
        return NPERR_INVALID_INSTANCE_ERROR;
    try {
        void* handle = window ? window->window : nullptr;
        if (!handle) {
            detachWindow(*inst);
            return NPERR_NO_ERROR;
        }
        if (inst->window && inst->window->getHandle() == handle)
            return NPERR_NO_ERROR; // moved or resized: nothing we track
        detachWindow(*inst);
        if (!guiEnabled())
            return NPERR_NO_ERROR;
        inst->window = std::make_unique<PluginWindow>(handle);
        inst->plugin->SetWindow(inst->window.get());
        AttachedEvent event;
        inst->plugin->dispatchEvent(&event, inst->window.get());
    } catch (...) {
        return NPERR_GENERIC_ERROR;
    }
    return NPERR_NO_ERROR;
}

NPError NPP_NewStream(NPP npp, NPMIMEType, NPStream*, NPBool, uint16_t* stype) {
    if (!instanceOf(npp))
        return NPERR_INVALID_INSTANCE_ERROR;
    // The plug-in reads no streams; what the browser sends is discarded.
    if (stype)
        *stype = NP_NORMAL;
    return NPERR_NO_ERROR;
}

NPError NPP_DestroyStream(NPP npp, NPStream*, NPReason) {
    return instanceOf(npp) ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR;
}

void NPP_StreamAsFile(NPP, NPStream*, const char*) {}

int32_t NPP_WriteReady(NPP, NPStream*) {
    return 0x0FFFFFFF;
}

int32_t NPP_Write(NPP, NPStream*, int32_t, int32_t len, void*) {
    return len;
}

void NPP_Print(NPP, NPPrint*) {}

// Window messages on Windows.
enum : uint16_t {
    kMouseMove = 0x0200,
    kLeftDown = 0x0201,
    kLeftUp = 0x0202,
    kRightDown = 0x0204,
    kRightUp = 0x0205,
    kMiddleDown = 0x0207,
    kMiddleUp = 0x0208,
};

int16_t NPP_HandleEvent(NPP npp, void* event) {
    Instance* inst = instanceOf(npp);
    if (!inst || !event)
        return 0;
    const NPEvent* e = static_cast<const NPEvent*>(event);
    const int x = int16_t(e->lParam & 0xFFFF);
    const int y = int16_t((e->lParam >> 16) & 0xFFFF);
    PluginEventSource* source = inst->window.get();
    if (!source)
        return 0;
    try {
        bool handled = false;
        switch (e->event) {
        case kMouseMove: {
            MouseMoveEvent ev(x, y);
            handled = inst->plugin->dispatchEvent(&ev, source);
            break;
        }
        case kLeftDown:
        case kRightDown:
        case kMiddleDown: {
            MouseDownEvent ev(x, y, e->event == kLeftDown ? 0 : e->event == kMiddleDown ? 1 : 2);
            handled = inst->plugin->dispatchEvent(&ev, source);
            break;
        }
        case kLeftUp:
        case kRightUp:
        case kMiddleUp: {
            MouseUpEvent ev(x, y, e->event == kLeftUp ? 0 : e->event == kMiddleUp ? 1 : 2);
            handled = inst->plugin->dispatchEvent(&ev, source);
            break;
        }
        default:
            break;
        }
        return handled ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

void NPP_URLNotify(NPP, const char*, NPReason, void*) {}

NPError NPP_GetValue(NPP npp, NPPVariable variable, void* value) {
    if (!value)
        return NPERR_INVALID_PARAM;
    static std::map<std::string, std::string> names, descriptions;
    Instance* inst = instanceOf(npp);
    const std::string mimeType = inst ? inst->mimeType : std::string();
    try {
        switch (variable) {
        case NPPVpluginNameString:
            *static_cast<const char**>(value) = keptText(names, mimeType, pluginNameForMimeType(mimeType));
            return NPERR_NO_ERROR;
        case NPPVpluginDescriptionString:
            *static_cast<const char**>(value) =
                keptText(descriptions, mimeType, pluginDescriptionForMimeType(mimeType));
            return NPERR_NO_ERROR;
        case NPPVpluginNeedsXEmbed:
            *static_cast<NPBool*>(value) = false;
            return NPERR_NO_ERROR;
        case NPPVpluginScriptableNPObject: {
            if (!inst)
                return NPERR_INVALID_INSTANCE_ERROR;
            NPObject* obj = inst->host->getScriptableObject(inst->plugin->getRootJSAPI());
            if (!obj)
                return NPERR_GENERIC_ERROR;
            *static_cast<NPObject**>(value) = obj;
            return NPERR_NO_ERROR;
        }
        default:
            return inst ? NPERR_GENERIC_ERROR : NPERR_INVALID_INSTANCE_ERROR;
        }
    } catch (...) {
        return NPERR_GENERIC_ERROR;
    }
}

NPError NPP_SetValue(NPP npp, NPNVariable, void*) {
    return instanceOf(npp) ? NPERR_GENERIC_ERROR : NPERR_INVALID_INSTANCE_ERROR;
}

} // namespace

NPError getEntryPoints(NPPluginFuncs* pluginFuncs) {
    moduleObject();
    if (pluginFuncs) {
        pluginFuncs->newp = &NPP_New;
        pluginFuncs->destroy = &NPP_Destroy;
        pluginFuncs->setwindow = &NPP_SetWindow;
        pluginFuncs->newstream = &NPP_NewStream;
        pluginFuncs->destroystream = &NPP_DestroyStream;
        pluginFuncs->asfile = &NPP_StreamAsFile;
        pluginFuncs->writeready = &NPP_WriteReady;
        pluginFuncs->write = &NPP_Write;
        pluginFuncs->print = &NPP_Print;
        pluginFuncs->event = &NPP_HandleEvent;
        pluginFuncs->urlnotify = &NPP_URLNotify;
        pluginFuncs->getvalue = &NPP_GetValue;
        pluginFuncs->setvalue = &NPP_SetValue;
    }
    return NPERR_NO_ERROR;
}

NPError initialize(NPNetscapeFuncs* browserFuncs) {
    Module* module = moduleObject();
    if (browserFuncs)
        module->setBrowserFuncs(browserFuncs);
    return NPERR_NO_ERROR;
}

NPError shutdown() {
    auto it = modules.find(0);
    if (it != modules.end()) {
        const bool wasAlive = it->second != nullptr;
        modules.erase(it);
        if (wasAlive)
            --liveModules;
    }
    if (liveModules == 0)
        factoryInstance()->libraryDeinitialize();
    return NPERR_NO_ERROR;
}

int moduleCount() {
    return liveModules;
}

} // namespace Npapi
} // namespace FB
