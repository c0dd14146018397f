// Script values between COM's VARIANT and FB::variant.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include "framework/activex/ActiveXBrowserHost.h"
#include "framework/variant.h"

namespace FB {
namespace ActiveX {

// VT_EMPTY undefined, VT_NULL null, the integer kinds int (VT_UI4 and
// VT_UINT unsigned int, the 64-bit kinds long long), VT_R4 and VT_R8 double,
// VT_BOOL bool, VT_BSTR wide text, VT_DISPATCH (and VT_UNKNOWN with
// IDispatch) a scripting object of the plug-in when it is one of ours,
// else a page object over the IDispatch; a null object is null. By-reference
// values are read through. Anything else is taken as its text.
// Raises bad_variant_cast for a value that has no script form.
variant fromComVariant(const VARIANT& value, const ActiveXBrowserHostPtr& host);

// The other way; *out must be empty or cleared. Integers that fit in 32
// bits become VT_I4, wider ones VT_R8; texts VT_BSTR; a scripting object of
// the plug-in an IDispatchEx over it; a page object its own IDispatch.
// Raises bad_variant_cast for a value that cannot be given to COM.
void toComVariant(const variant& value, VARIANT* out, const ActiveXBrowserHostPtr& host);

std::wstring toWide(const std::string& utf8);
std::string toUtf8(const wchar_t* wide, size_t length);
std::string toUtf8(BSTR text);

} // namespace ActiveX
} // namespace FB
