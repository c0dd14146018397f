// Entry point of npCorvaneTessline.dll.

#include <windows.h>

// On its first load the module pins itself: it then stays in the process until
// the process ends, FreeLibrary leaves it in place and a later LoadLibrary
// finds it there. The statically linked runtime cannot be unloaded cleanly:
// winpthreads takes a thread-local-storage slot with TlsAlloc when the module
// loads (registering the unwind tables runs a pthread_once) and never frees
// it, and keeps a thread handle and a block of memory for every host thread
// that enters the runtime. A browser that loads and unloads the plug-in as
// pages come and go would lose a slot each time and, at the last of the
// process's 1088, die in the runtime's abort. The library lifecycle stays as it
// is: the NPAPI and COM entry points initialise and deinitialise the library at
// the same calls, and DllCanUnloadNow gives the same answers.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) {
        HMODULE self = nullptr;
        // Should pinning fail, the module still works; it only stays
        // unloadable as before.
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCWSTR>(instance), &self);
    }
    return TRUE;
}
