// Small helpers that every I/O component shares: splitting texts, the
// decimal byte lists that scripts exchange with us ("72,105,10"), UTF-8 <->
// UTF-16 conversion, and the look-up of an installed program's version in
// the registry.
//
// All of them are free functions without shared state: each may be called
// from any thread at any time.
#pragma once

#include <string>
#include <vector>

// The registry functions take a key handle. Declared the way <windows.h>
// declares it (STRICT handles, the mingw-w64 default), so that this header
// does not drag all of <windows.h> into every user.
struct HKEY__;
typedef struct HKEY__* HKEY;

// --- Texts -----------------------------------------------------------------

// Splits s at delim into at most maxParts parts (0 or a negative value: no
// limit). The delimiter is not kept. The last allowed part takes the rest of
// the text, delimiters and all. An empty text gives no parts, and a single
// delimiter that ends the text starts no part: "a,b," gives "a" and "b",
// while "a,b,," gives "a", "b" and "".
std::vector<std::string> split(const std::string& s, char delim, int maxParts = 0);

// As split(), but appends the parts to elems and returns elems. The limit
// counts the parts already in elems as well.
std::vector<std::string>& splitInto(const std::string& s, char delim, std::vector<std::string>& elems,
                                    int maxParts = 0);

// --- Decimal byte lists ----------------------------------------------------

// count bytes as unsigned decimals joined by ",": {0, 255, 7} -> "0,255,7".
// count <= 0 gives an empty text and reads nothing. Throws
// std::length_error when the text could not be held (more than a quarter of
// what a string can hold), std::bad_alloc when its memory cannot be had.
std::string bytesToDecimalList(const unsigned char* bytes, int count);

// Reads a list written by bytesToDecimalList(), or by a script: the text is
// split at "," as split() does, and each part is read as a signed decimal
// (leading white space, an optional sign, at least one digit; whatever
// follows the digits is ignored) of which the low 8 bits are kept, so 256
// reads 0 and -1 reads 255.
//
// Returns the number of bytes and hands over a new[] array of that many in
// bytes; the caller frees it with delete[]. The array is always a real one,
// even for an empty text (count 0, a zero-size array), never nullptr.
//
// Throws std::invalid_argument if a part does not begin with a number (an
// empty part: "1,,2", ","), std::out_of_range if a number lies outside the
// range of a 32-bit int. bytes is then left as it was and nothing is
// allocated.
int decimalListToBytes(const std::string& list, unsigned char*& bytes);

// --- UTF-8 and UTF-16 ------------------------------------------------------

// Appends to out the UTF-16 form of the UTF-8 bytes from offset to the end
// (nothing if offset is not below bytes.size()). Code points above U+FFFF
// become surrogate pairs. Invalid UTF-8 throws utfcpp's exceptions
// (utf8::invalid_utf8, utf8::not_enough_room, utf8::invalid_code_point);
// out is then as it was before the call.
void utf8ToWide(const std::vector<unsigned char>& bytes, std::wstring& out, unsigned int offset);

// Appends to out the UTF-8 form of text. A lone surrogate throws
// utf8::invalid_utf16; out is then as it was before the call.
void wideToUtf8(const std::wstring& text, std::vector<unsigned char>& out);

// --- URLs ------------------------------------------------------------------

// Splits url with the system's URL cracker (InternetCrackUrlW, no decoding
// or escaping) into what a transfer connects with. service is the WinINet
// service kind: 1 (FTP) for ftp, 3 (HTTP) for http and https, -1 for every
// other scheme; scheme is the cracker's INTERNET_SCHEME number as it stands
// (1 ftp, 3 http, 4 https, 5 file, ...). path runs from the "/" after the
// host to the end, query and fragment included; port is the scheme's
// standard one when the URL names none; user and password are empty when
// the URL has none.
//
// Returns false, writing none of the outputs, when the cracker refuses the
// text, or when the host or path needs 512 wide characters or more, or the
// user name or password 64 or more. A URL of an unsupported scheme is still
// split (service -1).
bool parseUrl(const std::wstring& url, int& service, std::wstring& host, int& port, std::wstring& path,
              std::wstring& user, std::wstring& password, int& scheme);

// --- Debug traces ----------------------------------------------------------

// Debug builds send text to the debugger (OutputDebugStringA); release
// builds drop it. Never writes to a page's console, so it may be called on
// any thread, also while the main thread waits for that one.
void trace(const char* text);

// --- Installed programs ----------------------------------------------------

// The DisplayVersion of the installed program whose DisplayName is exactly
// displayName (case-sensitive, whole text), or an empty text if there is
// none. Looks in the uninstall entries of the machine's 32-bit view, then of
// its 64-bit view, then of the current user; an entry without a version
// does not count.
std::wstring installedVersion(const std::wstring& displayName);

// The version of the first sub-key of hKey that QueryValue() accepts, or an
// empty text.
std::wstring QueryKey(HKEY hKey, const std::wstring& displayName);

// hKey's "DisplayVersion" if its "DisplayName" is displayName, else an empty
// text. Each value is read as UTF-16 text whatever its registry type, up to
// its first NUL; a value of more than 16383 bytes counts as missing.
std::wstring QueryValue(HKEY hKey, const std::wstring& displayName);
