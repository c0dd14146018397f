/*
 * Plays the browser's side of NPAPI for a plug-in and runs page script for it in a Duktape heap.
 * The constructor fills the function table and builds the page; load or useExports, then start and
 * newInstance bring the plug-in up, and run, runPending or runUntil drive script, timers and
 * posted calls. NPObjects reach the page as proxies whose traps call the object's class, while
 * page objects reach the plug-in as JsObjects kept alive in the heap stash. Reference counts tie
 * the two sides together, so the destructor has to take the page down before the module. The
 * table's functions carry no context and find their state through g_browser, which the latest
 * Browser constructed takes over.
 */
#include "hosts/npapi/NpapiBrowser.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "duktape.h"

namespace npapihost {

namespace {

Browser* g_browser = nullptr;

// The system's slim lock, for the state that plug-in threads post into; the
// loop waits for their posts on the system's condition variable, whose wake
// costs a fraction of the C++ runtime's under Wine.
struct SlimLock {
    // Open to the loop, because SleepConditionVariableSRW needs the bare SRWLOCK to release it
    // while sleeping. An SRW lock is not recursive: a thread that holds it must not call anything
    // that takes it again.
    SRWLOCK word = SRWLOCK_INIT;
    // The names lock and unlock are what std::lock_guard calls, so the usual guard works on this
    // type.
    void lock() { AcquireSRWLockExclusive(&word); }
    void unlock() { ReleaseSRWLockExclusive(&word); }
};

// The text of an error about to be thrown into the page. A global, so that
// nothing with a destructor lives in the frame that Duktape unwinds.
std::string g_throwText;

// Raises g_throwText as an Error in the script. The text goes through a %s format, so percent
// signs in a plug-in's message are not read as conversions. Callers must have no live C++ object
// with a destructor in their frame.
[[noreturn]] void throwPending(duk_context* ctx) {
    duk_push_error_object(ctx, DUK_ERR_ERROR, "%s", g_throwText.c_str());
    (void)duk_throw(ctx);
    std::abort(); // not reached
}

// What an NPIdentifier points to. Identifiers are interned and compared by address, and a name and
// a number are kept apart: the string "1" and the integer 1 are two different identifiers.
struct Identifier {
    bool isString;
    std::string text;
    int32_t number;
};

// The browser-side script objects.
struct JsObject : NPObject {
    uint32_t slot = 0;     // where the heap stash keeps the object alive
    // The engine's address of the page object. It stays valid because the stash slot holds a
    // reference; without that the collector could free the object and reuse the address.
    void* heapptr = nullptr;
};

// An object whose methods are C++ functions of the host. The page sees it through a proxy just as
// it sees an object of the plug-in, since pushValue unwraps JsObjects and nothing else.
struct HostObject : NPObject {
    std::map<std::string, HostMethod> methods;
};

// The browser's own heap, behind NPN_MemAlloc and NPN_MemFree and under
// every string and array it hands the plug-in. Each block carries a header
// with a magic and is listed while it lives, so that a block the browser
// did not allocate (the plug-in's own malloc, say), one freed already or
// one whose header was written over is reported, and left alone, instead
// of being freed. Process-wide, as the function table has no context, and
// kept past the browser so that faults at its destruction are seen too.
struct BlockHeader {
    uint32_t magic;
    uint32_t size;
    uint32_t reserved[2]; // keeps the caller's block 16-byte aligned
};
const uint32_t kBlockMagic = 0x4B4C4254; // "TBLK"

struct BrowserHeap {
    std::mutex lock;
    // The caller-side addresses, after the header, of blocks not yet freed. Lookup here decides
    // whether a pointer may be touched at all.
    std::set<void*> live;
    std::vector<std::string> faults;
};

BrowserHeap& heap() {
    static BrowserHeap* h = new BrowserHeap; // outlives every static that frees
    return *h;
}

void* heapAlloc(size_t size) {
    if (size > 0xFFFFFFF0u)
        return nullptr;
    // A request for zero bytes still gets one, so that it has an address of its own to list: 16
    // bytes of header plus 1 make a 17-byte allocation.
    auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + (size ? size : 1)));
    if (!header)
        return nullptr;
    header->magic = kBlockMagic;
    header->size = uint32_t(size);
    void* block = header + 1;
    BrowserHeap& h = heap();
    std::lock_guard<std::mutex> guard(h.lock);
    h.live.insert(block);
    return block;
}

// Frees a block of this heap; `what` names what handed it over, for the
// report of a block that is not one.
void heapFree(void* block, const char* what) {
    if (!block)
        return;
    BrowserHeap& h = heap();
    std::lock_guard<std::mutex> guard(h.lock);
    // The list is consulted before the header is read, because the bytes in front of a foreign or
    // freed pointer may not be readable memory.
    auto it = h.live.find(block);
    if (it == h.live.end()) {
        char text[160];
        std::snprintf(text, sizeof(text), "%s: %p was not allocated by the browser (or was freed already)", what,
                      block);
        h.faults.push_back(text);
        return;
    }
    BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
    // A block whose header was damaged is reported but stays in the live list, so liveBlocks keeps
    // counting it.
    if (header->magic != kBlockMagic) {
        char text[160];
        std::snprintf(text, sizeof(text), "%s: the header of %p was overwritten", what, block);
        h.faults.push_back(text);
        return;
    }
    h.live.erase(it);
    header->magic = 0;
    std::free(header);
}

// Copies text with a terminating NUL added, for callers that treat it as a C string; NULs inside
// the text are copied too. Returns null when the allocation fails, and the copy has to go back
// through heapFree.
char* heapCopy(const std::string& text) {
    char* copy = static_cast<char*>(heapAlloc(text.size() + 1));
    if (copy) {
        std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = 0;
    }
    return copy;
}

// Property keys that begin with the byte 0xFF are hidden symbols in Duktape: ordinary script
// cannot name or list them, so the page cannot reach the raw pointers kept under them.
const char* const kNpKey = "\xFF" "np";
const char* const kProxyKey = "\xFF" "proxy";
const char* const kTargetKey = "\xFF" "target";
const char* const kNameKey = "\xFF" "name";

} // namespace

struct Browser::Impl {
    Browser& b;
    // The thread that constructs the Browser counts as the main thread from then on; onMain
    // compares against it.
    const std::thread::id mainThread = std::this_thread::get_id();
    duk_context* ctx = nullptr;
    // Set just before the Duktape heap is destroyed. Finalizers still run then and may release
    // JsObjects, whose deallocation must no longer change the stash.
    bool heapGoing = false;

    // Off-main-thread calls and the posted queue are the only state that
    // other threads touch.
    mutable SlimLock lock;
    // Waited on by runUntil and signalled by NPN_PluginThreadAsyncCall. It belongs with the slim
    // lock above, which guards the queue it announces.
    CONDITION_VARIABLE posted = CONDITION_VARIABLE_INIT;
    struct Posted {
        NPP npp;
        void (*fn)(void*);
        void* data;
    };
    std::deque<Posted> queue;
    // Counts posts as they arrive, including those later dropped because their instance is gone;
    // m_asyncRun counts the ones that ran.
    size_t postedCount = 0;
    std::vector<std::string> offThread;

    std::mutex identLock;
    // The identifiers live behind pointers, so their addresses stay fixed while the maps grow.
    // Entries are not removed while the Browser lives, so a plug-in may keep an identifier for as
    // long as it likes.
    std::map<std::string, std::unique_ptr<Identifier>> stringIds;
    std::map<int32_t, std::unique_ptr<Identifier>> intIds;

    // One plug-in instance. The address of the npp member is the handle the plug-in knows.
    // Instances that ended stay in the list with alive false, so a late call with an old handle is
    // recognised instead of matching a newer instance at the same address.
    struct Instance {
        NPP_t npp{};
        std::string mimeType;
        bool alive = true;
    };
    std::vector<std::unique_ptr<Instance>> instances;

    struct Timer {
        uint32_t id;
        NPP npp; // null: a timer of the page (setTimeout)
        uint32_t interval;
        bool repeat;
        std::chrono::steady_clock::time_point due;
        void (*fn)(NPP, uint32_t);
        uint32_t jsSlot; // the page's function, for page timers
    };
    std::vector<Timer> timers;
    // Starts at 1, because NPN_ScheduleTimer returns 0 for failure.
    uint32_t nextTimerId = 1;

    // Who made each NPObject, for invalidation at NPP_Destroy.
    std::map<NPObject*, NPP> owners;
    std::set<NPObject*> invalidated;

    // The bridge: a proxy in the page per plug-in NPObject, and a JsObject
    // per page object handed to the plug-in.
    std::map<void*, NPObject*> proxyToNp;
    std::map<NPObject*, void*> npToProxy;
    // One JsObject per page object while it is referenced, so the plug-in gets the same NPObject
    // address each time it meets the same page object.
    std::map<void*, JsObject*> jsObjects;
    uint32_t nextSlot = 1;
    std::string pendingException;
    // Kept apart from the text, since NPN_SetException with a null or empty message still counts
    // as an exception.
    bool exceptionSet = false;
    // The page's global object as the plug-in sees it. This pointer owns one reference, released
    // in the destructor.
    JsObject* window = nullptr;

    explicit Impl(Browser& browser) : b(browser) {}

    // What the page and the plug-in did, recorded in the Browser.
    bool windowAvailable() const { return b.m_windowAvailable; }
    void timerScheduled() { ++b.m_timersScheduled; }
    void exceptionRaised(const std::string& text) { b.m_exceptions.push_back(text); }
    void consoleLine(const std::string& line) {
        b.m_consoleLines.push_back(line);
        if (b.m_echo) {
            std::printf("console> %s\n", line.c_str());
            std::fflush(stdout);
        }
    }
    void pageFinished(bool failed, const std::string& text) {
        b.m_pageDone = true;
        if (failed) {
            b.m_pageFailed = true;
            b.m_scriptErrors.push_back("fail: " + text);
            std::printf("page failed: %s\n", text.c_str());
            std::fflush(stdout);
        }
    }

    bool onMain() const { return std::this_thread::get_id() == mainThread; }
    // Records a call made from another thread under its function name, for offThreadCalls. It does
    // not stop the call, which goes on as usual.
    void mainOnly(const char* name) {
        if (!onMain()) {
            std::lock_guard<SlimLock> guard(lock);
            offThread.push_back(name);
        }
    }

