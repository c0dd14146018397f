// Splitting, decimal byte lists and UTF conversions.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <utf8.h>

#include "util/CorvaneIOUtilities.h"

namespace {

using Parts = std::vector<std::string>;
using Bytes = std::vector<unsigned char>;

std::string show(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out + "\"";
}

// --- split -----------------------------------------------------------------

struct SplitCase {
    std::string text;
    char delim;
    int maxParts;
    Parts parts;
};

TEST(Split, Table) {
    const SplitCase cases[] = {
        {"a,b,c", ',', 0, {"a", "b", "c"}},
        {"", ',', 0, {}},
        {",", ',', 0, {""}},
        {",,", ',', 0, {"", ""}},
        {"a,,b", ',', 0, {"a", "", "b"}},
        {",a", ',', 0, {"", "a"}},
        {"a,b,", ',', 0, {"a", "b"}},
        {"a,b,,", ',', 0, {"a", "b", ""}},
        {"abc", ',', 0, {"abc"}},
        {" a , b ", ',', 0, {" a ", " b "}},
        {"a,b", '/', 0, {"a,b"}},
        {"a/b/c/d", '/', 3, {"a", "b", "c/d"}},
        {"a/b/c/d", '/', 4, {"a", "b", "c", "d"}},
        {"a/b/c/d", '/', 9, {"a", "b", "c", "d"}},
        {"a/b/", '/', 2, {"a", "b"}},
        {"a/b//", '/', 2, {"a", "b//"}},
        {"a/b/c/", '/', 2, {"a", "b/c/"}},
        {"a//b", '/', 2, {"a", "/b"}},
        {"a/", '/', 2, {"a"}},
        {"a", ',', 5, {"a"}},
        {"", ',', 1, {}},
        {"a,b", ',', 1, {"a,b"}},
        {"a,", ',', 1, {"a"}},
        {",", ',', 1, {""}},
        {",,", ',', 1, {",,"}},
        {"a,b,c", ',', -4, {"a", "b", "c"}},
        {"a,b,c", ',', -1, {"a", "b", "c"}},
        {"a,b,c", ',', INT32_MIN, {"a", "b", "c"}},
        {"a,b,c,", ',', INT32_MAX, {"a", "b", "c"}},
        {std::string("a\0b,c", 5), ',', 0, {std::string("a\0b", 3), "c"}},
        {"x\ny\n", '\n', 0, {"x", "y"}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(show(c.text) + " at '" + c.delim + "' limit " + std::to_string(c.maxParts));
        EXPECT_EQ(split(c.text, c.delim, c.maxParts), c.parts);
        Parts into;
        EXPECT_EQ(&splitInto(c.text, c.delim, into, c.maxParts), &into);
        EXPECT_EQ(into, c.parts);
    }
}

TEST(Split, DefaultIsNoLimit) { EXPECT_EQ(split("1,2,3,4,5", ','), (Parts{"1", "2", "3", "4", "5"})); }

TEST(Split, IntoAppendsAndCountsExistingPartsAgainstTheLimit) {
    Parts elems{"x"};
    splitInto("a,b,c", ',', elems);
    EXPECT_EQ(elems, (Parts{"x", "a", "b", "c"}));

    // One part there already: a limit of 3 leaves room for two more.
    elems = {"x"};
    splitInto("a,b,c", ',', elems, 3);
    EXPECT_EQ(elems, (Parts{"x", "a", "b,c"}));

    // Already past the limit: the limit is never reached, so nothing is joined.
    elems = {"x", "y", "z"};
    splitInto("a,b,c", ',', elems, 2);
    EXPECT_EQ(elems, (Parts{"x", "y", "z", "a", "b", "c"}));
}

// --- bytesToDecimalList ----------------------------------------------------

TEST(BytesToDecimalList, Table) {
    const unsigned char some[] = {0, 255, 7};
    EXPECT_EQ(bytesToDecimalList(some, 3), "0,255,7");
    EXPECT_EQ(bytesToDecimalList(some, 1), "0");
    EXPECT_EQ(bytesToDecimalList(some + 1, 1), "255");

    const unsigned char decimals[] = {9, 10, 99, 100, 199, 200, 254, 1};
    EXPECT_EQ(bytesToDecimalList(decimals, 8), "9,10,99,100,199,200,254,1");

    // Nothing is read when there is nothing to write.
    EXPECT_EQ(bytesToDecimalList(nullptr, 0), "");
    EXPECT_EQ(bytesToDecimalList(nullptr, -1), "");
    EXPECT_EQ(bytesToDecimalList(nullptr, INT32_MIN), "");
}

TEST(BytesToDecimalList, ACountWhoseTextCouldNotBeHeldIsRefusedBeforeAnythingIsRead) {
    // Four characters a byte: past what a 32-bit size can count, or a
    // string can hold. Nothing may be read: the pointer is not even valid.
    for (int count : {INT_MAX, 1 << 30, (1 << 29) + 1})
        EXPECT_THROW(bytesToDecimalList(nullptr, count), std::length_error) << count;
}

TEST(BytesToDecimalList, EveryByteValueAsPrintfWritesIt) {
    Bytes all(256);
    std::string expected;
    for (int v = 0; v < 256; ++v) {
        all[v] = static_cast<unsigned char>(v);
        if (v)
            expected += ',';
        expected += std::to_string(v);
    }
    EXPECT_EQ(bytesToDecimalList(all.data(), 256), expected);
    for (int v = 0; v < 256; ++v)
        EXPECT_EQ(bytesToDecimalList(&all[v], 1), std::to_string(v));
}

// --- decimalListToBytes ----------------------------------------------------

// Reads list, checks that the array handed over is a real one, and returns
// its bytes.
Bytes readList(const std::string& list) {
    unsigned char* raw = nullptr;
    const int count = decimalListToBytes(list, raw);
    std::unique_ptr<unsigned char[]> owned(raw);
    EXPECT_NE(raw, nullptr) << "an array is handed over even for no bytes";
    EXPECT_GE(count, 0);
    return Bytes(raw, raw + count);
}

struct ListCase {
    std::string text;
    Bytes bytes;
};

TEST(DecimalListToBytes, Table) {
    const ListCase cases[] = {
        {"", {}},
        {"0", {0}},
        {"0,255,7", {0, 255, 7}},
        {"12", {12}},
        {" 12", {12}},
        {"\t\n\v\f\r 12", {12}},
        {"+12", {12}},
        {"12abc", {12}},
        {"12 ", {12}},
        {"12 34", {12}},
        {"12-3", {12}},
        {"0x1F", {0}},
        {"1.9", {1}},
        {"007", {7}},
        {"000000000000000000000000042", {42}},
        {"-0", {0}},
        {"256", {0}},
        {"300", {44}},
        {"-1", {255}},
        {"-128", {128}},
        {"-255", {1}},
        {"-256", {0}},
        {"65535", {255}},
        {"2147483647", {255}},
        {"-2147483648", {0}},
        {"-2147483647", {1}},
        {"1,2,", {1, 2}},
        {"1, 2,\t3", {1, 2, 3}},
        {"1,2 ,3x,+4", {1, 2, 3, 4}},
        {std::string("7\0,8", 4), {7, 8}},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(show(c.text));
        EXPECT_EQ(readList(c.text), c.bytes);
    }
}

enum class Failure { InvalidArgument, OutOfRange };

struct BadListCase {
    std::string text;
    Failure failure;
};

TEST(DecimalListToBytes, FailuresThrowAndHandOverNothing) {
    const BadListCase cases[] = {
        {",", Failure::InvalidArgument},
        {",,", Failure::InvalidArgument},
        {"1,,2", Failure::InvalidArgument},
        {",1", Failure::InvalidArgument},
        {"1,2,,", Failure::InvalidArgument},
        {"abc", Failure::InvalidArgument},
        {" ", Failure::InvalidArgument},
        {"1, ", Failure::InvalidArgument},
        {"-", Failure::InvalidArgument},
        {"+", Failure::InvalidArgument},
        {"+-1", Failure::InvalidArgument},
        {"--1", Failure::InvalidArgument},
        {"- 1", Failure::InvalidArgument},
        {"x12", Failure::InvalidArgument},
        {".5", Failure::InvalidArgument},
        {std::string("\0" "1", 2), Failure::InvalidArgument},
        {"2147483648", Failure::OutOfRange},
        {"-2147483649", Failure::OutOfRange},
        {"4294967296", Failure::OutOfRange},
        {"4294967297", Failure::OutOfRange},
        {"99999999999", Failure::OutOfRange},
        {"18446744073709551617", Failure::OutOfRange},
        {"1,2,99999999999abc", Failure::OutOfRange},
        // The first bad part decides.
        {"99999999999,,", Failure::OutOfRange},
        {",99999999999", Failure::InvalidArgument},
    };
    unsigned char sentinel = 0;
    for (const BadListCase& c : cases) {
        SCOPED_TRACE(show(c.text));
        unsigned char* bytes = &sentinel;
        if (c.failure == Failure::InvalidArgument)
            EXPECT_THROW(decimalListToBytes(c.text, bytes), std::invalid_argument);
        else
            EXPECT_THROW(decimalListToBytes(c.text, bytes), std::out_of_range);
        EXPECT_EQ(bytes, &sentinel);
    }
}

// What splitting at "," and reading each part with std::stoi gives: the
// one-pass reader must agree with it on every text.
enum class Outcome { Ok, InvalidArgument, OutOfRange };

Outcome readBySplitting(const std::string& list, Bytes& bytes) {
    bytes.clear();
    try {
        for (const std::string& part : split(list, ','))
            bytes.push_back(static_cast<unsigned char>(std::stoi(part)));
    } catch (const std::invalid_argument&) {
        return Outcome::InvalidArgument;
    } catch (const std::out_of_range&) {
        return Outcome::OutOfRange;
    }
    return Outcome::Ok;
}

TEST(DecimalListToBytes, AgreesWithSplittingAndStoiOnRandomTexts) {
    const char alphabet[] = "0123456789012345678901234567890123456789,,,,,,, \t\n+-ax";
    const size_t letters = sizeof alphabet - 1;
    std::mt19937 random(20240611);
    int accepted = 0, invalid = 0, outOfRange = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const size_t length = random() % 16;
        for (size_t i = 0; i < length; ++i)
            text += alphabet[random() % letters];
        if (round % 7 == 0)
            text += std::to_string(static_cast<int32_t>(random())) + "," + std::to_string(random()) + "0";

        SCOPED_TRACE(show(text));
        Bytes expected;
        const Outcome outcome = readBySplitting(text, expected);
        unsigned char sentinel = 0;
        unsigned char* bytes = &sentinel;
        switch (outcome) {
        case Outcome::Ok: {
            ++accepted;
            int count = -1;
            ASSERT_NO_THROW(count = decimalListToBytes(text, bytes));
            std::unique_ptr<unsigned char[]> owned(bytes);
            ASSERT_EQ(Bytes(bytes, bytes + count), expected);
            break;
        }
        case Outcome::InvalidArgument:
            ++invalid;
            ASSERT_THROW(decimalListToBytes(text, bytes), std::invalid_argument);
            ASSERT_EQ(bytes, &sentinel);
            break;
        case Outcome::OutOfRange:
            ++outOfRange;
            ASSERT_THROW(decimalListToBytes(text, bytes), std::out_of_range);
            ASSERT_EQ(bytes, &sentinel);
            break;
        }
    }
    // The texts must exercise every outcome.
    EXPECT_GT(accepted, 1000);
    EXPECT_GT(invalid, 1000);
    EXPECT_GT(outOfRange, 100);
}

TEST(DecimalList, LargeRoundTripOfEveryByteValue) {
    Bytes data(256 * 4096 + 17);
    std::mt19937 random(7);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = i < 256 * 4096 ? static_cast<unsigned char>(i) : static_cast<unsigned char>(random());
    std::shuffle(data.begin(), data.end(), random);

    const std::string list = bytesToDecimalList(data.data(), static_cast<int>(data.size()));
    EXPECT_EQ(split(list, ',').size(), data.size());
    EXPECT_EQ(readList(list), data);
}

// --- utf8ToWide ------------------------------------------------------------

enum class Utf8Error { None, InvalidUtf8, NotEnoughRoom, InvalidCodePoint };

struct WideCase {
    Bytes bytes;
    unsigned int offset;
    std::wstring text;
    Utf8Error error;
};

TEST(Utf8ToWide, Table) {
    const WideCase cases[] = {
        {{0xEF, 0xBB, 0xBF, 0x41}, 3, L"A", Utf8Error::None},
        {{0xEF, 0xBB, 0xBF, 0x41}, 0, L"\xFEFF" L"A", Utf8Error::None},
        {{}, 0, L"", Utf8Error::None},
        {{0x41, 0x42}, 2, L"", Utf8Error::None},
        {{0x41, 0x42}, 3, L"", Utf8Error::None},
        {{0x41, 0x42}, 0xFFFFFFFFu, L"", Utf8Error::None},
        // An offset past a bad byte never looks at it.
        {{0xFF, 0x41}, 1, L"A", Utf8Error::None},
        {{0xF0, 0x9F, 0x98, 0x80}, 0, L"\xD83D\xDE00", Utf8Error::None},
        {{0xF4, 0x8F, 0xBF, 0xBF}, 0, L"\xDBFF\xDFFF", Utf8Error::None},
        {{0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x90, 0x80, 0x80, 0x00, 0x7F},
         0,
         std::wstring(L"A\x00E9\x20AC\xD800\xDC00") + L'\0' + L"\x7F",
         Utf8Error::None},
        {{0xC3}, 0, L"", Utf8Error::NotEnoughRoom},
        {{0x41, 0xE2, 0x82}, 0, L"", Utf8Error::NotEnoughRoom},
        {{0xF0, 0x9F, 0x98}, 0, L"", Utf8Error::NotEnoughRoom},
        {{0xED, 0xA0, 0x80}, 0, L"", Utf8Error::InvalidCodePoint},
        {{0xF4, 0x90, 0x80, 0x80}, 0, L"", Utf8Error::InvalidCodePoint},
        {{0xC0, 0x80}, 0, L"", Utf8Error::InvalidUtf8},
        {{0xE0, 0x80, 0xAF}, 0, L"", Utf8Error::InvalidUtf8},
        {{0x80}, 0, L"", Utf8Error::InvalidUtf8},
        {{0xFF}, 0, L"", Utf8Error::InvalidUtf8},
        {{0xC3, 0x41}, 0, L"", Utf8Error::InvalidUtf8},
        {{0x41, 0x42, 0x43, 0xFE}, 0, L"", Utf8Error::InvalidUtf8},
    };
    for (const WideCase& c : cases) {
        SCOPED_TRACE(show(std::string(c.bytes.begin(), c.bytes.end())) + " from " + std::to_string(c.offset));
        // Appends to what is there, and leaves it alone on an error.
        std::wstring out = L"pre";
        switch (c.error) {
        case Utf8Error::None:
            EXPECT_NO_THROW(utf8ToWide(c.bytes, out, c.offset));
            EXPECT_EQ(out, L"pre" + c.text);
            break;
        case Utf8Error::InvalidUtf8:
            EXPECT_THROW(utf8ToWide(c.bytes, out, c.offset), utf8::invalid_utf8);
            EXPECT_EQ(out, L"pre");
            break;
        case Utf8Error::NotEnoughRoom:
            EXPECT_THROW(utf8ToWide(c.bytes, out, c.offset), utf8::not_enough_room);
            EXPECT_EQ(out, L"pre");
            break;
        case Utf8Error::InvalidCodePoint:
            EXPECT_THROW(utf8ToWide(c.bytes, out, c.offset), utf8::invalid_code_point);
            EXPECT_EQ(out, L"pre");
            break;
        }
    }
}

TEST(Utf8ToWide, ReadsNothingPastTheEnd) {
    // A truncated sequence at the very end of a heap block: with the end
    // checked, this throws instead of reading the byte after it.
    for (size_t lead = 1; lead <= 3; ++lead) {
        Bytes bytes{0xF0, 0x9F, 0x98, 0x80};
        bytes.resize(lead);
        bytes.shrink_to_fit();
        std::wstring out;
        EXPECT_THROW(utf8ToWide(bytes, out, 0), utf8::not_enough_room);
        EXPECT_TRUE(out.empty());
    }
}

// --- wideToUtf8 ------------------------------------------------------------

TEST(WideToUtf8, Table) {
    struct Case {
        std::wstring text;
        Bytes bytes;
    };
    const Case cases[] = {
        {L"", {}},
        {L"A\x00E9", {0x41, 0xC3, 0xA9}},
        {L"\x20AC", {0xE2, 0x82, 0xAC}},
        {L"\xFFFF", {0xEF, 0xBF, 0xBF}},
        {L"\xD83D\xDE00", {0xF0, 0x9F, 0x98, 0x80}},
        {std::wstring(L"a") + L'\0' + L"b", {0x61, 0x00, 0x62}},
    };
    for (const Case& c : cases) {
        Bytes out{0x7E};
        wideToUtf8(c.text, out);
        Bytes expected{0x7E};
        expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(out, expected);
    }
}

TEST(WideToUtf8, LoneSurrogatesThrowAndLeaveTheOutputAlone) {
    const std::wstring cases[] = {L"\xD800", L"\xDC00", L"ab\xD800", L"\xD800" L"A", L"\xDE00\xD83D", L"x\xDFFFy"};
    for (const std::wstring& text : cases) {
        Bytes out{1, 2};
        EXPECT_THROW(wideToUtf8(text, out), utf8::invalid_utf16);
        EXPECT_EQ(out, (Bytes{1, 2}));
    }
}

TEST(Utf, RoundTripOfEveryCodePoint) {
    std::wstring all;
    for (uint32_t cp = 0; cp < 0x110000; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        if (cp > 0xFFFF) {
            all += static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
            all += static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            all += static_cast<wchar_t>(cp);
        }
    }
    Bytes utf8;
    wideToUtf8(all, utf8);
    EXPECT_EQ(utf8.size(), 0x80u * 1 + 0x780u * 2 + (0x10000u - 0x800u - 0x800u) * 3 + 0x100000u * 4);
    std::wstring back;
    utf8ToWide(utf8, back, 0);
    EXPECT_TRUE(back == all);
}

} // namespace
