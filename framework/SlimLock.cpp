#include "framework/SlimLock.h"

#include <windows.h>

namespace FB {

namespace {

static_assert(sizeof(SRWLOCK) == sizeof(void*) && alignof(SRWLOCK) <= alignof(void*), "an SRWLOCK is one word");
static_assert(sizeof(CONDITION_VARIABLE) == sizeof(void*) && alignof(CONDITION_VARIABLE) <= alignof(void*),
              "a CONDITION_VARIABLE is one word");

SRWLOCK* srw(void*& word) {
    return reinterpret_cast<SRWLOCK*>(&word);
}

CONDITION_VARIABLE* condition(void*& word) {
    return reinterpret_cast<CONDITION_VARIABLE*>(&word);
}

} // namespace

void SlimLock::lock() noexcept {
    AcquireSRWLockExclusive(srw(m_word));
}

bool SlimLock::try_lock() noexcept {
    return TryAcquireSRWLockExclusive(srw(m_word)) != 0;
}

void SlimLock::unlock() noexcept {
    ReleaseSRWLockExclusive(srw(m_word));
}

void SlimCondition::notify_one() noexcept {
    WakeConditionVariable(condition(m_word));
}

void SlimCondition::notify_all() noexcept {
    WakeAllConditionVariable(condition(m_word));
}

void SlimCondition::waitFor(std::unique_lock<SlimLock>& guard, unsigned long ms) noexcept {
    // A time-out and a wake look the same to the caller, who tests its
    // condition again either way.
    SleepConditionVariableSRW(condition(m_word), srw(guard.mutex()->m_word), ms, 0);
}

} // namespace FB