    Instance* instanceOf(NPP npp) {
        for (auto& inst : instances)
            if (&inst->npp == npp)
                return inst.get();
        return nullptr;
    }

    // --- Heap stash slots ---
    uint32_t stashTop() { // keeps the value on top of the stack, pops it
        const uint32_t slot = nextSlot++;
        duk_push_heap_stash(ctx);
        duk_dup(ctx, -2);
        duk_put_prop_index(ctx, -2, slot);
        duk_pop_2(ctx);
        return slot;
    }
    // Does nothing once the heap is going or gone. Objects released by finalizers, or by the
    // module as it unloads, still come through here.
    void unstash(uint32_t slot) {
        if (heapGoing || !ctx)
            return;
        duk_push_heap_stash(ctx);
        duk_del_prop_index(ctx, -1, slot);
        duk_pop(ctx);
    }
    // Leaves the stored value alone on the stack: the stash is pushed, the value read from it,
    // then the stash removed from below the value.
    void pushStashed(uint32_t slot) {
        duk_push_heap_stash(ctx);
        duk_get_prop_index(ctx, -1, slot);
        duk_remove(ctx, -2);
    }

    // --- Values between the page and NPAPI ---
    void pushValue(const NPVariant& v);
    void toVariant(duk_idx_t idx, NPVariant& out);
    NPObject* jsObjectFor(duk_idx_t idx);
    void pushProxy(NPObject* obj);
    void recordError(duk_idx_t idx, const char* where);

    std::string identifierText(NPIdentifier id) {
        auto* ident = static_cast<Identifier*>(id);
        if (!ident)
            return std::string();
        return ident->isString ? ident->text : std::to_string(ident->number);
    }

    // --- Timers ---
    uint32_t addTimer(NPP npp, uint32_t interval, bool repeat, void (*fn)(NPP, uint32_t), uint32_t jsSlot) {
        // The due time is counted from this call. Adding a timer does not wake the loop, which
        // need not hear of it because timers are added on the loop's own thread.
        Timer t{nextTimerId++, npp, interval, repeat,
                std::chrono::steady_clock::now() + std::chrono::milliseconds(interval), fn, jsSlot};
        timers.push_back(t);
        return t.id;
    }
    void runDueTimers();
    void runPosted();
};

// --- Browser functions (the table the plug-in gets) ---

