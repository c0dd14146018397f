#include "tests/support/HeapBlocks.h"

#include <windows.h>

#include <new>

namespace {
thread_local std::size_t taken = 0;
thread_local bool failNext = false;
} // namespace

namespace test::heap {

std::size_t blocksTaken() {
    return taken;
}

bool& failNextAllocation() {
    return failNext;
}

} // namespace test::heap

void* operator new(std::size_t size) {
    if (failNext) {
        failNext = false;
        throw std::bad_alloc();
    }
    ++taken;
    if (void* p = HeapAlloc(GetProcessHeap(), 0, size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    if (p)
        HeapFree(GetProcessHeap(), 0, p);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}
