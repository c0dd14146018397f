// Helpers for tests that compare and print script values: FB::variant has
// no equality of its own (a weak reference cannot be compared by value), and
// GoogleTest would print it as raw bytes.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <type_traits>

#include "framework/variant.h"

namespace FB {

// "int 5", "std::string \"abc\"", "FB::JSObjectPtr 0x..." and so on; wide
// text is shown in UTF-8.
inline void PrintTo(const variant& value, std::ostream* os) {
    *os << value.get_type_name();
    value.visit([os](const auto& v) {
        using S = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<S, variant_detail::empty> || std::is_same_v<S, variant_detail::null>) {
        } else if constexpr (std::is_same_v<S, bool>) {
            *os << (v ? " true" : " false");
        } else if constexpr (variant_detail::is_char_v<S>) {
            *os << ' ' << static_cast<int>(v);
        } else if constexpr (std::is_arithmetic_v<S>) {
            *os << ' ' << v;
        } else if constexpr (std::is_same_v<S, std::string>) {
            *os << " \"" << v << '"';
        } else if constexpr (std::is_same_v<S, std::wstring>) {
            *os << " L\"" << variant_detail::wide_to_utf8(v) << '"';
        } else if constexpr (std::is_same_v<S, JSAPIWeakPtr>) {
            *os << (v.expired() ? " (expired)" : " (alive)");
        } else {
            *os << ' ' << static_cast<const void*>(v.get());
        }
    });
}

} // namespace FB

namespace test {

// The same kind of value holding the same value; objects compare by identity.
// Floating values compare exactly, NaN never.
inline bool sameValue(const FB::variant& a, const FB::variant& b) {
    if (a.storage().index() != b.storage().index())
        return false;
    return a.visit([&b](const auto& v) {
        using S = std::decay_t<decltype(v)>;
        const S& w = std::get<S>(b.storage());
        if constexpr (std::is_same_v<S, FB::JSAPIWeakPtr>)
            return !v.owner_before(w) && !w.owner_before(v);
        else
            return v == w;
    });
}

inline ::testing::AssertionResult SameValue(const char* aText, const char* bText, const FB::variant& a,
                                            const FB::variant& b) {
    if (sameValue(a, b))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << aText << " is " << ::testing::PrintToString(a) << ", " << bText
                                         << " is " << ::testing::PrintToString(b);
}

} // namespace test

// EXPECT_PRED_FORMAT2 with the values printed.
#define EXPECT_SAME_VALUE(a, b) EXPECT_PRED_FORMAT2(::test::SameValue, a, b)
