#include "framework/variant.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <utf8.h>

#include "framework/JSObject.h"

namespace FB {
namespace variant_detail {

namespace {
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
} // namespace

std::wstring utf8_to_wide(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    std::string valid;
    const std::string* src = &text;
    if (!utf8::is_valid(text.begin(), text.end())) {
        utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(valid));
        src = &valid;
    }
    utf8::utf8to16(src->begin(), src->end(), std::back_inserter(out));
    return out;
}

std::string wide_to_utf8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        uint32_t cp = static_cast<uint16_t>(text[i]);
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n) {
            const uint32_t lo = static_cast<uint16_t>(text[i + 1]);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF)
            cp = 0xFFFD; // a lone surrogate
        utf8::unchecked::append(cp, std::back_inserter(out));
    }
    return out;
}

bool parse_integer(const std::string& text, bool isSigned, int bits, long long& signedOut,
                   unsigned long long& unsignedOut) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n && isSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= n || text[i] < '0' || text[i] > '9')
        return false;
    const unsigned long long unsignedMax =
        bits >= 64 ? ~0ULL : ((1ULL << bits) - 1);
    // The largest magnitude that the target can take with this sign.
    unsigned long long limit;
    if (isSigned)
        limit = negative ? (1ULL << (bits - 1)) : ((1ULL << (bits - 1)) - 1);
    else
        limit = unsignedMax;
    unsigned long long magnitude = 0;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
        const unsigned digit = unsigned(text[i] - '0');
        if (magnitude > (limit - digit) / 10)
            return false;
        magnitude = magnitude * 10 + digit;
    }
    if (isSigned) {
        signedOut = negative ? static_cast<long long>(0ULL - magnitude) : static_cast<long long>(magnitude);
    } else {
        unsignedOut = negative ? ((0ULL - magnitude) & unsignedMax) : magnitude;
    }
    return true;
}

bool parse_floating(const std::string& text, double& out) {
    size_t i = 0;
    while (i < text.size() && isSpace(text[i]))
        ++i;
    const char* start = text.c_str() + i;
    char* end = nullptr;
    errno = 0;
    const double d = std::strtod(start, &end);
    if (end == start || errno == ERANGE)
        return false;
    out = d;
    return true;
}

std::string format_floating(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

} // namespace variant_detail

namespace {
// The names of the kinds, in the order of the storage's alternatives.
template <class> struct names;
template <class... T> struct names<std::variant<T...>> {
    static const char* const* get() {
        static const char* const table[] = {variant_detail::type_name<T>::get()...};
        return table;
    }
};
} // namespace

const char* variant::get_type_name() const {
    return names<variant_detail::storage>::get()[m_value.index()];
}

std::string variant::toString(const char* target) const {
    using namespace variant_detail;
    return std::visit(
        [&](const auto& v) -> std::string {
            using S = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<S, std::string>)
                return v;
            else if constexpr (std::is_same_v<S, std::wstring>)
                return wide_to_utf8(v);
            else if constexpr (std::is_same_v<S, bool>)
                return v ? "true" : "false";
            else if constexpr (std::is_floating_point_v<S>)
                return format_floating(v);
            else if constexpr (std::is_integral_v<S> && std::is_signed_v<S>)
                return std::to_string(static_cast<long long>(v));
            else if constexpr (std::is_integral_v<S>)
                return std::to_string(static_cast<unsigned long long>(v));
            else
                fail(target);
        },
        m_value);
}

JSObjectPtr variant::toJSObject() const {
    using namespace variant_detail;
    if (const JSObjectPtr* p = std::get_if<JSObjectPtr>(&m_value))
        return *p;
    if (empty() || is_null())
        return JSObjectPtr();
    if (const JSAPIPtr* p = std::get_if<JSAPIPtr>(&m_value)) {
        if (!*p)
            return JSObjectPtr();
    }
    if (const JSAPIWeakPtr* p = std::get_if<JSAPIWeakPtr>(&m_value)) {
        if (p->expired())
            return JSObjectPtr();
    }
    fail(type_name<JSObjectPtr>::get());
}

JSAPIPtr variant::toJSAPI() const {
    using namespace variant_detail;
    if (const JSAPIPtr* p = std::get_if<JSAPIPtr>(&m_value))
        return *p;
    if (const JSAPIWeakPtr* p = std::get_if<JSAPIWeakPtr>(&m_value))
        return p->lock();
    if (const JSObjectPtr* p = std::get_if<JSObjectPtr>(&m_value))
        return *p;
    if (empty() || is_null())
        return JSAPIPtr();
    fail(type_name<JSAPIPtr>::get());
}

} // namespace FB
