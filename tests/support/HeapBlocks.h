// The allocator of the test programs that link the testheap library: it
// passes every block straight through to the process heap, counts the
// blocks that each thread takes, and fails one when a thread asks for it.
#pragma once

#include <cstddef>

namespace test::heap {

// The blocks this thread has taken so far.
std::size_t blocksTaken();

// Armed, this thread's next allocation fails with std::bad_alloc, once.
bool& failNextAllocation();

} // namespace test::heap
