// FB::MainThreadCall: one call queued for the browser's main thread. It
// takes any callable by move and keeps it in the record itself when it fits
// (a page object's method with its name and arguments does), so that
// queuing a call costs no heap block of its own; a larger callable goes to
// one. Dropping a call that never ran destroys it: callables that must tell
// someone (a caller waiting for the call) do so in their destructor.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace FB {

class MainThreadCall {
public:
    MainThreadCall() noexcept = default;

    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, MainThreadCall>>>
    MainThreadCall(F&& callable) {
        using C = std::decay_t<F>;
        if constexpr (fitsInline<C>()) {
            new (m_storage) C(std::forward<F>(callable));
            m_ops = &inlineOps<C>;
        } else {
            *reinterpret_cast<C**>(m_storage) = new C(std::forward<F>(callable));
            m_ops = &heapOps<C>;
        }
    }

    MainThreadCall(MainThreadCall&& other) noexcept { take(other); }
    MainThreadCall& operator=(MainThreadCall&& other) noexcept {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }
    MainThreadCall(const MainThreadCall&) = delete;
    MainThreadCall& operator=(const MainThreadCall&) = delete;
    ~MainThreadCall() { reset(); }

    explicit operator bool() const noexcept { return m_ops != nullptr; }

    // Runs the callable; an empty call does nothing.
    void operator()() {
        if (m_ops)
            m_ops->run(m_storage);
    }

    // Destroys the callable, and what it holds, now.
    void reset() noexcept {
        if (m_ops)
            m_ops->destroy(m_storage);
        m_ops = nullptr;
    }

private:
    static constexpr std::size_t kInlineSize = 64;
    static constexpr std::size_t kInlineAlign = alignof(double) > alignof(void*) ? alignof(double) : alignof(void*);

    template <class C> static constexpr bool fitsInline() {
        return sizeof(C) <= kInlineSize && alignof(C) <= kInlineAlign && std::is_nothrow_move_constructible_v<C>;
    }

    struct Ops {
        void (*run)(void*);
        void (*move)(void* from, void* to) noexcept; // leaves from destroyed
        void (*destroy)(void*) noexcept;
    };

    template <class C> static inline const Ops inlineOps = {
        [](void* p) { (*static_cast<C*>(p))(); },
        [](void* from, void* to) noexcept {
            new (to) C(std::move(*static_cast<C*>(from)));
            static_cast<C*>(from)->~C();
        },
        [](void* p) noexcept { static_cast<C*>(p)->~C(); },
    };

    template <class C> static inline const Ops heapOps = {
        [](void* p) { (**static_cast<C**>(p))(); },
        [](void* from, void* to) noexcept { *static_cast<C**>(to) = *static_cast<C**>(from); },
        [](void* p) noexcept { delete *static_cast<C**>(p); },
    };

    void take(MainThreadCall& other) noexcept {
        m_ops = other.m_ops;
        if (m_ops)
            m_ops->move(other.m_storage, m_storage);
        other.m_ops = nullptr;
    }

    alignas(kInlineAlign) unsigned char m_storage[kInlineSize];
    const Ops* m_ops = nullptr;
};

} // namespace FB
