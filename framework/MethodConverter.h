// Binding of members to script names: the call adapters that check the
// argument count, convert each script value to its parameter and wrap the
// result.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "framework/JSAPIAuto.h"

namespace FB {
namespace detail {
namespace methods {

template <class T> struct is_optional_argument : std::false_type {};
template <> struct is_optional_argument<std::optional<variant>> : std::true_type {};

// One script value to the parameter type T; position counts from 1.
template <class T> T convert_argument(const variant& value, size_t position) {
    if constexpr (std::is_same_v<T, std::optional<variant>>) {
        if (value.empty() || value.is_null())
            return std::nullopt;
        return value;
    } else if constexpr (std::is_same_v<T, variant>) {
        return value;
    } else {
        try {
            return value.convert_cast<T>();
        } catch (const bad_variant_cast& e) {
            throw invalid_arguments("Invalid argument conversion from " + e.from() + " to " + e.to() +
                                    " at index " + std::to_string(position));
        }
    }
}

template <class R, class F> variant wrap_result(F&& call) {
    if constexpr (std::is_void_v<R>) {
        call();
        return variant();
    } else {
        return variant(call());
    }
}

// The adapter of a member of C with parameters A...: it holds the member
// and its object and nothing else.
template <class C, class M, class R, class... A> class method_wrapper {
public:
    static constexpr size_t arity = sizeof...(A);

    method_wrapper(C* obj, M method) : m_obj(obj), m_method(method) {}

    variant operator()(const VariantList& args) const {
        if constexpr (arity == 0) {
            // A member without parameters ignores whatever it is given.
            return wrap_result<R>([&]() -> decltype(auto) { return (m_obj->*m_method)(); });
        } else {
            if (args.size() > arity)
                throw invalid_arguments("Too many arguments, expected " + std::to_string(arity) + ".");
            return call(args, std::make_index_sequence<arity>());
        }
    }

private:
    using Params = std::tuple<std::decay_t<A>...>;

    template <size_t P> static void convert_at(const VariantList& args,
                                               std::tuple<std::optional<std::decay_t<A>>...>& out) {
        using T = std::tuple_element_t<P, Params>;
        if (P >= args.size()) {
            if constexpr (is_optional_argument<T>::value)
                std::get<P>(out).emplace(std::nullopt);
            else
                throw invalid_arguments("Error: Argument " + std::to_string(P + 1) + "is not optional.");
        } else {
            std::get<P>(out).emplace(convert_argument<T>(args[P], P + 1));
        }
    }

    template <size_t... I> variant call(const VariantList& args, std::index_sequence<I...>) const {
        std::tuple<std::optional<std::decay_t<A>>...> converted;
        // The positions are handled from the last to the first, so that a
        // short call names the last position and a bad call its highest
        // bad position.
        (convert_at<arity - 1 - I>(args, converted), ...);
        return wrap_result<R>([&]() -> decltype(auto) {
            return (m_obj->*m_method)(std::move(*std::get<I>(converted))...);
        });
    }

    C* m_obj;
    M m_method;
};

} // namespace methods
} // namespace detail

template <class C, class R, class... A>
CallMethodFunctor make_method(C* obj, R (C::*method)(A...)) {
    return detail::methods::method_wrapper<C, R (C::*)(A...), R, A...>(obj, method);
}

template <class C, class R, class... A>
CallMethodFunctor make_method(C* obj, R (C::*method)(A...) const) {
    return detail::methods::method_wrapper<const C, R (C::*)(A...) const, R, A...>(obj, method);
}

// A property read through the getter; a write is accepted and dropped.
template <class C, class R> PropertyFunctors make_property(C* obj, R (C::*getter)()) {
    return PropertyFunctors([obj, getter] { return variant((obj->*getter)()); }, [](const variant&) {});
}

template <class C, class R> PropertyFunctors make_property(C* obj, R (C::*getter)() const) {
    return PropertyFunctors([obj, getter] { return variant((obj->*getter)()); }, [](const variant&) {});
}

template <class C, class R, class V>
PropertyFunctors make_property(C* obj, R (C::*getter)(), void (C::*setter)(V)) {
    return PropertyFunctors([obj, getter] { return variant((obj->*getter)()); },
                            [obj, setter](const variant& v) {
                                (obj->*setter)(detail::methods::convert_argument<std::decay_t<V>>(v, 1));
                            });
}

} // namespace FB