namespace {

Browser::Impl& I() {
    return g_browser->impl();
}

// Network and stream requests are refused with an error. The call is still noted by mainOnly, so a
// request from the wrong thread shows up even though nothing is fetched.
NPError NPN_GetURL(NPP, const char*, const char*) {
    I().mainOnly("NPN_GetURL");
    return NPERR_GENERIC_ERROR;
}
NPError NPN_PostURL(NPP, const char*, const char*, uint32_t, const char*, NPBool) {
    I().mainOnly("NPN_PostURL");
    return NPERR_GENERIC_ERROR;
}
NPError NPN_RequestRead(NPStream*, NPByteRange*) {
    I().mainOnly("NPN_RequestRead");
    return NPERR_GENERIC_ERROR;
}
NPError NPN_NewStream(NPP, NPMIMEType, const char*, NPStream**) {
    I().mainOnly("NPN_NewStream");
    return NPERR_GENERIC_ERROR;
}
int32_t NPN_Write(NPP, NPStream*, int32_t, void*) {
    I().mainOnly("NPN_Write");
    return -1;
}
NPError NPN_DestroyStream(NPP, NPStream*, NPReason) {
    I().mainOnly("NPN_DestroyStream");
    return NPERR_GENERIC_ERROR;
}
void NPN_Status(NPP, const char*) {
    I().mainOnly("NPN_Status");
}
const char* NPN_UserAgent(NPP) {
    I().mainOnly("NPN_UserAgent");
    return "Mozilla/5.0 (Windows NT 6.1) CorvaneNpapiHost/1.0";
}
void* NPN_MemAlloc(uint32_t size) {
    I().mainOnly("NPN_MemAlloc");
    return heapAlloc(size);
}
void NPN_MemFree(void* p) {
    // Memory requests from another thread are recorded as such but still served; the heap has its
    // own mutex for that.
    I().mainOnly("NPN_MemFree");
    heapFree(p, "NPN_MemFree");
}
uint32_t NPN_MemFlush(uint32_t) {
    return 0;
}
void NPN_ReloadPlugins(NPBool) {}
void* NPN_GetJavaEnv() {
    return nullptr;
}
void* NPN_GetJavaPeer(NPP) {
    return nullptr;
}
NPError NPN_GetURLNotify(NPP, const char*, const char*, void*) {
    I().mainOnly("NPN_GetURLNotify");
    return NPERR_GENERIC_ERROR;
}
NPError NPN_PostURLNotify(NPP, const char*, const char*, uint32_t, const char*, NPBool, void*) {
    I().mainOnly("NPN_PostURLNotify");
    return NPERR_GENERIC_ERROR;
}

// Answers the few variables this browser supports. The window is given out to live instances
// alone, and can be withheld by m_windowAvailable to act out a page that has none.
NPError NPN_GetValue(NPP npp, NPNVariable variable, void* value) {
    Browser::Impl& impl = I();
    impl.mainOnly("NPN_GetValue");
    if (!value)
        return NPERR_INVALID_PARAM;
    switch (variable) {
    case NPNVWindowNPObject:
        if (!g_browser->impl().window || !impl.instanceOf(npp) || !impl.instanceOf(npp)->alive)
            return NPERR_GENERIC_ERROR;
        if (!impl.windowAvailable())
            return NPERR_GENERIC_ERROR;
        // The caller gets a reference of its own and has to release it, as NPAPI asks for objects
        // returned by NPN_GetValue.
        impl.b.retain(impl.window);
        *static_cast<NPObject**>(value) = impl.window;
        return NPERR_NO_ERROR;
    case NPNVjavascriptEnabledBool:
        *static_cast<NPBool*>(value) = true;
        return NPERR_NO_ERROR;
    case NPNVSupportsWindowless:
    case NPNVprivateModeBool:
    case NPNVisOfflineBool:
    case NPNVSupportsXEmbedBool:
        *static_cast<NPBool*>(value) = false;
        return NPERR_NO_ERROR;
    default:
        return NPERR_GENERIC_ERROR;
    }
}
NPError NPN_SetValue(NPP, NPPVariable, void*) {
    I().mainOnly("NPN_SetValue");
    return NPERR_NO_ERROR;
}
void NPN_InvalidateRect(NPP, NPRect*) {
    I().mainOnly("NPN_InvalidateRect");
}
void NPN_InvalidateRegion(NPP, void*) {
    I().mainOnly("NPN_InvalidateRegion");
}
void NPN_ForceRedraw(NPP) {
    I().mainOnly("NPN_ForceRedraw");
}

// Interns the name: the first request creates the identifier and later ones return the same
// pointer, so equal names compare equal as pointers. The mutex is needed because a call from
// another thread is recorded but still carried out.
NPIdentifier NPN_GetStringIdentifier(const NPUTF8* name) {
    Browser::Impl& impl = I();
    impl.mainOnly("NPN_GetStringIdentifier");
    if (!name)
        return nullptr;
    std::lock_guard<std::mutex> guard(impl.identLock);
    auto& slot = impl.stringIds[name];
    if (!slot)
        slot.reset(new Identifier{true, name, 0});
    return slot.get();
}
void NPN_GetStringIdentifiers(const NPUTF8** names, int32_t count, NPIdentifier* ids) {
    for (int32_t i = 0; i < count; ++i)
        ids[i] = NPN_GetStringIdentifier(names[i]);
}
NPIdentifier NPN_GetIntIdentifier(int32_t value) {
    Browser::Impl& impl = I();
    impl.mainOnly("NPN_GetIntIdentifier");
    std::lock_guard<std::mutex> guard(impl.identLock);
    auto& slot = impl.intIds[value];
    if (!slot)
        slot.reset(new Identifier{false, std::string(), value});
    return slot.get();
}
bool NPN_IdentifierIsString(NPIdentifier id) {
    I().mainOnly("NPN_IdentifierIsString");
    return id && static_cast<Identifier*>(id)->isString;
}
// The result is a new block of the browser's heap, which the plug-in frees with NPN_MemFree. An
// integer identifier yields null, not its digits.
NPUTF8* NPN_UTF8FromIdentifier(NPIdentifier id) {
    I().mainOnly("NPN_UTF8FromIdentifier");
    auto* ident = static_cast<Identifier*>(id);
    if (!ident || !ident->isString)
        return nullptr;
    return heapCopy(ident->text);
}
int32_t NPN_IntFromIdentifier(NPIdentifier id) {
    I().mainOnly("NPN_IntFromIdentifier");
    auto* ident = static_cast<Identifier*>(id);
    return ident && !ident->isString ? ident->number : 0;
}

NPObject* NPN_CreateObject(NPP npp, NPClass* cls) {
    I().mainOnly("NPN_CreateObject");
    return g_browser->createObject(npp, cls);
}
NPObject* NPN_RetainObject(NPObject* obj) {
    I().mainOnly("NPN_RetainObject");
    g_browser->retain(obj);
    return obj;
}
void NPN_ReleaseObject(NPObject* obj) {
    I().mainOnly("NPN_ReleaseObject");
    g_browser->release(obj);
}

// Guards the NPN calls on objects. After NPP_Destroy the objects of that instance are in
// invalidated, and their class functions must not be entered again even though references to them
// may remain.
bool usable(NPObject* obj) {
    return obj && obj->_class && !I().invalidated.count(obj);
}

void setVoid(NPVariant* v) {
    if (v) {
        v->type = NPVariantType_Void;
        v->value.objectValue = nullptr;
    }
}

// Calls straight into the object's class, whichever side owns it: jsInvoke for a page object,
// hostInvoke for a host object, the plug-in's own function for its objects. The result is set to
// void first, so it can be read and released even when the call fails.
bool NPN_Invoke(NPP, NPObject* obj, NPIdentifier name, const NPVariant* args, uint32_t argc, NPVariant* result) {
    I().mainOnly("NPN_Invoke");
    setVoid(result);
    return usable(obj) && obj->_class->invoke && obj->_class->invoke(obj, name, args, argc, result);
}
bool NPN_InvokeDefault(NPP, NPObject* obj, const NPVariant* args, uint32_t argc, NPVariant* result) {
    I().mainOnly("NPN_InvokeDefault");
    setVoid(result);
    return usable(obj) && obj->_class->invokeDefault && obj->_class->invokeDefault(obj, args, argc, result);
}
// Evaluates in the page's global scope, whatever object was passed. An error is recorded rather
// than handed over, and the plug-in sees false.
bool NPN_Evaluate(NPP, NPObject*, NPString* script, NPVariant* result) {
    Browser::Impl& impl = I();
    impl.mainOnly("NPN_Evaluate");
    setVoid(result);
    if (!script || !impl.ctx)
        return false;
    duk_context* ctx = impl.ctx;
    const duk_idx_t top = duk_get_top(ctx);
    bool ok = duk_peval_lstring(ctx, script->UTF8Characters, script->UTF8Length) == 0;
    if (ok && result)
        impl.toVariant(-1, *result);
    else if (!ok)
        impl.recordError(-1, "NPN_Evaluate");
    // Drops the script's result or error. The variant no longer depends on the stack: strings were
    // copied and objects stashed.
    duk_set_top(ctx, top);
    return ok;
}
bool NPN_GetProperty(NPP, NPObject* obj, NPIdentifier name, NPVariant* result) {
    I().mainOnly("NPN_GetProperty");
    setVoid(result);
    return usable(obj) && obj->_class->getProperty && obj->_class->getProperty(obj, name, result);
}
bool NPN_SetProperty(NPP, NPObject* obj, NPIdentifier name, const NPVariant* value) {
    I().mainOnly("NPN_SetProperty");
    return usable(obj) && obj->_class->setProperty && obj->_class->setProperty(obj, name, value);
}
bool NPN_RemoveProperty(NPP, NPObject* obj, NPIdentifier name) {
    I().mainOnly("NPN_RemoveProperty");
    return usable(obj) && obj->_class->removeProperty && obj->_class->removeProperty(obj, name);
}
bool NPN_HasProperty(NPP, NPObject* obj, NPIdentifier name) {
    I().mainOnly("NPN_HasProperty");
    return usable(obj) && obj->_class->hasProperty && obj->_class->hasProperty(obj, name);
}
bool NPN_HasMethod(NPP, NPObject* obj, NPIdentifier name) {
    I().mainOnly("NPN_HasMethod");
    return usable(obj) && obj->_class->hasMethod && obj->_class->hasMethod(obj, name);
}
void NPN_ReleaseVariantValue(NPVariant* v) {
    I().mainOnly("NPN_ReleaseVariantValue");
    if (v)
        g_browser->releaseVariant(*v);
}
// Leaves the message for npCall, which picks it up when the plug-in's function returns and turns
// it into an error in the page. A later call before that return replaces the message.
void NPN_SetException(NPObject*, const NPUTF8* message) {
    Browser::Impl& impl = I();
    impl.mainOnly("NPN_SetException");
    impl.pendingException = message ? message : "";
    impl.exceptionSet = true;
}
void NPN_PushPopupsEnabledState(NPP, NPBool) {}
void NPN_PopPopupsEnabledState(NPP) {}
bool NPN_Enumerate(NPP, NPObject* obj, NPIdentifier** ids, uint32_t* count) {
    I().mainOnly("NPN_Enumerate");
    if (ids)
        *ids = nullptr;
    if (count)
        *count = 0;
    if (!usable(obj))
        return false;
    // The enumerate member came with version 2 of NPClass. An older class is shorter, so the
    // version has to be tested before the field is read.
    if (obj->_class->structVersion < 2 || !obj->_class->enumerate)
        return false;
    return obj->_class->enumerate(obj, ids, count);
}

// The one call a plug-in may make from any thread.
void NPN_PluginThreadAsyncCall(NPP npp, void (*fn)(void*), void* data) {
    Browser::Impl& impl = I();
    std::lock_guard<SlimLock> guard(impl.lock);
    impl.queue.push_back({npp, fn, data});
    ++impl.postedCount;
    WakeAllConditionVariable(&impl.posted);
}

bool NPN_Construct(NPP, NPObject* obj, const NPVariant* args, uint32_t argc, NPVariant* result) {
    I().mainOnly("NPN_Construct");
    setVoid(result);
    return usable(obj) && obj->_class->structVersion >= 2 && obj->_class->construct &&
           obj->_class->construct(obj, args, argc, result);
}
NPError NPN_GetValueForURL(NPP, NPNURLVariable, const char*, char**, uint32_t*) {
    return NPERR_GENERIC_ERROR;
}
NPError NPN_SetValueForURL(NPP, NPNURLVariable, const char*, const char*, uint32_t) {
    return NPERR_GENERIC_ERROR;
}
NPError NPN_GetAuthenticationInfo(NPP, const char*, const char*, int32_t, const char*, const char*, char**,
                                  uint32_t*, char**, uint32_t*) {
    return NPERR_GENERIC_ERROR;
}
uint32_t NPN_ScheduleTimer(NPP npp, uint32_t interval, NPBool repeat, void (*fn)(NPP, uint32_t)) {
    Browser::Impl& impl = I();
    impl.mainOnly("NPN_ScheduleTimer");
    if (!fn || !impl.instanceOf(npp) || !impl.instanceOf(npp)->alive)
        return 0;
    impl.timerScheduled();
    return impl.addTimer(npp, interval, repeat != 0, fn, 0);
}
void NPN_UnscheduleTimer(NPP npp, uint32_t id) {
    Browser::Impl& impl = I();
    impl.mainOnly("NPN_UnscheduleTimer");
    // The instance must match as well as the id, so one instance cannot cancel another's timer or
    // one of the page, whose npp is null.
    impl.timers.erase(std::remove_if(impl.timers.begin(), impl.timers.end(),
                                     [&](const Browser::Impl::Timer& t) { return t.id == id && t.npp == npp; }),
                      impl.timers.end());
}
NPError NPN_PopUpContextMenu(NPP, void*) {
    return NPERR_GENERIC_ERROR;
}
NPBool NPN_ConvertPoint(NPP, double, double, int, double*, double*, int) {
    return false;
}
NPBool NPN_HandleEvent(NPP, void*, NPBool) {
    return false;
}
NPBool NPN_UnfocusInstance(NPP, int) {
    return false;
}
void NPN_URLRedirectResponse(NPP, void*, NPBool) {}

// --- Page objects given to the plug-in (JsObject) ---

// The safe-call bodies use nothing but Duktape: an error unwinds them.
duk_ret_t safeGetProp(duk_context* ctx, void*) { // [obj key] -> [value]
    duk_get_prop(ctx, -2);
    return 1;
}
duk_ret_t safeHasProp(duk_context* ctx, void*) { // [obj key] -> [bool]
    duk_push_boolean(ctx, duk_has_prop(ctx, -2));
    return 1;
}
duk_ret_t safePutProp(duk_context* ctx, void*) { // [obj key value] -> []
    duk_put_prop(ctx, -3);
    return 0;
}
// Calls the page's Object.keys on the value. With [obj Object keys] on the stack, index -3 is obj,
// which is copied on top as the argument. This lists own enumerable string keys only.
duk_ret_t safeKeys(duk_context* ctx, void*) { // [obj] -> [array of own keys]
    duk_get_global_string(ctx, "Object");
    duk_get_prop_string(ctx, -1, "keys");
    duk_dup(ctx, -3);
    duk_call(ctx, 1);
    return 1;
}

JsObject* js(NPObject* obj) {
    return static_cast<JsObject*>(obj);
}

// An integer identifier becomes a number, which the engine turns into the same property as its
// digits, so 3 reaches obj["3"]. A null identifier becomes the empty name.
void pushKey(Browser::Impl& impl, NPIdentifier name) {
    auto* ident = static_cast<Identifier*>(name);
    if (ident && !ident->isString)
        duk_push_int(impl.ctx, ident->number);
    else
        duk_push_string(impl.ctx, ident ? ident->text.c_str() : "");
}

NPObject* jsAllocate(NPP, NPClass*) {
    return new JsObject;
}
// Runs when the last reference is released. The map entry is removed only if it still names this
// JsObject, and the stash slot is given up so the page object can be collected.
void jsDeallocate(NPObject* obj) {
    Browser::Impl& impl = I();
    JsObject* jo = js(obj);
    auto it = impl.jsObjects.find(jo->heapptr);
    if (it != impl.jsObjects.end() && it->second == jo)
        impl.jsObjects.erase(it);
    impl.unstash(jo->slot);
    delete jo;
}
// A method is a property that currently holds a function. Reading it can run a getter; if that
// throws, the protected call fails and the answer is false.
bool jsHasMethod(NPObject* obj, NPIdentifier name) {
    Browser::Impl& impl = I();
    duk_context* ctx = impl.ctx;
    if (!ctx || impl.heapGoing)
        return false;
    // The usual frame of these functions: remember the height of the stack, push the object and
    // key, run a protected call, convert the result and cut the stack back. The cut works for
    // success and failure alike, so neither leaves values behind.
    const duk_idx_t top = duk_get_top(ctx);
    duk_push_heapptr(ctx, js(obj)->heapptr);
    pushKey(impl, name);
    bool result = duk_safe_call(ctx, safeGetProp, nullptr, 2, 1) == DUK_EXEC_SUCCESS && duk_is_function(ctx, -1);
    duk_set_top(ctx, top);
    return result;
}
bool jsHasProperty(NPObject* obj, NPIdentifier name) {
    Browser::Impl& impl = I();
    duk_context* ctx = impl.ctx;
    if (!ctx || impl.heapGoing)
        return false;
    const duk_idx_t top = duk_get_top(ctx);
    // The protected call takes two values, object and key, and leaves exactly one, a boolean or an
    // error; the status is tested first because of the latter.
    duk_push_heapptr(ctx, js(obj)->heapptr);
    pushKey(impl, name);
    bool result = duk_safe_call(ctx, safeHasProp, nullptr, 2, 1) == DUK_EXEC_SUCCESS && duk_get_boolean(ctx, -1);
    duk_set_top(ctx, top);
    return result;
}
bool jsGetProperty(NPObject* obj, NPIdentifier name, NPVariant* result) {
    Browser::Impl& impl = I();
    duk_context* ctx = impl.ctx;
    if (!ctx || impl.heapGoing)
        return false;
    const duk_idx_t top = duk_get_top(ctx);
    duk_push_heapptr(ctx, js(obj)->heapptr);
    pushKey(impl, name);
    bool ok = duk_safe_call(ctx, safeGetProp, nullptr, 2, 1) == DUK_EXEC_SUCCESS;
    if (ok && result)
        impl.toVariant(-1, *result);
    duk_set_top(ctx, top);
    return ok;
}
bool jsSetProperty(NPObject* obj, NPIdentifier name, const NPVariant* value) {
    Browser::Impl& impl = I();
    duk_context* ctx = impl.ctx;
    if (!ctx || impl.heapGoing || !value)
        return false;
    const duk_idx_t top = duk_get_top(ctx);
    duk_push_heapptr(ctx, js(obj)->heapptr);
    pushKey(impl, name);
    impl.pushValue(*value);
    bool ok = duk_safe_call(ctx, safePutProp, nullptr, 3, 0) == DUK_EXEC_SUCCESS;
    duk_set_top(ctx, top);
    return ok;
}
bool jsRemoveProperty(NPObject*, NPIdentifier) {
    return false;
}
// Calls a method of a page object with that object as this. An error thrown by the page is
// recorded in m_scriptErrors and the plug-in gets false, as NPAPI has no error value to pass.
bool jsInvoke(NPObject* obj, NPIdentifier name, const NPVariant* args, uint32_t argc, NPVariant* result) {
    Browser::Impl& impl = I();
    duk_context* ctx = impl.ctx;
    if (!ctx || impl.heapGoing)
        return false;
    const duk_idx_t top = duk_get_top(ctx);
    duk_push_heapptr(ctx, js(obj)->heapptr);
    pushKey(impl, name);
    for (uint32_t i = 0; i < argc; ++i)
        impl.pushValue(args[i]);
    // The object sits at index top, the key above it and the arguments above that. With top 2 and
    // two arguments, the object is at 2, the key at 3 and the arguments at 4 and 5; the call
    // replaces 3 to 5 with one value, the result or the error.
    bool ok = duk_pcall_prop(ctx, top, duk_idx_t(argc)) == DUK_EXEC_SUCCESS;
    if (ok && result)
        impl.toVariant(-1, *result);
    else if (!ok)
        impl.recordError(-1, impl.identifierText(name).c_str());
    duk_set_top(ctx, top);
    return ok;
}
// Calls the page object itself as a function, without a this value. An object that is not callable
// raises a TypeError, which takes the same path as any other error.
bool jsInvokeDefault(NPObject* obj, const NPVariant* args, uint32_t argc, NPVariant* result) {
    Browser::Impl& impl = I();
    duk_context* ctx = impl.ctx;
    if (!ctx || impl.heapGoing)
        return false;
    const duk_idx_t top = duk_get_top(ctx);
    duk_push_heapptr(ctx, js(obj)->heapptr);
    for (uint32_t i = 0; i < argc; ++i)
        impl.pushValue(args[i]);
    bool ok = duk_pcall(ctx, duk_idx_t(argc)) == DUK_EXEC_SUCCESS;
    if (ok && result)
        impl.toVariant(-1, *result);
    else if (!ok)
        impl.recordError(-1, "(function)");
    duk_set_top(ctx, top);
    return ok;
}
// Hands out the own keys as string identifiers; array indexes also come as strings, "0" and not 0.
// The array is a block of the browser's heap that the caller frees, while the identifiers in it
// stay owned by the browser.
bool jsEnumerate(NPObject* obj, NPIdentifier** ids, uint32_t* count) {
    Browser::Impl& impl = I();
    duk_context* ctx = impl.ctx;
    if (!ctx || impl.heapGoing)
        return false;
    const duk_idx_t top = duk_get_top(ctx);
    duk_push_heapptr(ctx, js(obj)->heapptr);
    bool ok = duk_safe_call(ctx, safeKeys, nullptr, 1, 1) == DUK_EXEC_SUCCESS;
    if (ok) {
        const duk_size_t n = duk_get_length(ctx, -1);
        auto* out = static_cast<NPIdentifier*>(heapAlloc(sizeof(NPIdentifier) * (n ? n : 1)));
        for (duk_size_t i = 0; i < n; ++i) {
            duk_get_prop_index(ctx, -1, duk_uarridx_t(i));
            const char* key = duk_get_string(ctx, -1);
            out[i] = NPN_GetStringIdentifier(key ? key : "");
            duk_pop(ctx);
        }
        *ids = out;
        *count = uint32_t(n);
    }
    duk_set_top(ctx, top);
    return ok;
}

// The class behind every JsObject. Its address also serves as the mark by which pushValue tells a
// page object from other NPObjects. The null entries are invalidate and construct.
NPClass jsObjectClass = {NP_CLASS_STRUCT_VERSION, jsAllocate, jsDeallocate, nullptr, jsHasMethod,
                         jsInvoke, jsInvokeDefault, jsHasProperty, jsGetProperty, jsSetProperty,
                         jsRemoveProperty, jsEnumerate, nullptr};

// --- Host objects (C++ methods) ---

NPObject* hostAllocate(NPP, NPClass*) {
    return new HostObject;
}
void hostDeallocate(NPObject* obj) {
    delete static_cast<HostObject*>(obj);
}
bool hostHasMethod(NPObject* obj, NPIdentifier name) {
    return static_cast<HostObject*>(obj)->methods.count(I().identifierText(name)) != 0;
}
// Looks the method up by the identifier's text, so an integer identifier 5 finds a method named
// "5". The host's function gets the caller's argument array and owns none of it.
bool hostInvoke(NPObject* obj, NPIdentifier name, const NPVariant* args, uint32_t argc, NPVariant* result) {
    auto& methods = static_cast<HostObject*>(obj)->methods;
    auto it = methods.find(I().identifierText(name));
    if (it == methods.end())
        return false;
    return it->second(args, argc, result);
}
bool hostNo(NPObject*, NPIdentifier) {
    return false;
}
bool hostNoGet(NPObject*, NPIdentifier, NPVariant*) {
    return false;
}
bool hostNoSet(NPObject*, NPIdentifier, const NPVariant*) {
    return false;
}
bool hostEnumerate(NPObject* obj, NPIdentifier** ids, uint32_t* count) {
    auto& methods = static_cast<HostObject*>(obj)->methods;
    // One entry more than needed, so the request is not empty for an object without methods.
    auto* out = static_cast<NPIdentifier*>(heapAlloc(sizeof(NPIdentifier) * (methods.size() + 1)));
    uint32_t n = 0;
    for (auto& m : methods)
        out[n++] = NPN_GetStringIdentifier(m.first.c_str());
    *ids = out;
    *count = n;
    return true;
}

NPClass hostObjectClass = {NP_CLASS_STRUCT_VERSION, hostAllocate, hostDeallocate, nullptr, hostHasMethod,
                           hostInvoke, nullptr, hostNo, hostNoGet, hostNoSet, hostNo, hostEnumerate, nullptr};

// --- Plug-in objects in the page (proxies) ---

NPObject* targetObject(duk_context* ctx, duk_idx_t idx) {
    duk_get_prop_string(ctx, idx, kNpKey);
    auto* obj = static_cast<NPObject*>(duk_get_pointer(ctx, -1));
    duk_pop(ctx);
    return obj;
}

// The call of a plug-in NPObject's class, as a browser makes it; false
// with g_throwText set when it failed.
template <class F> bool npCall(NPObject* obj, const char* what, F&& body) {
    Browser::Impl& impl = I();
    if (!obj || !obj->_class || impl.invalidated.count(obj)) {
        g_throwText = "NPObject deleted";
        return false;
    }
    // Anything left by an earlier call is cleared first, so an exception is blamed on the call
    // that raised it.
    impl.exceptionSet = false;
    impl.pendingException.clear();
    const bool ok = body();
    // An exception wins over the return value: if the plug-in returns true but has called
    // NPN_SetException("x"), the page still gets an error with the text "x".
    if (impl.exceptionSet) {
        impl.exceptionRaised(impl.pendingException);
        impl.exceptionSet = false;
        g_throwText = impl.pendingException;
        return false;
    }
    if (!ok) {
        g_throwText = std::string("Error calling method on NPObject: ") + what;
        return false;
    }
    return true;
}

// Collects the page's arguments from index first on as NPVariants.
std::vector<NPVariant> arguments(Browser::Impl& impl, duk_idx_t first) {
    const duk_idx_t top = duk_get_top(impl.ctx);
    std::vector<NPVariant> args(top > first ? size_t(top - first) : 0);
    for (duk_idx_t i = first; i < top; ++i)
        impl.toVariant(i, args[size_t(i - first)]);
    return args;
}

// The end of a call into a plug-in object: its arguments released, its
// result pushed for the script; -1 when the call failed.
int finishCall(Browser::Impl& impl, bool ok, std::vector<NPVariant>& args, NPVariant& result) {
    for (NPVariant& a : args)
        g_browser->releaseVariant(a);
    if (!ok)
        return -1;
    impl.pushValue(result);
    g_browser->releaseVariant(result);
    return 1;
}

// A native function of the engine made from a body that does its C++ work
// and returns; the engine's error, which unwinds past C++ destructors, is
// raised only after the body has returned.
template <int (*Body)(duk_context*)> duk_ret_t raisingPending(duk_context* ctx) {
    const int rc = Body(ctx);
    if (rc < 0)
        throwPending(ctx);
    return rc;
}

// Runs a method the page got from getBody. The plug-in object and method name come from hidden
// properties of the function itself and not from this, so var f = p.add; f(1) works like p.add(1).
int methodCallBody(duk_context* ctx) {
    Browser::Impl& impl = I();
    // With [func target name] above the arguments, the three are popped again before arguments is
    // called, since that takes everything from index 0 to the top as an argument.
    duk_push_current_function(ctx);
    duk_get_prop_string(ctx, -1, kTargetKey);
    NPObject* obj = targetObject(ctx, -1);
    duk_get_prop_string(ctx, -2, kNameKey);
    const std::string name = duk_get_string(ctx, -1) ? duk_get_string(ctx, -1) : "";
    duk_pop_3(ctx);
    std::vector<NPVariant> args = arguments(impl, 0);
    NPVariant result;
    setVoid(&result);
    NPIdentifier id = NPN_GetStringIdentifier(name.c_str());
    const bool ok = npCall(obj, name.c_str(), [&] {
        return obj->_class->invoke && obj->_class->invoke(obj, id, args.data(), uint32_t(args.size()), &result);
    });
    return finishCall(impl, ok, args, result);
}

// A proxy called as a function.
int applyBody(duk_context* ctx) { // (target, thisArg, argArray)
    Browser::Impl& impl = I();
    NPObject* obj = targetObject(ctx, 0);
    const duk_size_t n = duk_get_length(ctx, 2);
    // The elements of the argument array are spread above this height, converted in one go and
    // then dropped. For f(7, 8) the base is 3, so the values lie at 3 and 4.
    const duk_idx_t base = duk_get_top(ctx);
    for (duk_size_t i = 0; i < n; ++i)
        duk_get_prop_index(ctx, 2, duk_uarridx_t(i));
    std::vector<NPVariant> args = arguments(impl, base);
    duk_set_top(ctx, base);
    NPVariant result;
    setVoid(&result);
    const bool ok = npCall(obj, "(default)", [&] {
        return obj->_class->invokeDefault &&
               obj->_class->invokeDefault(obj, args.data(), uint32_t(args.size()), &result);
    });
    return finishCall(impl, ok, args, result);
}

// Decides what reading a property of a plug-in object means: a method becomes a function, a
// property its value, anything else undefined. Methods are asked for first, so a name that is both
// reads as a method.
int getBody(duk_context* ctx) { // (target, key, receiver)
    Browser::Impl& impl = I();
    // Duktape counts symbols as strings, so both tests are needed. NPAPI has no identifier for a
    // symbol; the lookups the engine makes by symbol, as when converting to a primitive, simply
    // find nothing.
    if (duk_is_symbol(ctx, 1) || !duk_is_string(ctx, 1)) {
        duk_push_undefined(ctx);
        return 1;
    }
    const std::string name = duk_get_string(ctx, 1);
    NPObject* obj = targetObject(ctx, 0);
    // Reading from a deleted object gives undefined, unlike writing to it or calling a method
    // fetched earlier, which raise "NPObject deleted" through npCall.
    if (!obj || !obj->_class || impl.invalidated.count(obj)) {
        duk_push_undefined(ctx);
        return 1;
    }
    NPIdentifier id = NPN_GetStringIdentifier(name.c_str());
    if (obj->_class->hasMethod && obj->_class->hasMethod(obj, id)) {
        // A new function is made on each read, so p.add === p.add is false in the page. The
        // function refers to the target, which refers to the proxy, so keeping the method alone is
        // enough to keep the plug-in object referenced.
        duk_push_c_function(ctx, raisingPending<methodCallBody>, DUK_VARARGS);
        duk_dup(ctx, 0);
        duk_put_prop_string(ctx, -2, kTargetKey);
        duk_push_string(ctx, name.c_str());
        duk_put_prop_string(ctx, -2, kNameKey);
        return 1;
    }
    if (obj->_class->hasProperty && obj->_class->hasProperty(obj, id)) {
        NPVariant result;
        setVoid(&result);
        const bool ok = npCall(obj, name.c_str(),
                               [&] { return obj->_class->getProperty && obj->_class->getProperty(obj, id, &result); });
        if (!ok)
            return -1;
        impl.pushValue(result);
        g_browser->releaseVariant(result);
        return 1;
    }
    duk_push_undefined(ctx);
    return 1;
}

// Passes an assignment to the class without asking hasProperty first, so the plug-in decides
// whether an unknown name is accepted. A refusal becomes an error in the page. Writes by symbol
// are ignored but reported as done.
int setBody(duk_context* ctx) { // (target, key, value, receiver)
    Browser::Impl& impl = I();
    if (!duk_is_string(ctx, 1) || duk_is_symbol(ctx, 1)) {
        duk_push_true(ctx);
        return 1;
    }
    const std::string name = duk_get_string(ctx, 1);
    NPObject* obj = targetObject(ctx, 0);
    NPVariant value;
    impl.toVariant(2, value);
    NPIdentifier id = NPN_GetStringIdentifier(name.c_str());
    const bool ok = npCall(obj, name.c_str(),
                           [&] { return obj->_class->setProperty && obj->_class->setProperty(obj, id, &value); });
    // Released on both paths, before the failure is returned. A plug-in that wants to keep the
    // value has to copy the string or retain the object during the call.
    g_browser->releaseVariant(value);
    if (!ok)
        return -1;
    duk_push_true(ctx);
    return 1;
}

// Makes the in operator true for methods as well as properties, matching what getBody would find.
duk_ret_t trapHas(duk_context* ctx) { // (target, key)
    bool has = false;
    if (duk_is_string(ctx, 1) && !duk_is_symbol(ctx, 1)) {
        NPObject* obj = targetObject(ctx, 0);
        if (usable(obj)) {
            NPIdentifier id = NPN_GetStringIdentifier(duk_get_string(ctx, 1));
            has = (obj->_class->hasMethod && obj->_class->hasMethod(obj, id)) ||
                  (obj->_class->hasProperty && obj->_class->hasProperty(obj, id));
        }
    }
    duk_push_boolean(ctx, has);
    return 1;
}

duk_ret_t trapOwnKeys(duk_context* ctx) { // (target)
    NPObject* obj = targetObject(ctx, 0);
    NPIdentifier* ids = nullptr;
    uint32_t count = 0;
    duk_push_array(ctx);
    if (usable(obj) && obj->_class->enumerate && obj->_class->enumerate(obj, &ids, &count)) {
        for (uint32_t i = 0; i < count; ++i) {
            const std::string name = I().identifierText(ids[i]);
            duk_push_lstring(ctx, name.data(), name.size());
            duk_put_prop_index(ctx, -2, i);
        }
        // The array comes from the plug-in, which has to have allocated it with NPN_MemAlloc. One
        // from another allocator is reported by takeMemoryFaults and not freed. The identifiers
        // belong to the browser and are not released.
        heapFree(ids, "the identifiers of an NPClass enumerate");
    }
    return 1;
}

duk_ret_t trapDelete(duk_context* ctx) { // (target, key)
    NPObject* obj = targetObject(ctx, 0);
    bool ok = false;
    if (usable(obj) && duk_is_string(ctx, 1) && !duk_is_symbol(ctx, 1) && obj->_class->removeProperty)
        ok = obj->_class->removeProperty(obj, NPN_GetStringIdentifier(duk_get_string(ctx, 1)));
    duk_push_boolean(ctx, ok);
    return 1;
}

// Gives back the reference that pushProxy took. It is set on the target, as the proxy and its
// target become unreachable together.
duk_ret_t proxyFinalizer(duk_context* ctx) { // (target, heapDestruct)
    Browser::Impl& impl = I();
    NPObject* obj = targetObject(ctx, 0);
    if (!obj)
        return 0;
    // Cleared first, so that if the engine runs the finalizer again for this target, the null
    // check ends it and the object is not released twice.
    duk_push_pointer(ctx, nullptr);
    duk_put_prop_string(ctx, 0, kNpKey);
    duk_get_prop_string(ctx, 0, kProxyKey);
    void* proxy = duk_get_heapptr(ctx, -1);
    duk_pop(ctx);
    impl.proxyToNp.erase(proxy);
    // The entry is removed only if it still names this proxy; a newer proxy for the same object
    // keeps its own.
    auto it = impl.npToProxy.find(obj);
    if (it != impl.npToProxy.end() && it->second == proxy)
        impl.npToProxy.erase(it);
    // Comes last, since it may run the plug-in's deallocate, which can call back into the browser
    // and should find the maps already in order.
    g_browser->release(obj);
    return 0;
}

// --- The page's own functions ---

duk_ret_t consoleLog(duk_context* ctx) {
    const duk_idx_t n = duk_get_top(ctx);
    std::string line;
    for (duk_idx_t i = 0; i < n; ++i) {
        if (i)
            line += ' ';
        // The conversion catches errors thrown by a toString of the page, so nothing unwinds past
        // the std::string. An argument that cannot be converted shows its error text instead.
        line += duk_safe_to_string(ctx, i);
    }
    g_browser->impl().consoleLine(line);
    return 0;
}

// Sets the flag that runUntilDone waits for. The script itself goes on to its end.
duk_ret_t jsDone(duk_context*) {
    g_browser->impl().pageFinished(false, std::string());
    return 0;
}

duk_ret_t jsFail(duk_context* ctx) {
    g_browser->impl().pageFinished(true, duk_safe_to_string(ctx, 0));
    return 0;
}

// Stashes the function so it outlives this call, and adds a one-shot timer without an instance. A
// first argument that is not a function gives undefined and no timer.
duk_ret_t setTimeoutFn(duk_context* ctx) { // (fn, ms)
    Browser::Impl& impl = g_browser->impl();
    if (!duk_is_function(ctx, 0))
        return 0;
    const double ms = duk_get_number_default(ctx, 1, 0);
    duk_dup(ctx, 0);
    const uint32_t slot = impl.stashTop();
    // A negative delay counts as 0, and an absent one is 0 by default. Even then the function
    // waits for the next round of runDueTimers and does not run inside this call.
    const uint32_t id = impl.addTimer(nullptr, uint32_t(ms < 0 ? 0 : ms), false, nullptr, slot);
    duk_push_uint(ctx, id);
    return 1;
}

} // namespace

