#include "framework/activex/ComVariant.h"

#include <climits>
#include <cmath>

#include "framework/activex/ScriptDispatch.h"

namespace FB {
namespace ActiveX {

std::wstring toWide(const std::string& utf8) {
    if (utf8.empty())
        return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring out(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), &out[0], n);
    return out;
}

std::string toUtf8(const wchar_t* wide, size_t length) {
    if (!wide || length == 0)
        return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, wide, int(length), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, int(length), &out[0], n, nullptr, nullptr);
    return out;
}

std::string toUtf8(BSTR text) {
    return toUtf8(text, text ? SysStringLen(text) : 0);
}

namespace {

variant fromDispatch(IDispatch* disp, const ActiveXBrowserHostPtr& host) {
    if (!disp)
        return variant::null();
    IScriptObjectHolder* holder = nullptr;
    if (SUCCEEDED(disp->QueryInterface(IID_IScriptObjectHolder, reinterpret_cast<void**>(&holder))) && holder) {
        JSAPIPtr api = holder->heldScriptObject();
        holder->Release();
        return api ? variant(api) : variant::null();
    }
    if (!host)
        throw bad_variant_cast("IDispatch", "FB::JSObjectPtr");
    return variant(host->wrapDispatch(disp));
}

} // namespace

variant fromComVariant(const VARIANT& value, const ActiveXBrowserHostPtr& host) {
    if (V_VT(&value) & VT_BYREF) {
        VARIANT plain;
        VariantInit(&plain);
        if (FAILED(VariantCopyInd(&plain, const_cast<VARIANT*>(&value))))
            throw bad_variant_cast("VARIANT", "FB::variant");
        try {
            variant result = fromComVariant(plain, host);
            VariantClear(&plain);
            return result;
        } catch (...) {
            VariantClear(&plain);
            throw;
        }
    }
    switch (V_VT(&value)) {
    case VT_EMPTY:
        return variant();
    case VT_NULL:
        return variant::null();
    case VT_I1:
        return variant(int(V_I1(&value)));
    case VT_UI1:
        return variant(int(V_UI1(&value)));
    case VT_I2:
        return variant(int(V_I2(&value)));
    case VT_UI2:
        return variant(int(V_UI2(&value)));
    case VT_I4:
        return variant(int(V_I4(&value)));
    case VT_INT:
        return variant(int(V_INT(&value)));
    case VT_UI4:
        return variant(static_cast<unsigned int>(V_UI4(&value)));
    case VT_UINT:
        return variant(static_cast<unsigned int>(V_UINT(&value)));
    case VT_I8:
        return variant(static_cast<long long>(V_I8(&value)));
    case VT_UI8:
        return variant(static_cast<unsigned long long>(V_UI8(&value)));
    case VT_R4:
        return variant(double(V_R4(&value)));
    case VT_R8:
        return variant(V_R8(&value));
    case VT_BOOL:
        return variant(V_BOOL(&value) != VARIANT_FALSE);
    case VT_BSTR:
        return variant(std::wstring(V_BSTR(&value) ? V_BSTR(&value) : L"",
                                    V_BSTR(&value) ? SysStringLen(V_BSTR(&value)) : 0));
    case VT_DISPATCH:
        return fromDispatch(V_DISPATCH(&value), host);
    case VT_UNKNOWN: {
        IUnknown* unknown = V_UNKNOWN(&value);
        if (!unknown)
            return variant::null();
        IDispatch* disp = nullptr;
        if (FAILED(unknown->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp))) || !disp)
            throw bad_variant_cast("IUnknown", "FB::variant");
        try {
            variant result = fromDispatch(disp, host);
            disp->Release();
            return result;
        } catch (...) {
            disp->Release();
            throw;
        }
    }
    default: {
        // Dates, currency, decimals: their text, as the page would show it.
        VARIANT text;
        VariantInit(&text);
        if (FAILED(VariantChangeType(&text, const_cast<VARIANT*>(&value), 0, VT_BSTR)))
            throw bad_variant_cast("VARIANT", "FB::variant");
        variant result(std::wstring(V_BSTR(&text) ? V_BSTR(&text) : L""));
        VariantClear(&text);
        return result;
    }
    }
}

