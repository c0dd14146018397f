// FB::variant: one script value as it crosses between the page and the
// plug-in, with the conversions to the types that members take.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "framework/script_error.h"

namespace FB {

class JSAPI;
class JSObject;
class BrowserHost;
using JSAPIPtr = std::shared_ptr<JSAPI>;
using JSAPIWeakPtr = std::weak_ptr<JSAPI>;
using JSObjectPtr = std::shared_ptr<JSObject>;
using BrowserHostPtr = std::shared_ptr<BrowserHost>;

class variant;
using VariantList = std::vector<variant>;

namespace variant_detail {

// undefined: the value of a variant that holds nothing.
struct empty {
    bool operator==(const empty&) const { return true; }
};
// The script's null.
struct null {
    bool operator==(const null&) const { return true; }
};

using storage = std::variant<empty, null, bool, char, signed char, unsigned char, short,
                             unsigned short, int, unsigned int, long, unsigned long, long long,
                             unsigned long long, float, double, std::string, std::wstring,
                             JSObjectPtr, JSAPIPtr, JSAPIWeakPtr>;

// The names used in conversion messages and type reports.
template <class T> struct type_name;
#define FB_VARIANT_TYPE_NAME(T, text)                                                              \
    template <> struct type_name<T> {                                                              \
        static const char* get() { return text; }                                                  \
    };
FB_VARIANT_TYPE_NAME(empty, "FB::variant_detail::empty")
FB_VARIANT_TYPE_NAME(null, "FB::variant_detail::null")
FB_VARIANT_TYPE_NAME(bool, "bool")
FB_VARIANT_TYPE_NAME(char, "char")
FB_VARIANT_TYPE_NAME(signed char, "signed char")
FB_VARIANT_TYPE_NAME(unsigned char, "unsigned char")
FB_VARIANT_TYPE_NAME(short, "short")
FB_VARIANT_TYPE_NAME(unsigned short, "unsigned short")
FB_VARIANT_TYPE_NAME(int, "int")
FB_VARIANT_TYPE_NAME(unsigned int, "unsigned int")
FB_VARIANT_TYPE_NAME(long, "long")
FB_VARIANT_TYPE_NAME(unsigned long, "unsigned long")
FB_VARIANT_TYPE_NAME(long long, "long long")
FB_VARIANT_TYPE_NAME(unsigned long long, "unsigned long long")
FB_VARIANT_TYPE_NAME(float, "float")
FB_VARIANT_TYPE_NAME(double, "double")
FB_VARIANT_TYPE_NAME(std::string, "std::string")
FB_VARIANT_TYPE_NAME(std::wstring, "std::wstring")
FB_VARIANT_TYPE_NAME(JSObjectPtr, "FB::JSObjectPtr")
FB_VARIANT_TYPE_NAME(JSAPIPtr, "FB::JSAPIPtr")
FB_VARIANT_TYPE_NAME(JSAPIWeakPtr, "FB::JSAPIWeakPtr")
FB_VARIANT_TYPE_NAME(variant, "FB::variant")
#undef FB_VARIANT_TYPE_NAME

// Text helpers shared by the conversions. They never fail: an invalid
// sequence becomes U+FFFD, as a browser shows it.
std::wstring utf8_to_wide(const std::string& text);
std::string wide_to_utf8(const std::wstring& text);

// Reads a number the way a formatted stream extraction does: leading white
// space skipped, an optional sign, then decimal digits up to the first other
// character. Gives false when there is no digit or the value does not fit.
// For an unsigned target a minus sign negates the value modulo 2^bits.
bool parse_integer(const std::string& text, bool isSigned, int bits, long long& signedOut,
                   unsigned long long& unsignedOut);
bool parse_floating(const std::string& text, double& out);
// The general format with at most six significant digits ("%g").
std::string format_floating(double value);

template <class T> inline constexpr bool is_char_v =
    std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char>;

template <class T> inline constexpr bool is_number_v =
    std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

} // namespace variant_detail

class variant {
public:
    variant() = default;
    variant(variant_detail::empty) {}
    variant(variant_detail::null v) : m_value(v) {}
    variant(bool v) : m_value(v) {}
    variant(char v) : m_value(v) {}
    variant(signed char v) : m_value(v) {}
    variant(unsigned char v) : m_value(v) {}
    variant(short v) : m_value(v) {}
    variant(unsigned short v) : m_value(v) {}
    variant(int v) : m_value(v) {}
    variant(unsigned int v) : m_value(v) {}
    variant(long v) : m_value(v) {}
    variant(unsigned long v) : m_value(v) {}
    variant(long long v) : m_value(v) {}
    variant(unsigned long long v) : m_value(v) {}
    variant(float v) : m_value(v) {}
    variant(double v) : m_value(v) {}
    variant(const char* v) : m_value(std::string(v ? v : "")) {}
    variant(std::string v) : m_value(std::move(v)) {}
    variant(const wchar_t* v) : m_value(std::wstring(v ? v : L"")) {}
    variant(std::wstring v) : m_value(std::move(v)) {}

    // A page object is kept as a script object; any other scripting object
    // as a scripting object of the plug-in.
    template <class T> variant(const std::shared_ptr<T>& v) {
        if constexpr (std::is_base_of_v<JSObject, T>)
            m_value = JSObjectPtr(v);
        else
            m_value = JSAPIPtr(v);
    }
    template <class T> variant(const std::weak_ptr<T>& v) : m_value(JSAPIWeakPtr(v)) {}

    static variant null() { return variant(variant_detail::null()); }