// --- Impl: values ---

void Browser::Impl::pushValue(const NPVariant& v) {
    switch (v.type) {
    case NPVariantType_Void:
        duk_push_undefined(ctx);
        break;
    case NPVariantType_Null:
        duk_push_null(ctx);
        break;
    case NPVariantType_Bool:
        duk_push_boolean(ctx, v.value.boolValue);
        break;
    case NPVariantType_Int32:
        duk_push_int(ctx, v.value.intValue);
        break;
    case NPVariantType_Double:
        duk_push_number(ctx, v.value.doubleValue);
        break;
    case NPVariantType_String:
        duk_push_lstring(ctx, v.value.stringValue.UTF8Characters ? v.value.stringValue.UTF8Characters : "",
                         v.value.stringValue.UTF8Length);
        break;
    case NPVariantType_Object: {
        NPObject* obj = v.value.objectValue;
        // A page object that went to the plug-in and comes back is pushed as itself, so the page
        // finds it identical with ===; only foreign objects get a proxy.
        if (!obj)
            duk_push_null(ctx);
        else if (obj->_class == &jsObjectClass)
            duk_push_heapptr(ctx, static_cast<JsObject*>(obj)->heapptr);
        else
            pushProxy(obj);
        break;
    }
    default:
        duk_push_undefined(ctx);
    }
}

