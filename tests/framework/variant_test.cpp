// Conversions of script values (FB::variant::convert_cast) to the types that
// the plug-in's members take: numbers with their ranges, texts narrow and
// wide, and objects of the page.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/JSAPIAuto.h"
#include "framework/variant.h"
#include "tests/framework/variant_testing.h"
#include "tests/support/InProcessHost.h"

namespace {

static_assert(sizeof(wchar_t) == 2, "wide text is UTF-16 on this platform");
static_assert(std::numeric_limits<char>::is_signed, "char is signed on this platform");

using FB::variant;

template <class T> std::string nameOf() { return FB::variant_detail::type_name<T>::get(); }

// The objects that the tables refer to: one page of the in-process host and
// one scripting object of the plug-in. Made on first use, which is on the
// test thread (the tables are built when the tests are registered).
struct Objects {
    std::shared_ptr<test::InProcessHost> host = test::InProcessHost::create();
    std::shared_ptr<test::RecordingCallback> callback = host->makeCallback();
    std::shared_ptr<test::PageObject> pageObject = host->makeObject();
    std::shared_ptr<FB::JSAPIAuto> pluginObject = std::make_shared<FB::JSAPIAuto>();
};
Objects& objects() {
    static Objects o;
    return o;
}

// A weak reference to a scripting object that is gone.
variant expiredPluginObject() {
    std::weak_ptr<FB::JSAPIAuto> weak;
    {
        auto gone = std::make_shared<FB::JSAPIAuto>();
        weak = gone;
    }
    return variant(weak);
}

// ---------------------------------------------------------------------------
// Numbers: unsigned, int and char from every kind of value.

using Expected = std::optional<long long>; // nullopt: the conversion fails
constexpr std::nullopt_t fails = std::nullopt;

template <class T> ::testing::AssertionResult convertsTo(const variant& value, Expected expected) {
    try {
        const T got = value.convert_cast<T>();
        if (!expected)
            return ::testing::AssertionFailure() << "gave " << static_cast<long long>(got) << ", expected a failure";
        if (static_cast<long long>(got) != *expected)
            return ::testing::AssertionFailure()
                   << "gave " << static_cast<long long>(got) << ", expected " << *expected;
        return ::testing::AssertionSuccess();
    } catch (const FB::bad_variant_cast& e) {
        if (expected)
            return ::testing::AssertionFailure() << "failed (" << e.from() << " to " << e.to() << "), expected "
                                                 << *expected;
        if (e.from() != value.get_type_name() || e.to() != nameOf<T>())
            return ::testing::AssertionFailure() << "the failure names " << e.from() << " to " << e.to()
                                                 << ", expected " << value.get_type_name() << " to " << nameOf<T>();
        return ::testing::AssertionSuccess();
    }
}

struct NumberCase {
    const char* label;
    variant value;
    Expected asUnsigned;
    Expected asInt;
    Expected asChar;
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.label << ": " << ::testing::PrintToString(c.value); }

class NumberConversion : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberConversion, GivesTheValueInRangeOrFails) {
    const NumberCase& c = GetParam();
    EXPECT_TRUE(convertsTo<unsigned>(c.value, c.asUnsigned)) << "to unsigned";
    EXPECT_TRUE(convertsTo<int>(c.value, c.asInt)) << "to int";
    EXPECT_TRUE(convertsTo<char>(c.value, c.asChar)) << "to char";
}

