// Threads that nothing joins: the plug-in's calls that block, and the
// framework's own waits.
#pragma once

#include <functional>

// Runs body on a new detached thread and returns at once. The thread holds a
// reference to the module whose code it runs, released as its very last
// instruction, so that a thread which outlives its page keeps the module
// loaded until it has left the module's code. Whatever body throws is
// stopped there. Raises std::system_error when the system refuses a thread.
namespace FB {
void startDetachedThread(std::function<void()> body);
} // namespace FB