// Pushes the page's view of a plug-in or host object. While one proxy lives it is used again, so
// the same NPObject is the same object to the page, and the object is retained once per proxy, not
// once per push.
void Browser::Impl::pushProxy(NPObject* obj) {
    auto known = npToProxy.find(obj);
    if (known != npToProxy.end()) {
        duk_push_heapptr(ctx, known->second);
        return;
    }
    // A callable target, so that the page can call the object itself.
    duk_push_c_function(ctx, raisingPending<methodCallBody>, DUK_VARARGS); // target
    duk_push_pointer(ctx, obj);
    duk_put_prop_string(ctx, -2, kNpKey);
    duk_push_c_function(ctx, proxyFinalizer, 2);
    duk_set_finalizer(ctx, -2);
    // One copy of the target is used up by duk_push_proxy together with the handler; the other
    // stays below, so the proxy's address can be written into it.
    duk_dup(ctx, -1);
    duk_push_object(ctx); // handler
    duk_push_c_function(ctx, raisingPending<getBody>, 3);
    duk_put_prop_string(ctx, -2, "get");
    duk_push_c_function(ctx, raisingPending<setBody>, 4);
    duk_put_prop_string(ctx, -2, "set");
    duk_push_c_function(ctx, trapHas, 2);
    duk_put_prop_string(ctx, -2, "has");
    duk_push_c_function(ctx, trapDelete, 2);
    duk_put_prop_string(ctx, -2, "deleteProperty");
    duk_push_c_function(ctx, trapOwnKeys, 1);
    duk_put_prop_string(ctx, -2, "ownKeys");
    duk_push_c_function(ctx, raisingPending<applyBody>, 3);
    duk_put_prop_string(ctx, -2, "apply");
    duk_push_proxy(ctx, 0); // [target proxy]
    duk_dup(ctx, -1);
    // The finalizer gets the target and not the proxy, so it needs this link to find the map
    // entry. Target and proxy now refer to each other, so counting references does not free them;
    // it takes a mark-and-sweep collection.
    duk_put_prop_string(ctx, -3, kProxyKey);
    duk_remove(ctx, -2);
    void* proxy = duk_get_heapptr(ctx, -1);
    proxyToNp[proxy] = obj;
    npToProxy[obj] = proxy;
    b.retain(obj);
}

