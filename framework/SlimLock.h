// FB::SlimLock and FB::SlimCondition: the system's slim reader/writer lock
// and condition variable, for a thread that waits for another. Under Wine a
// wake through them costs a fraction of one through the C++ runtime's
// std::condition_variable (winpthreads), which takes several round trips to
// the Wine server. They work with std::lock_guard and std::unique_lock.
//
// The system's types are kept as opaque words here, so that this header
// does not bring <windows.h> to every user of the framework.
#pragma once

#include <chrono>
#include <mutex>

namespace FB {

class SlimLock {
public:
    SlimLock() = default;
    SlimLock(const SlimLock&) = delete;
    SlimLock& operator=(const SlimLock&) = delete;

    void lock() noexcept;
    bool try_lock() noexcept;
    void unlock() noexcept;

private:
    friend class SlimCondition;
    void* m_word = nullptr; // SRWLOCK, SRWLOCK_INIT
};

class SlimCondition {
public:
    SlimCondition() = default;
    SlimCondition(const SlimCondition&) = delete;
    SlimCondition& operator=(const SlimCondition&) = delete;

    void notify_one() noexcept;
    void notify_all() noexcept;

    // Waits until woken, which may also happen without a notify; the guard
    // holds the lock on entry and again on return.
    void wait(std::unique_lock<SlimLock>& guard) noexcept { waitFor(guard, kForever); }

    template <class Ready> void wait(std::unique_lock<SlimLock>& guard, Ready ready) {
        while (!ready())
            wait(guard);
    }

    // Waits until ready() holds or the deadline passes; gives ready().
    template <class Clock, class Duration, class Ready>
    bool wait_until(std::unique_lock<SlimLock>& guard, const std::chrono::time_point<Clock, Duration>& deadline,
                    Ready ready) {
        while (!ready()) {
            const auto left = deadline - Clock::now();
            if (left <= decltype(left)::zero())
                return ready();
            // Whole milliseconds, rounded up, so that a wait never ends just
            // short of its deadline; long waits are taken in slices.
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            waitFor(guard, ms < kLongestSlice ? static_cast<unsigned long>(ms) : kLongestSlice);
        }
        return true;
    }

private:
    static constexpr unsigned long kForever = 0xFFFFFFFFul; // INFINITE
    static constexpr unsigned long kLongestSlice = 0x7FFFFFFFul;
    void waitFor(std::unique_lock<SlimLock>& guard, unsigned long ms) noexcept;

    void* m_word = nullptr; // CONDITION_VARIABLE, CONDITION_VARIABLE_INIT
};

} // namespace FB
