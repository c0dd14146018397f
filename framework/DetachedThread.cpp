#include "framework/DetachedThread.h"

#include <windows.h>

#include <memory>
#include <system_error>

namespace {

struct Start {
    std::function<void()> body;
    HMODULE module;
};

DWORD WINAPI detachedThread(void* data) {
    HMODULE module;
    {
        std::unique_ptr<Start> start(static_cast<Start*>(data));
        module = start->module;
        try {
            start->body();
        } catch (...) {
            // No failure may end the process; an operation answers its
            // callback object itself.
        }
        try {
            // Releasing the body's captures may destroy the objects that the
            // thread kept alive; that runs here, in the module, before the
            // module's reference goes.
            start.reset();
        } catch (...) {
        }
    }
    FreeLibraryAndExitThread(module, 0);
    return 0;
}

} // namespace

namespace FB {

void startDetachedThread(std::function<void()> body) {
    auto start = std::make_unique<Start>();
    start->body = std::move(body);
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&detachedThread)), &start->module))
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "GetModuleHandleExW");
    const HMODULE module = start->module;
    HANDLE thread = CreateThread(nullptr, 0, &detachedThread, start.get(), 0, nullptr);
    if (!thread) {
        const DWORD error = GetLastError();
        FreeLibrary(module);
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "CreateThread failed: " + std::to_string(error));
    }
    start.release(); // the thread owns it now
    CloseHandle(thread);
}

} // namespace FB