// Returns the NPObject for a page value with a reference for the caller. A proxy is unwrapped to
// the object behind it, so the plug-in gets its own object back and not a wrapper around a
// wrapper.
NPObject* Browser::Impl::jsObjectFor(duk_idx_t idx) {
    void* heapptr = duk_get_heapptr(ctx, idx);
    auto proxied = proxyToNp.find(heapptr);
    if (proxied != proxyToNp.end()) {
        b.retain(proxied->second);
        return proxied->second;
    }
    auto known = jsObjects.find(heapptr);
    if (known != jsObjects.end()) {
        b.retain(known->second);
        return known->second;
    }
    // The count of 1 from createObject belongs to the caller; the jsObjects map holds no
    // reference, and jsDeallocate removes the entry.
    auto* jo = static_cast<JsObject*>(b.createObject(nullptr, &jsObjectClass));
    jo->heapptr = heapptr;
    duk_dup(ctx, idx);
    jo->slot = stashTop();
    jsObjects[heapptr] = jo;
    return jo;
}

void Browser::Impl::toVariant(duk_idx_t idx, NPVariant& out) {
    setVoid(&out);
    // A relative index such as -1 would name another value once jsObjectFor pushes onto the stack,
    // so it is made absolute first.
    idx = duk_normalize_index(ctx, idx);
    switch (duk_get_type(ctx, idx)) {
    case DUK_TYPE_NULL:
        out.type = NPVariantType_Null;
        break;
    case DUK_TYPE_BOOLEAN:
        out.type = NPVariantType_Bool;
        out.value.boolValue = duk_get_boolean(ctx, idx) != 0;
        break;
    case DUK_TYPE_NUMBER: {
        // As browsers do: integral numbers in the int32 range travel as
        // int32, every other number as a double.
        const double d = duk_get_number(ctx, idx);
        // For example 3.0 becomes the int32 3, while 2147483648, 0.5, NaN and -0 stay doubles; -0
        // is kept out because an int32 would lose its sign.
        if (std::isfinite(d) && std::floor(d) == d && d >= std::numeric_limits<int32_t>::min() &&
            d <= std::numeric_limits<int32_t>::max() && !(d == 0 && std::signbit(d))) {
            out.type = NPVariantType_Int32;
            out.value.intValue = int32_t(d);
        } else {
            out.type = NPVariantType_Double;
            out.value.doubleValue = d;
        }
        break;
    }
    case DUK_TYPE_STRING: {
        duk_size_t len = 0;
        const char* s = duk_get_lstring(ctx, idx, &len);
        b.setString(out, std::string(s ? s : "", len));
        break;
    }
    case DUK_TYPE_OBJECT:
        out.type = NPVariantType_Object;
        out.value.objectValue = jsObjectFor(idx);
        break;
    // Undefined, and engine types with no NPAPI counterpart, stay void as set above.
    default:
        break;
    }
}

// For page errors met while the plug-in is the caller. They are kept in m_scriptErrors and
// printed, because the plug-in itself learns no more than a false return.
void Browser::Impl::recordError(duk_idx_t idx, const char* where) {
    std::string text = duk_safe_to_string(ctx, idx);
    std::string line = std::string("uncaught error in ") + where + ": " + text;
    b.m_scriptErrors.push_back(line);
    std::printf("page> %s\n", line.c_str());
    std::fflush(stdout);
}

// --- Impl: the loop ---

void Browser::Impl::runPosted() {
    std::deque<Posted> batch;
    {
        std::lock_guard<SlimLock> guard(lock);
        // The whole queue is taken under the lock and run without it, so a posted function may
        // post again without blocking on the lock. Such a new post waits for the next round, so a
        // function that reposts itself cannot hold up the timers.
        batch.swap(queue);
    }
    for (Posted& p : batch) {
        // Looked up anew for each call, since an earlier one in the batch may have destroyed the
        // instance.
        Instance* inst = instanceOf(p.npp);
        // Like a browser: the calls of an instance that is gone are dropped.
        if (!inst || !inst->alive || !b.m_initialized)
            continue;
        ++b.m_asyncRun;
        p.fn(p.data);
    }
}

void Browser::Impl::runDueTimers() {
    const auto now = std::chrono::steady_clock::now();
    // Due timers are copied out before any runs, because a callback may add or cancel timers and
    // so change the vector being walked.
    std::vector<Timer> due;
    for (auto it = timers.begin(); it != timers.end();) {
        if (it->due <= now) {
            due.push_back(*it);
            if (it->repeat) {
                // Counted from now and not from the time missed, so a late loop does not catch up:
                // with an interval of 10 ms, due at 100 and reached at 135, the timer fires once
                // and is next due at 145.
                it->due = now + std::chrono::milliseconds(it->interval);
                ++it;
            } else {
                it = timers.erase(it);
            }
        } else {
            ++it;
        }
    }
    for (Timer& t : due) {
        if (t.npp) {
            Instance* inst = instanceOf(t.npp);
            if (inst && inst->alive && t.fn)
                t.fn(t.npp, t.id);
        } else {
            const duk_idx_t top = duk_get_top(ctx);
            // The function is on the stack before its slot is deleted, which keeps it reachable
            // while it runs.
            pushStashed(t.jsSlot);
            unstash(t.jsSlot);
            if (duk_pcall(ctx, 0) != DUK_EXEC_SUCCESS)
                recordError(-1, "setTimeout");
            duk_set_top(ctx, top);
        }
    }
}

// --- Browser ---