namespace {

void setText(VARIANT* out, const std::wstring& text) {
    BSTR b = SysAllocStringLen(text.data(), UINT(text.size()));
    if (!b)
        throw std::bad_alloc();
    V_VT(out) = VT_BSTR;
    V_BSTR(out) = b;
}

template <class T> void setNumber(VARIANT* out, T v) {
    if constexpr (std::is_floating_point_v<T>) {
        V_VT(out) = VT_R8;
        V_R8(out) = double(v);
    } else if constexpr (std::is_signed_v<T>) {
        if (static_cast<long long>(v) >= INT_MIN && static_cast<long long>(v) <= INT_MAX) {
            V_VT(out) = VT_I4;
            V_I4(out) = LONG(v);
        } else {
            V_VT(out) = VT_R8;
            V_R8(out) = double(v);
        }
    } else {
        if (static_cast<unsigned long long>(v) <= static_cast<unsigned long long>(INT_MAX)) {
            V_VT(out) = VT_I4;
            V_I4(out) = LONG(v);
        } else {
            V_VT(out) = VT_R8;
            V_R8(out) = double(v);
        }
    }
}

} // namespace

void toComVariant(const variant& value, VARIANT* out, const ActiveXBrowserHostPtr& host) {
    VariantInit(out);
    value.visit([&](const auto& v) {
        using S = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<S, variant_detail::empty>) {
            V_VT(out) = VT_EMPTY;
        } else if constexpr (std::is_same_v<S, variant_detail::null>) {
            V_VT(out) = VT_NULL;
        } else if constexpr (std::is_same_v<S, bool>) {
            V_VT(out) = VT_BOOL;
            V_BOOL(out) = v ? VARIANT_TRUE : VARIANT_FALSE;
        } else if constexpr (std::is_same_v<S, char>) {
            // A character is a one-character text for the page.
            setText(out, toWide(std::string(1, v)));
        } else if constexpr (std::is_arithmetic_v<S>) {
            setNumber(out, v);
        } else if constexpr (std::is_same_v<S, std::string>) {
            setText(out, toWide(v));
        } else if constexpr (std::is_same_v<S, std::wstring>) {
            setText(out, v);
        } else if constexpr (std::is_same_v<S, JSObjectPtr>) {
            if (!v) {
                V_VT(out) = VT_NULL;
                return;
            }
            auto* com = dynamic_cast<ComJSObject*>(v.get());
            if (!com || !com->dispatch())
                throw bad_variant_cast("FB::JSObjectPtr", "IDispatch");
            com->dispatch()->AddRef();
            V_VT(out) = VT_DISPATCH;
            V_DISPATCH(out) = com->dispatch();
        } else if constexpr (std::is_same_v<S, JSAPIPtr> || std::is_same_v<S, JSAPIWeakPtr>) {
            JSAPIPtr api;
            if constexpr (std::is_same_v<S, JSAPIPtr>)
                api = v;
            else
                api = v.lock();
            if (!api) {
                V_VT(out) = VT_NULL;
                return;
            }
            if (auto* com = dynamic_cast<ComJSObject*>(api.get())) {
                if (!com->dispatch())
                    throw bad_variant_cast("FB::JSObjectPtr", "IDispatch");
                com->dispatch()->AddRef();
                V_VT(out) = VT_DISPATCH;
                V_DISPATCH(out) = com->dispatch();
                return;
            }
            V_VT(out) = VT_DISPATCH;
            V_DISPATCH(out) = ComJavascriptObject::create(api, host);
        } else {
            throw bad_variant_cast(value.get_type_name(), "VARIANT");
        }
    });
}

} // namespace ActiveX
} // namespace FB
