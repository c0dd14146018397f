// The process's free thread-local-storage slots, for the reload suites.
#pragma once

#include <windows.h>

#include <vector>

namespace reloadtest {

// The number of thread-local-storage slots that the process has free: takes
// every one that is left and gives them all back. Call it only while no other
// thread of the process may need a new slot.
inline int freeTlsSlots() {
    std::vector<DWORD> taken;
    for (;;) {
        const DWORD slot = TlsAlloc();
        if (slot == TLS_OUT_OF_INDEXES)
            break;
        taken.push_back(slot);
    }
    for (DWORD slot : taken)
        TlsFree(slot);
    return int(taken.size());
}

} // namespace reloadtest