Browser::Browser() : m_impl(new Impl(*this)) {
    // Set before the rest, as the table's functions and the page's natives have no other way to
    // the Browser.
    g_browser = this;
    std::memset(&m_pluginFuncs, 0, sizeof(m_pluginFuncs));
    m_pluginFuncs.size = sizeof(NPPluginFuncs);
    // Major version in the high byte, minor in the low one: 0 and 27 would give 0x001B. The size
    // and version tell the plug-in which members of the table exist.
    m_pluginFuncs.version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;

    NPNetscapeFuncs& f = m_browserFuncs;
    std::memset(&f, 0, sizeof(f));
    f.size = sizeof(NPNetscapeFuncs);
    f.version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    f.geturl = NPN_GetURL;
    f.posturl = NPN_PostURL;
    f.requestread = NPN_RequestRead;
    f.newstream = NPN_NewStream;
    f.write = NPN_Write;
    f.destroystream = NPN_DestroyStream;
    f.status = NPN_Status;
    f.uagent = NPN_UserAgent;
    f.memalloc = NPN_MemAlloc;
    f.memfree = NPN_MemFree;
    f.memflush = NPN_MemFlush;
    f.reloadplugins = NPN_ReloadPlugins;
    f.getJavaEnv = NPN_GetJavaEnv;
    f.getJavaPeer = NPN_GetJavaPeer;
    f.geturlnotify = NPN_GetURLNotify;
    f.posturlnotify = NPN_PostURLNotify;
    f.getvalue = NPN_GetValue;
    f.setvalue = NPN_SetValue;
    f.invalidaterect = NPN_InvalidateRect;
    f.invalidateregion = NPN_InvalidateRegion;
    f.forceredraw = NPN_ForceRedraw;
    f.getstringidentifier = NPN_GetStringIdentifier;
    f.getstringidentifiers = NPN_GetStringIdentifiers;
    f.getintidentifier = NPN_GetIntIdentifier;
    f.identifierisstring = NPN_IdentifierIsString;
    f.utf8fromidentifier = NPN_UTF8FromIdentifier;
    f.intfromidentifier = NPN_IntFromIdentifier;
    f.createobject = NPN_CreateObject;
    f.retainobject = NPN_RetainObject;
    f.releaseobject = NPN_ReleaseObject;
    f.invoke = NPN_Invoke;
    f.invokeDefault = NPN_InvokeDefault;
    f.evaluate = NPN_Evaluate;
    f.getproperty = NPN_GetProperty;
    f.setproperty = NPN_SetProperty;
    f.removeproperty = NPN_RemoveProperty;
    f.hasproperty = NPN_HasProperty;
    f.hasmethod = NPN_HasMethod;
    f.releasevariantvalue = NPN_ReleaseVariantValue;
    f.setexception = NPN_SetException;
    f.pushpopupsenabledstate = NPN_PushPopupsEnabledState;
    f.poppopupsenabledstate = NPN_PopPopupsEnabledState;
    f.enumerate = NPN_Enumerate;
    f.pluginthreadasynccall = NPN_PluginThreadAsyncCall;
    f.construct = NPN_Construct;
    f.getvalueforurl = NPN_GetValueForURL;
    f.setvalueforurl = NPN_SetValueForURL;
    f.getauthenticationinfo = NPN_GetAuthenticationInfo;
    f.scheduletimer = NPN_ScheduleTimer;
    f.unscheduletimer = NPN_UnscheduleTimer;
    f.popupcontextmenu = NPN_PopUpContextMenu;
    f.convertpoint = NPN_ConvertPoint;
    f.handleevent = NPN_HandleEvent;
    f.unfocusinstance = NPN_UnfocusInstance;
    f.urlredirectresponse = NPN_URLRedirectResponse;

    // The page: its global object is the window, with console.log, done(),
    // fail(text) and setTimeout(fn, ms).
    duk_context* ctx = duk_create_heap_default();
    m_impl->ctx = ctx;
    duk_push_global_object(ctx);
    duk_push_object(ctx);
    duk_push_c_function(ctx, consoleLog, DUK_VARARGS);
    duk_put_prop_string(ctx, -2, "log");
    duk_put_prop_string(ctx, -2, "console");
    duk_push_c_function(ctx, jsDone, 0);
    duk_put_prop_string(ctx, -2, "done");
    duk_push_c_function(ctx, jsFail, 1);
    duk_put_prop_string(ctx, -2, "fail");
    duk_push_c_function(ctx, setTimeoutFn, 2);
    duk_put_prop_string(ctx, -2, "setTimeout");
    // The global object becomes its own window property, so window.x and x name the same variable.
    duk_push_global_object(ctx);
    duk_put_prop_string(ctx, -2, "window");
    // Made once here and kept, so every NPN_GetValue for the window returns this one object.
    m_impl->window = static_cast<JsObject*>(m_impl->jsObjectFor(-1));
    duk_pop(ctx);
}

Browser::~Browser() {
    Impl& impl = *m_impl;
    // Instances end before NP_Shutdown, the order NPAPI prescribes; destroyInstance passes over
    // none that is still alive.
    for (auto& inst : impl.instances) {
        if (inst->alive)
            destroyInstance(&inst->npp);
    }
    if (m_initialized)
        shutdown();
    // The page goes: every proxy releases its plug-in object while the
    // module's code is still loaded.
    if (impl.window) {
        release(impl.window);
        impl.window = nullptr;
    }
    // The first collection runs the finalizers of unreachable proxies. Releasing their objects can
    // free page objects the plug-in held, which the second collection can then take.
    duk_gc(impl.ctx, 0);
    duk_gc(impl.ctx, 0);
    impl.heapGoing = true;
    duk_destroy_heap(impl.ctx);
    // Cleared before the module is unloaded, so a release made by the module's own cleanup finds
    // no heap and leaves the stash alone. For the same reason g_browser is reset only after
    // unload.
    impl.ctx = nullptr;
    unload();
    g_browser = nullptr;
}

Browser* Browser::current() {
    return g_browser;
}

bool Browser::load(const std::wstring& path) {
    m_module = LoadLibraryW(path.c_str());
    if (!m_module) {
        m_loadError = "LoadLibraryW failed with " + std::to_string(GetLastError());
        return false;
    }
    // The exports are found by ordinal, 1 to 3, not by name. If one is absent the module stays
    // loaded, and the destructor's unload frees it.
    m_getEntryPoints = reinterpret_cast<NP_GetEntryPointsFunc>(
        reinterpret_cast<void*>(GetProcAddress(m_module, MAKEINTRESOURCEA(1))));
    m_initialize = reinterpret_cast<NP_InitializeFunc>(
        reinterpret_cast<void*>(GetProcAddress(m_module, MAKEINTRESOURCEA(2))));
    m_shutdown = reinterpret_cast<NP_ShutdownFunc>(
        reinterpret_cast<void*>(GetProcAddress(m_module, MAKEINTRESOURCEA(3))));
    if (!m_getEntryPoints || !m_initialize || !m_shutdown) {
        m_loadError = "the module lacks an NPAPI export (ordinals 1 to 3)";
        return false;
    }
    return true;
}

// Takes entry points already at hand in place of load. No module handle is set, so unload merely
// forgets the pointers.
void Browser::useExports(NP_GetEntryPointsFunc getEntryPoints, NP_InitializeFunc initialize,
                         NP_ShutdownFunc shutdown) {
    m_getEntryPoints = getEntryPoints;
    m_initialize = initialize;
    m_shutdown = shutdown;
}

NPError Browser::getEntryPoints() {
    return m_getEntryPoints ? m_getEntryPoints(&m_pluginFuncs) : NPError(NPERR_MODULE_LOAD_FAILED_ERROR);
}

NPError Browser::initialize() {
    if (!m_initialize)
        return NPError(NPERR_MODULE_LOAD_FAILED_ERROR);
    NPError e = m_initialize(&m_browserFuncs);
    m_initialized = true;
    return e;
}

NPError Browser::shutdown() {
    if (!m_shutdown)
        return NPError(NPERR_MODULE_LOAD_FAILED_ERROR);
    // Cleared before the plug-in's function is entered; from then on runPosted drops what is still
    // queued.
    m_initialized = false;
    return m_shutdown();
}

// Fills the plug-in's table first and then initializes; if the first step fails the second is not
// tried.
bool Browser::start() {
    return getEntryPoints() == NPERR_NO_ERROR && initialize() == NPERR_NO_ERROR;
}

void Browser::unload() {
    if (m_module) {
        FreeLibrary(m_module);
        m_module = nullptr;
    }
    m_getEntryPoints = nullptr;
    m_initialize = nullptr;
    m_shutdown = nullptr;
}

// Creates an instance with the given parameters and returns its handle, or null with the error in
// result. A failed instance stays listed as not alive.
NPP Browser::newInstance(const std::string& mimeType, const Params& params, NPError* result) {
    Impl& impl = *m_impl;
    if (!m_pluginFuncs.newp) {
        if (result)
            *result = NPERR_INVALID_FUNCTABLE_ERROR;
        return nullptr;
    }
    auto inst = std::make_unique<Impl::Instance>();
    inst->mimeType = mimeType;
    NPP npp = &inst->npp;
    // Listed before NPP_New is called, because the plug-in may use its handle inside that call,
    // for instance to ask for the window or schedule a timer.
    impl.instances.push_back(std::move(inst));
    std::vector<char*> argn, argv;
    std::vector<std::string> texts;
    texts.reserve(params.size() * 2);
    for (auto& p : params) {
        texts.push_back(p.first);
        texts.push_back(p.second);
    }
    for (size_t i = 0; i < params.size(); ++i) {
        // The pointers are taken once all texts are in place, as a growing vector would move them.
        // For a=1, b=2 the texts are a, 1, b, 2, so argn[1] is texts[2] and argv[1] is texts[3].
        // They last only as long as this function.
        argn.push_back(&texts[2 * i][0]);
        argv.push_back(&texts[2 * i + 1][0]);
    }
    std::string mime = mimeType;
    NPError e = m_pluginFuncs.newp(&mime[0], npp, NP_EMBED, int16_t(params.size()), argn.data(), argv.data(),
                                   nullptr);
    if (result)
        *result = e;
    if (e != NPERR_NO_ERROR) {
        impl.instanceOf(npp)->alive = false;
        return nullptr;
    }
    return npp;
}

// Ends an instance. Its objects may still be referenced by the page, so they are marked
// invalidated and not freed; their memory goes with the last release.
NPError Browser::destroyInstance(NPP npp) {
    Impl& impl = *m_impl;
    Impl::Instance* inst = impl.instanceOf(npp);
    if (!inst || !inst->alive || !m_pluginFuncs.destroy)
        return NPERR_INVALID_INSTANCE_ERROR;
    NPSavedData* saved = nullptr;
    NPError e = m_pluginFuncs.destroy(npp, &saved);
    // Set after NPP_Destroy returns, so the plug-in can still use the window object while it
    // cleans up. A second call for the same handle returns an error.
    inst->alive = false;
    // As browsers do: the instance's script objects are invalidated, and
    // its timers and posted calls go.
    for (auto& owner : impl.owners) {
        if (owner.second == npp && !impl.invalidated.count(owner.first)) {
            // Marked before the class's invalidate runs, so the object already counts as deleted
            // if that function calls back.
            impl.invalidated.insert(owner.first);
            if (owner.first->_class->invalidate)
                owner.first->_class->invalidate(owner.first);
        }
    }
    impl.timers.erase(std::remove_if(impl.timers.begin(), impl.timers.end(),
                                     [&](const Impl::Timer& t) { return t.npp == npp; }),
                      impl.timers.end());
    return e;
}

bool Browser::isAlive(NPP npp) const {
    Impl::Instance* inst = m_impl->instanceOf(npp);
    return inst && inst->alive;
}

// By NPAPI's convention the plug-in retains the object it returns here, so the caller has a
// reference to release.
NPObject* Browser::scriptableObject(NPP npp) {
    NPObject* obj = nullptr;
    if (!m_pluginFuncs.getvalue || m_pluginFuncs.getvalue(npp, NPPVpluginScriptableNPObject, &obj) != NPERR_NO_ERROR)
        return nullptr;
    return obj;
}