std::vector<NumberCase> numberCases() {
    const long long intMin = -2147483648LL;
    return {
        // Integers: accepted in range.
        {"Int0", 0, 0, 0, 0},
        {"IntMinus1", -1, fails, -1, -1},
        {"Int127", 127, 127, 127, 127},
        {"Int128", 128, 128, 128, fails},
        {"IntMinus128", -128, fails, -128, -128},
        {"IntMinus129", -129, fails, -129, fails},
        {"IntMax", 2147483647, 2147483647, 2147483647, fails},
        {"IntMin", static_cast<int>(intMin), fails, intMin, fails},
        {"UnsignedMax", 4294967295u, 4294967295LL, fails, fails},
        {"Unsigned2Pow31", 2147483648u, 2147483648LL, fails, fails},
        {"LongLong2Pow32", 4294967296LL, fails, fails, fails},
        {"LongLongBelowIntMin", -2147483649LL, fails, fails, fails},
        {"LongMin", static_cast<long>(intMin), fails, intMin, fails},
        {"UnsignedLongMax", 4294967295UL, 4294967295LL, fails, fails},
        {"SignedCharMinus1", static_cast<signed char>(-1), fails, -1, -1},
        {"UnsignedChar255", static_cast<unsigned char>(255), 255, 255, fails},
        {"ShortMinus129", static_cast<short>(-129), fails, -129, fails},
        {"UnsignedShortMax", static_cast<unsigned short>(65535), 65535, 65535, fails},
        {"LongLongMinus1", -1LL, fails, -1, -1},
        {"UnsignedLongLongMax", std::numeric_limits<unsigned long long>::max(), fails, fails, fails},
        // Floating values: strictly between lowest-1 and highest+1, then
        // truncated toward zero.
        {"DoubleMinusHalf", -0.5, 0, 0, 0},
        {"DoubleMinusAlmost1", -0.999, 0, 0, 0},
        {"DoubleMinus1", -1.0, fails, -1, -1},
        {"Double80_9", 80.9, 80, 80, 80},
        {"Double127_9", 127.9, 127, 127, 127},
        {"Double128", 128.0, 128, 128, fails},
        {"DoubleMinus128_9", -128.9, fails, -128, -128},
        {"DoubleMinus129", -129.0, fails, -129, fails},
        {"DoubleIntMaxAndFraction", 2147483647.9, 2147483647, 2147483647, fails},
        {"Double2Pow31", 2147483648.0, 2147483648LL, fails, fails},
        {"DoubleIntMinAndFraction", -2147483648.9, fails, intMin, fails},
        {"DoubleBelowIntMin", -2147483649.0, fails, fails, fails},
        {"DoubleUnsignedMaxAndFraction", 4294967295.9, 4294967295LL, fails, fails},
        {"Double2Pow32", 4294967296.0, fails, fails, fails},
        {"DoubleNaN", std::numeric_limits<double>::quiet_NaN(), fails, fails, fails},
        {"DoubleInfinity", std::numeric_limits<double>::infinity(), fails, fails, fails},
        {"DoubleMinusInfinity", -std::numeric_limits<double>::infinity(), fails, fails, fails},
        {"Float127_5", 127.5f, 127, 127, 127},
        {"FloatMinusHalf", -0.5f, 0, 0, 0},
        {"Float2Pow24", 16777216.0f, 16777216, 16777216, fails},
        {"Float2Pow32", 4294967296.0f, fails, fails, fails},
        {"FloatIntMin", -2147483648.0f, fails, intMin, fails},
        // Booleans.
        {"True", true, 1, 1, 1},
        {"False", false, 0, 0, 0},
        // Texts, read like a formatted stream extraction; a character is the
        // first byte that is not white space.
        {"TextMinus1", "-1", 4294967295LL, -1, '-'},
        {"TextHex", "0x10", 0, 0, '0'},
        {"TextSpacesThenDigitsThenLetters", "  42abc", 42, 42, '4'},
        {"TextWhiteSpaceOfEveryKind", " \t\n\v\f\r9", 9, 9, '9'},
        {"TextPlus7", "+7", 7, 7, '+'},
        {"TextLetterA", "A", fails, fails, 65},
        {"Text65", "65", 65, 65, 54},
        {"TextLineFeed", "\n", fails, fails, fails},
        {"TextEmpty", "", fails, fails, fails},
        {"TextBlanks", "   ", fails, fails, fails},
        {"TextSignAlone", "-", fails, fails, '-'},
        {"TextSignThenBlank", "- 5", fails, fails, '-'},
        {"TextUnsignedMax", "4294967295", 4294967295LL, fails, '4'},
        {"Text2Pow32", "4294967296", fails, fails, '4'},
        {"Text2Pow31", "2147483648", 2147483648LL, fails, '2'},
        {"TextIntMin", "-2147483648", 2147483648LL, intMin, '-'},
        {"TextMinusUnsignedMax", "-4294967295", 1, fails, '-'},
        {"TextMinus2Pow32", "-4294967296", fails, fails, '-'},
        {"TextLeadingZeros", "000000000000000000007", 7, 7, '0'},
        {"TextFraction", "3.9", 3, 3, '3'},
        {"WideText", L" 12", 12, 12, '1'},
        {"WideTextMinus3", L"-3", 4294967293LL, -3, '-'},
        {"WideTextNonAscii", L"\u00E9", fails, fails, static_cast<char>(0xC3)}, // UTF-8 C3 A9
        // Values that are no number at all.
        {"Undefined", variant(), fails, fails, fails},
        {"Null", variant::null(), fails, fails, fails},
        {"PageObject", variant(objects().pageObject), fails, fails, fails},
        {"Callback", variant(objects().callback), fails, fails, fails},
        {"PluginObject", variant(objects().pluginObject), fails, fails, fails},
        {"WeakPluginObject", variant(std::weak_ptr<FB::JSAPIAuto>(objects().pluginObject)), fails, fails, fails},
        {"ExpiredPluginObject", expiredPluginObject(), fails, fails, fails},
    };
}