    bool empty() const { return std::holds_alternative<variant_detail::empty>(m_value); }
    bool is_null() const { return std::holds_alternative<variant_detail::null>(m_value); }
    template <class T> bool is_of_type() const { return std::holds_alternative<T>(m_value); }

    // Name of the held type, as the conversion messages give it.
    const char* get_type_name() const;

    // The held value of exactly that type, or bad_variant_cast.
    template <class T> const T& cast() const {
        if (const T* p = std::get_if<T>(&m_value))
            return *p;
        throw bad_variant_cast(get_type_name(), variant_detail::type_name<T>::get());
    }

    // The held value converted to T, or bad_variant_cast.
    template <class T> T convert_cast() const;

    template <class Visitor> decltype(auto) visit(Visitor&& v) const {
        return std::visit(std::forward<Visitor>(v), m_value);
    }

    const variant_detail::storage& storage() const { return m_value; }

private:
    [[noreturn]] void fail(const char* target) const {
        throw bad_variant_cast(get_type_name(), target);
    }

    template <class T> T toNumber() const;
    // target names the wanted type in the error of a value without text.
    std::string toString(const char* target) const;
    JSObjectPtr toJSObject() const;
    JSAPIPtr toJSAPI() const;

    variant_detail::storage m_value;
};

template <class T> T variant::toNumber() const {
    using namespace variant_detail;
    const char* target = type_name<T>::get();
    return std::visit(
        [&](const auto& v) -> T {
            using S = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<S, bool>) {
                return static_cast<T>(v ? 1 : 0);
            } else if constexpr (std::is_integral_v<S>) {
                if constexpr (std::is_floating_point_v<T>) {
                    return static_cast<T>(v);
                } else {
                    // Compare in the wider of the two kinds, minding signs.
                    if constexpr (std::is_signed_v<S>) {
                        if (v < 0) {
                            if (!std::is_signed_v<T> ||
                                static_cast<long long>(v) <
                                    static_cast<long long>(std::numeric_limits<T>::min()))
                                fail(target);
                            return static_cast<T>(v);
                        }
                    }
                    if (static_cast<unsigned long long>(v) >
                        static_cast<unsigned long long>(std::numeric_limits<T>::max()))
                        fail(target);
                    return static_cast<T>(v);
                }
            } else if constexpr (std::is_floating_point_v<S>) {
                if constexpr (std::is_floating_point_v<T>) {
                    if (std::isfinite(v) && std::fabs(static_cast<long double>(v)) >
                                                static_cast<long double>(std::numeric_limits<T>::max()))
                        fail(target);
                    return static_cast<T>(v);
                } else {
                    // Accepted strictly between (lowest - 1) and (highest + 1),
                    // then truncated toward zero.
                    const long double x = v;
                    const long double lo = static_cast<long double>(std::numeric_limits<T>::min()) - 1;
                    const long double hi = static_cast<long double>(std::numeric_limits<T>::max()) + 1;
                    if (!(x > lo && x < hi))
                        fail(target);
                    return static_cast<T>(std::trunc(x));
                }
            } else if constexpr (std::is_same_v<S, std::string> || std::is_same_v<S, std::wstring>) {
                std::string text;
                if constexpr (std::is_same_v<S, std::wstring>)
                    text = wide_to_utf8(v);
                else
                    text = v;
                if constexpr (is_char_v<T>) {
                    // A character is the first byte that is not white space.
                    for (char c : text) {
                        if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r')
                            return static_cast<T>(c);
                    }
                    fail(target);
                } else if constexpr (std::is_floating_point_v<T>) {
                    double d;
                    if (!parse_floating(text, d))
                        fail(target);
                    return static_cast<T>(d);
                } else {
                    long long s = 0;
                    unsigned long long u = 0;
                    if (!parse_integer(text, std::is_signed_v<T>, int(sizeof(T) * 8), s, u))
                        fail(target);
                    if constexpr (std::is_signed_v<T>)
                        return static_cast<T>(s);
                    else
                        return static_cast<T>(u);
                }
            } else {
                fail(target);
            }
        },
        m_value);
}

// A list of script values that takes its values by move: a braced list
// copies every value, a long text too, out of its initializer list.
template <class... Values> VariantList makeVariantList(Values&&... values) {
    VariantList list;
    list.reserve(sizeof...(values));
    (list.emplace_back(std::forward<Values>(values)), ...);
    return list;
}

template <class T> T variant::convert_cast() const {
    using namespace variant_detail;
    if constexpr (std::is_same_v<T, variant>) {
        return *this;
    } else if constexpr (std::is_same_v<T, bool>) {
        return std::visit(
            [&](const auto& v) -> bool {
                using S = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<S, bool>)
                    return v;
                else if constexpr (std::is_arithmetic_v<S>)
                    return v != 0;
                else
                    fail(type_name<bool>::get());
            },
            m_value);
    } else if constexpr (is_number_v<T>) {
        return toNumber<T>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        return toString(type_name<std::string>::get());
    } else if constexpr (std::is_same_v<T, std::wstring>) {
        if (const std::wstring* w = std::get_if<std::wstring>(&m_value))
            return *w;
        return utf8_to_wide(toString(type_name<std::wstring>::get()));
    } else if constexpr (std::is_same_v<T, JSObjectPtr>) {
        return toJSObject();
    } else if constexpr (std::is_same_v<T, JSAPIPtr>) {
        return toJSAPI();
    } else {
        static_assert(sizeof(T) == 0, "no conversion from a script value to this type");
    }
}

} // namespace FB