HWND Browser::makeWindow() {
    // A message-only window: it is never shown but gives the plug-in a real handle. Its 300 by 200
    // matches the size setWindow reports.
    return CreateWindowExW(0, L"STATIC", L"plugin", 0, 0, 0, 300, 200, HWND_MESSAGE, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
}

NPError Browser::setWindow(NPP npp, HWND window) {
    if (!m_pluginFuncs.setwindow)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    // A null window is passed on as a null NPWindow, which tells the plug-in that its window is
    // gone.
    if (!window)
        return m_pluginFuncs.setwindow(npp, nullptr);
    NPWindow w;
    std::memset(&w, 0, sizeof(w));
    w.window = window;
    w.width = 300;
    w.height = 200;
    w.clipRect.right = 300;
    w.clipRect.bottom = 200;
    w.type = NPWindowTypeWindow;
    return m_pluginFuncs.setwindow(npp, &w);
}

int16_t Browser::handleEvent(NPP npp, uint16_t message, uintptr_t wParam, uintptr_t lParam) {
    if (!m_pluginFuncs.event)
        return 0;
    NPEvent e{message, wParam, lParam};
    return m_pluginFuncs.event(npp, &e);
}

// Allocates through the class if it can, so derived objects get their full size, and by malloc
// otherwise. Class and count are filled in here, whatever allocate did. The caller owns the one
// reference.
NPObject* Browser::createObject(NPP npp, NPClass* cls) {
    if (!cls)
        return nullptr;
    NPObject* obj = cls->allocate ? cls->allocate(npp, cls) : static_cast<NPObject*>(std::malloc(sizeof(NPObject)));
    if (!obj)
        return nullptr;
    obj->_class = cls;
    obj->referenceCount = 1;
    ++m_liveObjects;
    if (npp)
        m_impl->owners[obj] = npp;
    return obj;
}

void Browser::retain(NPObject* obj) {
    if (obj)
        ++obj->referenceCount;
}

// Drops one reference and destroys the object at zero. Null, and an object whose count is already
// 0, are ignored.
void Browser::release(NPObject* obj) {
    if (!obj || obj->referenceCount == 0)
        return;
    if (--obj->referenceCount != 0)
        return;
    // The records go before the memory does. A new object may get the same address, and a leftover
    // entry in invalidated would make it count as deleted from the start.
    m_impl->owners.erase(obj);
    m_impl->invalidated.erase(obj);
    --m_liveObjects;
    if (obj->_class && obj->_class->deallocate)
        obj->_class->deallocate(obj);
    else
        std::free(obj);
}

void Browser::releaseVariant(NPVariant& value) {
    if (value.type == NPVariantType_String)
        heapFree(const_cast<NPUTF8*>(value.value.stringValue.UTF8Characters), "a string NPVariant");
    else if (value.type == NPVariantType_Object)
        release(value.value.objectValue);
    // Left void, so releasing the same variant a second time has no effect.
    setVoid(&value);
}

NPObject* Browser::makeHostObject(std::map<std::string, HostMethod> methods) {
    auto* obj = static_cast<HostObject*>(createObject(nullptr, &hostObjectClass));
    obj->methods = std::move(methods);
    return obj;
}

NPIdentifier Browser::identifier(const std::string& name) {
    return NPN_GetStringIdentifier(name.c_str());
}

// Overwrites out without releasing what it held, so the caller does that first. The length leaves
// out the terminating NUL, and NULs inside the text count towards it.
void Browser::setString(NPVariant& out, const std::string& value) {
    char* copy = heapCopy(value);
    out.type = NPVariantType_String;
    out.value.stringValue.UTF8Characters = copy;
    out.value.stringValue.UTF8Length = uint32_t(value.size());
}

std::string Browser::text(const NPVariant& v) {
    char buf[64];
    switch (v.type) {
    case NPVariantType_Bool:
        return v.value.boolValue ? "true" : "false";
    case NPVariantType_Int32:
        return std::to_string(v.value.intValue);
    case NPVariantType_Double:
        // Seventeen significant digits are enough to tell any two doubles apart, at the price of
        // longer texts: 0.1 prints as 0.10000000000000001.
        std::snprintf(buf, sizeof(buf), "%.17g", v.value.doubleValue);
        return buf;
    case NPVariantType_String:
        return std::string(v.value.stringValue.UTF8Characters, v.value.stringValue.UTF8Length);
    case NPVariantType_Null:
        return "null";
    case NPVariantType_Object:
        return "[object]";
    default:
        return "undefined";
    }
}

// Compiles and runs a script in the page; its globals stay for later runs and calls. A syntax
// error and a thrown error end alike: recorded with the stack trace, copied to error if given, and
// false returned.
bool Browser::run(const std::string& source, const std::string& fileName, std::string* error) {
    duk_context* ctx = m_impl->ctx;
    const duk_idx_t top = duk_get_top(ctx);
    // The compile call takes the file name from the top of the stack and leaves the function or
    // the error in its place.
    duk_push_string(ctx, fileName.c_str());
    bool ok = duk_pcompile_lstring_filename(ctx, 0, source.data(), source.size()) == 0 &&
              duk_pcall(ctx, 0) == DUK_EXEC_SUCCESS;
    if (!ok) {
        std::string text = duk_safe_to_stacktrace(ctx, -1);
        m_scriptErrors.push_back(text);
        if (error)
            *error = text;
    }
    duk_set_top(ctx, top);
    return ok;
}

// The page's variable holds a proxy, which takes its own reference, so the caller still has to
// release its own. A null object is stored as null.
void Browser::setGlobal(const std::string& name, NPObject* obj) {
    duk_context* ctx = m_impl->ctx;
    if (obj)
        m_impl->pushProxy(obj);
    else
        duk_push_null(ctx);
    duk_put_global_string(ctx, name.c_str());
}

// Turns a page object into name and value pairs in the order of its keys, for use with
// newInstance. A global that is not an object gives an empty list.
Params Browser::globalParams(const std::string& name) {
    duk_context* ctx = m_impl->ctx;
    Params params;
    const duk_idx_t top = duk_get_top(ctx);
    duk_get_global_string(ctx, name.c_str());
    if (duk_is_object(ctx, -1) && duk_safe_call(ctx, safeKeys, nullptr, 1, 1) == DUK_EXEC_SUCCESS) {
        // [keys]; the object again to read the values.
        duk_get_global_string(ctx, name.c_str());
        const duk_size_t n = duk_get_length(ctx, -2);
        for (duk_size_t i = 0; i < n; ++i) {
            duk_get_prop_index(ctx, -2, duk_uarridx_t(i));
            const std::string key = duk_safe_to_string(ctx, -1);
            // The stack is [keys obj key]; this uses up the key and leaves [keys obj value], so
            // one pop ends each step at [keys obj].
            duk_get_prop(ctx, -2);
            params.emplace_back(key, duk_safe_to_string(ctx, -1));
            duk_pop(ctx);
        }
    }
    duk_set_top(ctx, top);
    return params;
}

bool Browser::hasGlobalFunction(const std::string& name) {
    duk_context* ctx = m_impl->ctx;
    duk_get_global_string(ctx, name.c_str());
    bool is = duk_is_function(ctx, -1);
    duk_pop(ctx);
    return is;
}

// Calls a page function without arguments. If the global is undefined or not callable the engine
// raises a TypeError, reported like an error thrown by the page.
bool Browser::callGlobal(const std::string& name, std::string* error) {
    duk_context* ctx = m_impl->ctx;
    const duk_idx_t top = duk_get_top(ctx);
    duk_get_global_string(ctx, name.c_str());
    bool ok = duk_pcall(ctx, 0) == DUK_EXEC_SUCCESS;
    if (!ok) {
        std::string text = duk_safe_to_stacktrace(ctx, -1);
        m_scriptErrors.push_back(text);
        if (error)
            *error = text;
    }
    duk_set_top(ctx, top);
    return ok;
}

void Browser::runPending() {
    m_impl->runPosted();
    m_impl->runDueTimers();
}

// Drives the loop until done is true or the time is up. At least one round runs, so a timeout of
// zero still handles what is pending. done is called without the lock held, so it may use
// functions such as asyncCallsPosted that take it.
bool Browser::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    Impl& impl = *m_impl;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        runPending();
        if (done())
            return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return done();
        // Sleeps 10 ms at most, less if a timer or the deadline comes sooner, so a condition that
        // changes without a post is still noticed soon.
        auto wake = std::min(deadline, now + std::chrono::milliseconds(10));
        for (auto& t : impl.timers)
            wake = std::min(wake, t.due);
        std::lock_guard<SlimLock> guard(impl.lock);
        // Rounded up: with 0.3 ms left, cutting off would give 0 and the loop would spin until the
        // timer is due, while 1 lets it sleep.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - std::chrono::steady_clock::now());
        // The queue is tested under the lock that posters need, and the wait releases it only as
        // the thread goes to sleep, so a post cannot slip in between unnoticed. An early wake does
        // no harm, as the loop checks everything again.
        if (impl.queue.empty() && left.count() > 0)
            SleepConditionVariableSRW(&impl.posted, &impl.lock.word, static_cast<DWORD>(left.count()), 0);
    }
}

bool Browser::runUntilDone(std::chrono::milliseconds timeout) {
    return runUntil([this] { return m_pageDone; }, timeout);
}

std::vector<std::string> Browser::takeMemoryFaults() {
    BrowserHeap& h = heap();
    std::lock_guard<std::mutex> guard(h.lock);
    std::vector<std::string> out;
    // The swap empties the list, so each fault is reported to one caller only.
    out.swap(h.faults);
    return out;
}

size_t Browser::liveBlocks() {
    BrowserHeap& h = heap();
    std::lock_guard<std::mutex> guard(h.lock);
    // Covers the blocks of the whole process, those given to the plug-in and those the browser
    // still holds, so compare counts taken before and after a step.
    return h.live.size();
}

// Returns a copy made under the lock, because other threads may add names at any time.
std::vector<std::string> Browser::offThreadCalls() const {
    std::lock_guard<SlimLock> guard(m_impl->lock);
    return m_impl->offThread;
}

size_t Browser::asyncCallsPosted() const {
    std::lock_guard<SlimLock> guard(m_impl->lock);
    return m_impl->postedCount;
}

} // namespace npapihost