INSTANTIATE_TEST_SUITE_P(Values, NumberConversion, ::testing::ValuesIn(numberCases()),
                         [](const ::testing::TestParamInfo<NumberCase>& info) { return info.param.label; });

// Every integer width and both floating widths against the three ranges:
// each boundary of the targets, its neighbours and the source's own limits,
// as far as the source type can hold them.
template <class S> class SourceWidth : public ::testing::Test {};
using SourceTypes = ::testing::Types<char, signed char, unsigned char, short, unsigned short, int, unsigned int,
                                     long, unsigned long, long long, unsigned long long, float, double>;
TYPED_TEST_SUITE(SourceWidth, SourceTypes);

const std::vector<long double>& probes() {
    static const std::vector<long double> values = {
        -9223372036854775808.0L, -4294967296.0L, -2147483649.0L, -2147483648.9L, -2147483648.0L,
        -2147483647.0L,          -32769.0L,      -32768.0L,      -129.0L,        -128.9L,
        -128.0L,                 -127.0L,        -1.5L,          -1.0L,          -0.999L,
        -0.5L,                   0.0L,           0.5L,           1.0L,           126.0L,
        127.0L,                  127.9L,         128.0L,         129.0L,         255.0L,
        256.0L,                  32767.0L,       32768.0L,       65535.0L,       65536.0L,
        2147483647.0L,           2147483647.9L,  2147483648.0L,  4294967295.0L,  4294967295.9L,
        4294967296.0L,           9223372036854775807.0L,         18446744073709551615.0L,
    };
    return values;
}

template <class T> Expected byRange(long double x, bool floating) {
    const long double lo = std::numeric_limits<T>::min();
    const long double hi = std::numeric_limits<T>::max();
    if (floating)
        return (x > lo - 1 && x < hi + 1) ? Expected(static_cast<long long>(std::trunc(x))) : fails;
    return (x >= lo && x <= hi) ? Expected(static_cast<long long>(x)) : fails;
}

TYPED_TEST(SourceWidth, ConvertsByTheTargetRanges) {
    using S = TypeParam;
    constexpr bool floating = std::is_floating_point_v<S>;
    int checked = 0;
    for (long double probe : probes()) {
        long double x = probe;
        if constexpr (floating) {
            x = static_cast<long double>(static_cast<S>(probe)); // the nearest value S holds
        } else {
            if (probe != std::trunc(probe) || probe < static_cast<long double>(std::numeric_limits<S>::min()) ||
                probe > static_cast<long double>(std::numeric_limits<S>::max()))
                continue;
        }
        const variant value(static_cast<S>(x));
        ASSERT_TRUE(value.is_of_type<S>()) << value.get_type_name();
        SCOPED_TRACE(::testing::PrintToString(value));
        EXPECT_TRUE(convertsTo<unsigned>(value, byRange<unsigned>(x, floating))) << "to unsigned";
        EXPECT_TRUE(convertsTo<int>(value, byRange<int>(x, floating))) << "to int";
        EXPECT_TRUE(convertsTo<char>(value, byRange<char>(x, floating))) << "to char";
        ++checked;
    }
    EXPECT_GE(checked, 5);
}

TEST(BooleanSource, GivesOneAndZeroToEveryWidth) {
    EXPECT_EQ(variant(true).convert_cast<unsigned char>(), 1);
    EXPECT_EQ(variant(true).convert_cast<unsigned long long>(), 1u);
    EXPECT_EQ(variant(true).convert_cast<short>(), 1);
    EXPECT_EQ(variant(false).convert_cast<long>(), 0);
    EXPECT_EQ(variant(true).convert_cast<double>(), 1.0);
    EXPECT_EQ(variant(false).convert_cast<float>(), 0.0f);
}

// ---------------------------------------------------------------------------
// Texts: the same text narrow (UTF-8) and wide (UTF-16).

