// Gives back, when ZCAN4USBFX.DLL is unloaded, the thread-local-storage slots
// that its statically linked runtime took and kept.
//
// winpthreads, linked into this DLL with libgcc and the C++ runtime, takes a
// slot with TlsAlloc the first time the module's runtime needs per-thread data
// (already at load: registering the module's unwind tables runs a
// pthread_once) and never frees it. Each load and unload of the DLL used to
// cost the process one of its 1088 slots, and the load that found none left
// made winpthreads abort the process. The driver must really leave the
// process when its last user frees it (its variants share one file name, and
// a bare-name load after that must find nothing), so it is not pinned in
// memory; instead every slot that code of this module takes through TlsAlloc
// and has not freed through TlsFree is recorded here, and freed once the C
// runtime's own detach has run, which is the last code of the module that may
// touch them. What winpthreads keeps for a thread that used the runtime and
// outlives the module (the loading thread: an event, a thread handle and a
// small block of memory) is not given back.
//
// The record sits between the module's code and kernel32: this file defines
// the two import cells that the runtime's objects call through, and the cells
// lead to the functions below, which call kernel32's own. The module's entry
// point is ZcanSimEntry (see CMakeLists.txt), which wraps the C runtime's.
#include <windows.h>

#include <atomic>

namespace {

using TlsAllocFn = DWORD(WINAPI*)();
using TlsFreeFn = BOOL(WINAPI*)(DWORD);

// More than the runtime ever takes; a slot beyond these is simply not given
// back.
constexpr int kMaxSlots = 16;

SRWLOCK gLock = SRWLOCK_INIT;
DWORD gSlots[kMaxSlots];
int gSlotCount = 0;
// Set once the slots are given back: a TlsFree that the runtime makes after
// that (should a loader run the module's TLS callbacks after its entry point)
// would free a slot that may belong to someone else by then.
bool gGivenBack = false;

// kernel32's functions, looked up on first use (from the first slot request,
// which can come before anything else of the module has run). Two threads
// that race here store the same value.
template <class Fn> Fn kernel32Function(std::atomic<Fn>& cached, const char* name) {
    Fn fn = cached.load(std::memory_order_acquire);
    if (!fn) {
        fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name)));
        cached.store(fn, std::memory_order_release);
    }
    return fn;
}

std::atomic<TlsAllocFn> gTlsAlloc{nullptr};
std::atomic<TlsFreeFn> gTlsFree{nullptr};

TlsAllocFn realTlsAlloc() {
    return kernel32Function(gTlsAlloc, "TlsAlloc");
}

TlsFreeFn realTlsFree() {
    return kernel32Function(gTlsFree, "TlsFree");
}

DWORD WINAPI recordedTlsAlloc() {
    const TlsAllocFn alloc = realTlsAlloc();
    if (!alloc)
        return TLS_OUT_OF_INDEXES;
    const DWORD slot = alloc();
    if (slot != TLS_OUT_OF_INDEXES) {
        AcquireSRWLockExclusive(&gLock);
        if (gSlotCount < kMaxSlots)
            gSlots[gSlotCount++] = slot;
        ReleaseSRWLockExclusive(&gLock);
    }
    return slot;
}

BOOL WINAPI recordedTlsFree(DWORD slot) {
    AcquireSRWLockExclusive(&gLock);
    const bool givenBack = gGivenBack;
    for (int i = 0; i < gSlotCount; ++i) {
        if (gSlots[i] == slot) {
            gSlots[i] = gSlots[--gSlotCount];
            break;
        }
    }
    ReleaseSRWLockExclusive(&gLock);
    if (givenBack)
        return TRUE;
    const TlsFreeFn release = realTlsFree();
    return release ? release(slot) : FALSE;
}

void giveBackSlots() {
    const TlsFreeFn release = realTlsFree();
    AcquireSRWLockExclusive(&gLock);
    for (int i = 0; i < gSlotCount; ++i)
        if (release)
            release(gSlots[i]);
    gSlotCount = 0;
    gGivenBack = true;
    ReleaseSRWLockExclusive(&gLock);
}

} // namespace

extern "C" {

// The import cells of TlsAlloc and TlsFree for every object linked into this
// module.
void* zcanSimTlsAllocCell __asm__("__imp__TlsAlloc@0") = reinterpret_cast<void*>(&recordedTlsAlloc);
void* zcanSimTlsFreeCell __asm__("__imp__TlsFree@4") = reinterpret_cast<void*>(&recordedTlsFree);

// The C runtime's entry point of a DLL: static set-up, DllMain, and at unload
// DllMain, the static destructors and the runtime's own clean-up.
BOOL WINAPI DllMainCRTStartup(HANDLE module, DWORD reason, LPVOID reserved);

BOOL WINAPI ZcanSimEntry(HANDLE module, DWORD reason, LPVOID reserved) {
    const BOOL result = DllMainCRTStartup(module, reason, reserved);
    // Unloaded by FreeLibrary (not the end of the process, where the slots
    // go with it): nothing of the module runs after this.
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr)
        giveBackSlots();
    return result;
}

} // extern "C"
