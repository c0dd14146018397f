// Texts, decimal byte lists and UTF conversions. The installed-program
// look-up lives in InstalledVersion.cpp.
#include "util/CorvaneIOUtilities.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <utf8.h>

static_assert(sizeof(wchar_t) == 2, "std::wstring holds UTF-16 on this target");

// --- Texts -----------------------------------------------------------------

std::vector<std::string> split(const std::string& s, char delim, int maxParts) {
    std::vector<std::string> elems;
    splitInto(s, delim, elems, maxParts);
    return elems;
}

std::vector<std::string>& splitInto(const std::string& s, char delim, std::vector<std::string>& elems,
                                    int maxParts) {
    if (maxParts == 0)
        maxParts = -1;
    // The field read when the list holds this many parts is the last one.
    // Negative for "no limit", so the list never gets there; worked out in
    // long long so that INT_MIN does not wrap.
    const long long lastIndex = static_cast<long long>(maxParts) - 1;

    std::stringstream ss(s);
    std::string item;
    // getline fails only when it starts at the end: a delimiter that ends
    // the text therefore starts no part, while two of them leave an empty one.
    while (std::getline(ss, item, delim)) {
        if (static_cast<long long>(elems.size()) == lastIndex) {
            const std::string rest{std::istreambuf_iterator<char>(ss), std::istreambuf_iterator<char>()};
            if (!rest.empty()) {
                item += delim;
                item += rest;
            }
            elems.push_back(std::move(item));
            break;
        }
        elems.push_back(std::move(item));
    }
    return elems;
}

// --- Decimal byte lists ----------------------------------------------------

namespace {

// Each byte's decimal digits followed by a comma, padded with commas to four
// characters, so that one fixed-size copy writes a whole entry.
struct DecimalTable {
    char text[256][4];
    unsigned char length[256]; // digits only
};

constexpr DecimalTable makeDecimalTable() {
    DecimalTable t{};
    for (int v = 0; v < 256; ++v) {
        char digits[3] = {};
        int n = 0;
        if (v >= 100)
            digits[n++] = static_cast<char>('0' + v / 100);
        if (v >= 10)
            digits[n++] = static_cast<char>('0' + v / 10 % 10);
        digits[n++] = static_cast<char>('0' + v % 10);
        for (int i = 0; i < 4; ++i)
            t.text[v][i] = i < n ? digits[i] : ',';
        t.length[v] = static_cast<unsigned char>(n);
    }
    return t;
}

constexpr DecimalTable kDecimals = makeDecimalTable();

inline bool isDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// White space as the C locale's isspace() knows it.
inline bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

} // namespace

std::string bytesToDecimalList(const unsigned char* bytes, int count) {
    std::string out;
    if (count <= 0)
        return out;
    // At most "255," per byte; in a 32-bit process that product can pass
    // what a size_t holds.
    if (static_cast<size_t>(count) > out.max_size() / 4)
        throw std::length_error("bytesToDecimalList: list too long");
    out.resize(static_cast<size_t>(count) * 4);
    char* p = &out[0];
    for (int i = 0; i < count; ++i) {
        const unsigned char b = bytes[i];
        std::memcpy(p, kDecimals.text[b], 4);
        p += kDecimals.length[b] + 1;
    }
    // Drop the comma after the last number.
    out.resize(static_cast<size_t>(p - out.data()) - 1);
    return out;
}

int decimalListToBytes(const std::string& list, unsigned char*& bytes) {
    const char* p = list.data();
    const char* const end = p + list.size();

    // The parts that split(list, ',') would give: one more than there are
    // commas, but a comma that ends the text starts no part.
    size_t parts = 0;
    if (p != end) {
        parts = static_cast<size_t>(std::count(p, end, ',')) + 1;
        if (end[-1] == ',')
            --parts;
    }
    if (parts > static_cast<size_t>(INT_MAX))
        throw std::length_error("decimalListToBytes: too many numbers");

    // Read in place, one part after another, rather than through split() and
    // a string per part: this runs over lists of megabytes. Each part is read
    // as std::stoi reads it.
    std::unique_ptr<unsigned char[]> out(new unsigned char[parts]);
    for (size_t i = 0; i < parts; ++i) {
        while (p != end && isSpace(*p))
            ++p;
        bool negative = false;
        if (p != end && (*p == '+' || *p == '-')) {
            negative = *p == '-';
            ++p;
        }
        if (p == end || !isDigit(*p))
            throw std::invalid_argument("decimalListToBytes: not a number");

        // The magnitude, up to 2147483648 (INT_MIN's).
        uint32_t magnitude = 0;
        do {
            if (magnitude > 214748364u)
                throw std::out_of_range("decimalListToBytes: number out of range");
            magnitude = magnitude * 10 + static_cast<uint32_t>(*p - '0');
            if (magnitude > 2147483648u)
                throw std::out_of_range("decimalListToBytes: number out of range");
            ++p;
        } while (p != end && isDigit(*p));
        if (!negative && magnitude > 2147483647u)
            throw std::out_of_range("decimalListToBytes: number out of range");

        // The low 8 bits of the two's complement value.
        out[i] = static_cast<unsigned char>(negative ? 0u - magnitude : magnitude);

        // Whatever follows the digits up to the next comma is ignored. (Most
        // often the comma comes at once; a loop beats memchr's call here.)
        while (p != end && *p != ',')
            ++p;
        if (p != end)
            ++p;
    }

    bytes = out.release();
    return static_cast<int>(parts);
}

// --- UTF-8 and UTF-16 ------------------------------------------------------

void utf8ToWide(const std::vector<unsigned char>& bytes, std::wstring& out, unsigned int offset) {
    if (offset >= bytes.size())
        return;
    const unsigned char* first = bytes.data() + offset;
    const unsigned char* last = bytes.data() + bytes.size();

    // One UTF-8 byte never gives more than one UTF-16 unit, so decoding
    // straight into room made beforehand is safe, and much faster than
    // appending unit by unit.
    const size_t before = out.size();
    out.resize(before + static_cast<size_t>(last - first));
    try {
        wchar_t* written = utf8::utf8to16(first, last, &out[before]);
        out.resize(static_cast<size_t>(written - out.data()));
    } catch (...) {
        out.resize(before);
        throw;
    }
}

void wideToUtf8(const std::wstring& text, std::vector<unsigned char>& out) {
    if (text.empty())
        return;
    // At most three bytes per UTF-16 unit (a surrogate pair gives four).
    const size_t before = out.size();
    out.resize(before + text.size() * 3);
    try {
        unsigned char* written = utf8::utf16to8(text.begin(), text.end(), out.data() + before);
        out.resize(static_cast<size_t>(written - out.data()));
    } catch (...) {
        out.resize(before);
        throw;
    }
}