const std::string kGreetingUtf8 = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"; // "Grüße €"
const std::wstring kGreetingWide = L"Gr\u00FC\u00DFe \u20AC";
const std::string kEmojiUtf8 = "\xF0\x9F\x98\x80"; // U+1F600, outside the BMP
const std::wstring kEmojiWide = {wchar_t(0xD83D), wchar_t(0xDE00)};

struct TextCase {
    const char* label;
    variant value;
    std::optional<std::string> narrow; // nullopt: both conversions fail
    std::optional<std::wstring> wide;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.label << ": " << ::testing::PrintToString(c.value); }

class TextConversion : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextConversion, Narrow) {
    const TextCase& c = GetParam();
    if (c.narrow) {
        EXPECT_EQ(c.value.convert_cast<std::string>(), *c.narrow);
    } else {
        try {
            const std::string got = c.value.convert_cast<std::string>();
            ADD_FAILURE() << "gave \"" << got << "\", expected a failure";
        } catch (const FB::bad_variant_cast& e) {
            EXPECT_EQ(e.from(), c.value.get_type_name());
            EXPECT_EQ(e.to(), nameOf<std::string>());
        }
    }
}

TEST_P(TextConversion, Wide) {
    const TextCase& c = GetParam();
    if (c.wide) {
        EXPECT_EQ(c.value.convert_cast<std::wstring>(), *c.wide);
    } else {
        try {
            const std::wstring got = c.value.convert_cast<std::wstring>();
            ADD_FAILURE() << "gave L\"" << FB::variant_detail::wide_to_utf8(got) << "\", expected a failure";
        } catch (const FB::bad_variant_cast& e) {
            EXPECT_EQ(e.from(), c.value.get_type_name());
            EXPECT_EQ(e.to(), nameOf<std::wstring>());
        }
    }
}

std::vector<TextCase> textCases() {
    return {
        {"NarrowAscii", "COM3", "COM3", L"COM3"},
        {"NarrowEmpty", "", "", L""},
        {"NarrowNonAscii", kGreetingUtf8, kGreetingUtf8, kGreetingWide},
        {"NarrowOutsideBmp", kEmojiUtf8, kEmojiUtf8, kEmojiWide},
        {"WideAscii", L"COM3", "COM3", L"COM3"},
        {"WideNonAscii", kGreetingWide, kGreetingUtf8, kGreetingWide},
        {"WideOutsideBmp", kEmojiWide, kEmojiUtf8, kEmojiWide},
        {"NarrowLineFeed", "\n", "\n", L"\n"},
        {"IntNegative", -12, "-12", L"-12"},
        {"IntMin", std::numeric_limits<int>::min(), "-2147483648", L"-2147483648"},
        {"UnsignedMax", 4294967295u, "4294967295", L"4294967295"},
        {"ShortNegative", static_cast<short>(-5), "-5", L"-5"},
        {"LongLongMin", std::numeric_limits<long long>::min(), "-9223372036854775808", L"-9223372036854775808"},
        {"UnsignedLongLongMax", std::numeric_limits<unsigned long long>::max(), "18446744073709551615",
         L"18446744073709551615"},
        {"DoubleTwoAndHalf", 2.5, "2.5", L"2.5"},
        {"DoubleEighty", 80.0, "80", L"80"},
        {"DoubleMillions", 1234567.0, "1.23457e+06", L"1.23457e+06"},
        {"DoubleSmall", 0.00001, "1e-05", L"1e-05"},
        {"DoubleNegative", -0.25, "-0.25", L"-0.25"},
        {"FloatTenth", 0.1f, "0.1", L"0.1"},
        {"True", true, "true", L"true"},
        {"False", false, "false", L"false"},
        {"Undefined", variant(), std::nullopt, std::nullopt},
        {"Null", variant::null(), std::nullopt, std::nullopt},
        {"PageObject", variant(objects().pageObject), std::nullopt, std::nullopt},
        {"PluginObject", variant(objects().pluginObject), std::nullopt, std::nullopt},
        {"ExpiredPluginObject", expiredPluginObject(), std::nullopt, std::nullopt},
    };
}

INSTANTIATE_TEST_SUITE_P(Values, TextConversion, ::testing::ValuesIn(textCases()),
                         [](const ::testing::TestParamInfo<TextCase>& info) { return info.param.label; });

