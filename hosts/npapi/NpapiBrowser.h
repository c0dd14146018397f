// A small NPAPI browser for tests and the demo: loads the plug-in module as
// a browser does (LoadLibraryW, the NPAPI exports by ordinal), gives it a
// browser function table of its own, and runs page scripts in JavaScript
// (Duktape) with the plug-in's scriptable object bridged into them.
//
// The thread that makes the Browser is the browser's main thread: it runs
// the page, the calls that the plug-in posts with NPN_PluginThreadAsyncCall
// and the timers, when it is pumped (runUntil, runUntilDone).
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/npapi/NpapiTypes.h"

namespace npapihost {

using Params = std::vector<std::pair<std::string, std::string>>;

// A script object of the browser side with methods written in C++; handed
// to a page with Browser::setGlobal.
using HostMethod = std::function<bool(const NPVariant* args, uint32_t argCount, NPVariant* result)>;

class Browser {
public:
    Browser();
    // Destroys what is left, in a browser's order: the instances, the
    // module (NP_Shutdown), the page, then the library.
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // The one browser of the process (the function table has no context).
    static Browser* current();

    // --- The module ---
    // LoadLibraryW and the exports by ordinal 1, 2 and 3; false when the
    // module or an export is missing (see loadError()).
    bool load(const std::wstring& path);
    // Uses these functions as the module's exports instead (a module linked
    // into the test itself).
    void useExports(NP_GetEntryPointsFunc getEntryPoints, NP_InitializeFunc initialize, NP_ShutdownFunc shutdown);
    const std::string& loadError() const { return m_loadError; }
    HMODULE module() const { return m_module; }
    NPError getEntryPoints();  // NP_GetEntryPoints into pluginFuncs()
    NPError initialize();      // NP_Initialize with browserFuncs()
    NPError shutdown();        // NP_Shutdown
    // Both calls in the usual order; true when both gave 0.
    bool start();
    void unload(); // FreeLibrary
    NP_GetEntryPointsFunc exportGetEntryPoints() const { return m_getEntryPoints; }
    NP_InitializeFunc exportInitialize() const { return m_initialize; }
    NP_ShutdownFunc exportShutdown() const { return m_shutdown; }
    NPPluginFuncs& pluginFuncs() { return m_pluginFuncs; }
    NPNetscapeFuncs& browserFuncs() { return m_browserFuncs; }

    // --- Instances ---
    // NPP_New for an embedded object with these attributes; null on failure
    // (result, when given, gets the plug-in's answer).
    NPP newInstance(const std::string& mimeType, const Params& params = {}, NPError* result = nullptr);
    NPError destroyInstance(NPP npp);
    bool isAlive(NPP npp) const;
    // NPP_GetValue(NPPVpluginScriptableNPObject): a reference for the caller.
    NPObject* scriptableObject(NPP npp);
    // A message-only window for NPP_SetWindow (there is no display).
    HWND makeWindow();
    NPError setWindow(NPP npp, HWND window);
    int16_t handleEvent(NPP npp, uint16_t message, uintptr_t wParam, uintptr_t lParam);

    // --- Objects and values (main thread) ---
    NPObject* createObject(NPP npp, NPClass* cls);
    void retain(NPObject* obj);
    void release(NPObject* obj);
    void releaseVariant(NPVariant& value);
    // A browser object whose methods are the given functions.
    NPObject* makeHostObject(std::map<std::string, HostMethod> methods);
    NPIdentifier identifier(const std::string& name);
    // Browser-side strings for results of host methods.
    void setString(NPVariant& out, const std::string& text);
    static std::string text(const NPVariant& value); // strings, numbers, booleans as text

    // --- The page ---
    // Runs a script in the page's global scope; false with the error text
    // on an uncaught error.
    bool run(const std::string& source, const std::string& fileName = "page", std::string* error = nullptr);
    // A global of the page holding a script object (the proxy of an NPObject
    // or null); takes its own reference.
    void setGlobal(const std::string& name, NPObject* obj);
    // The own properties of a global object of the page as texts (the
    // attributes of an embed element that the page describes); empty when
    // there is no such object.
    Params globalParams(const std::string& name);
    // Whether the page has a global function of that name; calls it.
    bool hasGlobalFunction(const std::string& name);
    bool callGlobal(const std::string& name, std::string* error = nullptr);
    // The page's window object is given to the plug-in unless this is off.
    void setWindowAvailable(bool available) { m_windowAvailable = available; }

    // --- The main thread's loop ---
    // Runs the posted calls and the due timers until done() holds or the
    // time-out passes; gives done().
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Until the page calls done() (or fail()).
    bool runUntilDone(std::chrono::milliseconds timeout);
    void runPending();
    bool pageDone() const { return m_pageDone; }
    bool pageFailed() const { return m_pageFailed; }

    // --- What the browser saw ---
    std::vector<std::string> consoleLines() const { return m_consoleLines; }
    void clearConsole() { m_consoleLines.clear(); }
    // Texts given to NPN_SetException, in order.
    std::vector<std::string> exceptions() const { return m_exceptions; }
    // Errors of the page's script that nothing caught (callbacks included).
    std::vector<std::string> scriptErrors() const { return m_scriptErrors; }
    // Browser functions other than NPN_PluginThreadAsyncCall called off the
    // main thread, by name.
    std::vector<std::string> offThreadCalls() const;
    size_t asyncCallsPosted() const;
    size_t asyncCallsRun() const { return m_asyncRun; }
    size_t timersScheduled() const { return m_timersScheduled; }
    // Blocks that the browser was handed or asked to free and had not
    // allocated (or had freed already), described, since the last call;
    // process-wide, so faults at a browser's destruction count too.
    static std::vector<std::string> takeMemoryFaults();
    // Blocks of the browser's heap not yet freed.
    static size_t liveBlocks();
    // NPObjects made and not yet deallocated.
    int liveObjects() const { return m_liveObjects; }
    // When on (the default), console lines are also printed.
    void setEcho(bool echo) { m_echo = echo; }

    // Implementation, shared with the translation unit's browser functions.
    struct Impl;
    Impl& impl() { return *m_impl; }

private:
    friend struct Impl;
    std::unique_ptr<Impl> m_impl;

    HMODULE m_module = nullptr;
    std::string m_loadError;
    NP_GetEntryPointsFunc m_getEntryPoints = nullptr;
    NP_InitializeFunc m_initialize = nullptr;
    NP_ShutdownFunc m_shutdown = nullptr;
    bool m_initialized = false;
    NPPluginFuncs m_pluginFuncs;
    NPNetscapeFuncs m_browserFuncs;

    bool m_windowAvailable = true;
    bool m_pageDone = false;
    bool m_pageFailed = false;
    bool m_echo = true;
    std::vector<std::string> m_consoleLines;
    std::vector<std::string> m_exceptions;
    std::vector<std::string> m_scriptErrors;
    size_t m_asyncRun = 0;
    size_t m_timersScheduled = 0;
    int m_liveObjects = 0;
};

} // namespace npapihost
