// The process's thread-local-storage slots, for the reload suites.
#pragma once

#include <windows.h>

namespace reloadtest {

// The slot that TlsAlloc gives next. TlsAlloc hands out the lowest free slot,
// so this moves up by one for every slot that is taken and kept.
inline DWORD nextTlsSlot() {
    const DWORD slot = TlsAlloc();
    if (slot != TLS_OUT_OF_INDEXES)
        TlsFree(slot);
    return slot;
}

} // namespace reloadtest