TEST(TextRoundTrip, NonAsciiTextSurvivesIt) {
    const std::wstring mixed = kGreetingWide + L" " + kEmojiWide + L" \u65E5\u672C";
    const std::string narrow = variant(mixed).convert_cast<std::string>();
    EXPECT_EQ(variant(narrow).convert_cast<std::wstring>(), mixed);
    EXPECT_EQ(narrow, kGreetingUtf8 + " " + kEmojiUtf8 + " \xE6\x97\xA5\xE6\x9C\xAC");
}

// ---------------------------------------------------------------------------
// Script objects: objects of the page pass; the plug-in's own scripting
// objects and plain values do not.

struct ObjectCase {
    const char* label;
    variant value;
    std::optional<FB::JSObjectPtr> expected; // nullopt: fails; an empty pointer: no object
};

void PrintTo(const ObjectCase& c, std::ostream* os) { *os << c.label << ": " << ::testing::PrintToString(c.value); }

class ObjectConversion : public ::testing::TestWithParam<ObjectCase> {};

TEST_P(ObjectConversion, GivesThePageObjectOrNoneOrFails) {
    const ObjectCase& c = GetParam();
    try {
        const FB::JSObjectPtr got = c.value.convert_cast<FB::JSObjectPtr>();
        ASSERT_TRUE(c.expected.has_value()) << "gave " << got.get() << ", expected a failure";
        EXPECT_EQ(got, *c.expected);
    } catch (const FB::bad_variant_cast& e) {
        EXPECT_FALSE(c.expected.has_value()) << "failed, expected " << c.expected->get();
        EXPECT_EQ(e.from(), c.value.get_type_name());
        EXPECT_EQ(e.to(), nameOf<FB::JSObjectPtr>());
    }
}

std::vector<ObjectCase> objectCases() {
    const FB::JSObjectPtr none;
    return {
        {"Callback", variant(objects().callback), FB::JSObjectPtr(objects().callback)},
        {"PageObject", variant(objects().pageObject), FB::JSObjectPtr(objects().pageObject)},
        {"Undefined", variant(), none},
        {"Null", variant::null(), none},
        {"ExpiredPluginObject", expiredPluginObject(), none},
        {"PluginObject", variant(objects().pluginObject), std::nullopt},
        {"WeakPluginObject", variant(std::weak_ptr<FB::JSAPIAuto>(objects().pluginObject)), std::nullopt},
        {"True", true, std::nullopt},
        {"False", false, std::nullopt},
        {"Int", 5, std::nullopt},
        {"Double", 2.5, std::nullopt},
        {"Text", "callback", std::nullopt},
        {"EmptyText", "", std::nullopt},
        {"WideText", L"callback", std::nullopt},
    };
}

INSTANTIATE_TEST_SUITE_P(Values, ObjectConversion, ::testing::ValuesIn(objectCases()),
                         [](const ::testing::TestParamInfo<ObjectCase>& info) { return info.param.label; });

// ---------------------------------------------------------------------------
// Type names, as the conversion messages give them.

TEST(TypeName, OfCommonValuesIsTheCppName) {
    EXPECT_STREQ(variant(1).get_type_name(), "int");
    EXPECT_STREQ(variant(1L).get_type_name(), "long");
    EXPECT_STREQ(variant(1.0).get_type_name(), "double");
    EXPECT_STREQ(variant(true).get_type_name(), "bool");
    EXPECT_STREQ(variant(1u).get_type_name(), FB::variant_detail::type_name<unsigned>::get());
    EXPECT_STREQ(variant("x").get_type_name(), FB::variant_detail::type_name<std::string>::get());
    EXPECT_STREQ(variant(L"x").get_type_name(), FB::variant_detail::type_name<std::wstring>::get());
    EXPECT_STREQ(variant().get_type_name(), FB::variant_detail::type_name<FB::variant_detail::empty>::get());
    EXPECT_STREQ(variant::null().get_type_name(), FB::variant_detail::type_name<FB::variant_detail::null>::get());
}

TEST(TypeName, OfObjectsSaysWhichKindOfObject) {
    EXPECT_STREQ(variant(objects().callback).get_type_name(), FB::variant_detail::type_name<FB::JSObjectPtr>::get());
    EXPECT_STREQ(variant(objects().pluginObject).get_type_name(), FB::variant_detail::type_name<FB::JSAPIPtr>::get());
    EXPECT_STREQ(expiredPluginObject().get_type_name(), FB::variant_detail::type_name<FB::JSAPIWeakPtr>::get());
}

} // namespace
