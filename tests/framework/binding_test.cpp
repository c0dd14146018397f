// The binding of members to script names: dispatch by name, the argument
// count, the conversion of each argument to its parameter, the texts of the
// refusals, the results, and the properties and members that every scripting
// object has.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <typeinfo>
#include <variant>
#include <vector>

#include "framework/JSAPIAuto.h"
#include "framework/MethodConverter.h"
#include "framework/variant.h"
#include "tests/framework/variant_testing.h"
#include "tests/support/InProcessHost.h"

namespace {

static_assert(sizeof(wchar_t) == 2, "wide text is UTF-16 on this platform");

using FB::variant;
using FB::VariantList;

template <class T> std::string nameOf() { return FB::variant_detail::type_name<T>::get(); }

// ---------------------------------------------------------------------------
// A scripting object with one member of each signature that the plug-in's
// scripting object uses. Each member records what it received.

// One parameter as the member received it.
using Received = std::variant<std::string, std::wstring, unsigned, int, char, FB::JSObjectPtr,
                              std::optional<variant>>;

struct RecordedCall {
    std::string member;
    std::vector<Received> args;
};

Received narrowText(std::string s) { return s; }
Received wideText(std::wstring s) { return s; }
Received object(FB::JSObjectPtr p) { return p; }
const Received noObject = FB::JSObjectPtr();
const Received absent = std::optional<variant>();
Received present(variant v) { return std::optional<variant>(std::move(v)); }

bool sameReceived(const Received& a, const Received& b) {
    if (a.index() != b.index())
        return false;
    return std::visit(
        [&b](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            const T& y = std::get<T>(b);
            if constexpr (std::is_same_v<T, std::optional<variant>>)
                return x.has_value() == y.has_value() && (!x || test::sameValue(*x, *y));
            else
                return x == y;
        },
        a);
}

std::string describe(const Received& r) {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>)
                return "std::string \"" + x + "\"";
            else if constexpr (std::is_same_v<T, std::wstring>)
                return "std::wstring L\"" + FB::variant_detail::wide_to_utf8(x) + "\"";
            else if constexpr (std::is_same_v<T, unsigned>)
                return "unsigned " + std::to_string(x);
            else if constexpr (std::is_same_v<T, int>)
                return "int " + std::to_string(x);
            else if constexpr (std::is_same_v<T, char>)
                return "char " + std::to_string(static_cast<int>(x));
            else if constexpr (std::is_same_v<T, FB::JSObjectPtr>)
                return x ? "object " + ::testing::PrintToString(static_cast<const void*>(x.get())) : "no object";
            else
                return x ? "present " + ::testing::PrintToString(*x) : "absent";
        },
        r);
}

std::string describe(const std::vector<Received>& list) {
    std::string out = "(";
    for (size_t i = 0; i < list.size(); ++i)
        out += (i ? ", " : "") + describe(list[i]);
    return out + ")";
}

class SignatureObject : public FB::JSAPIAuto {
public:
    static constexpr int kCloseSerialResult = 17;
    static constexpr int kDownloadId = 101;
    static constexpr int kUploadFileId = 102;
    static constexpr int kUploadDataId = 103;

    SignatureObject() {
        registerMethod("openSocket", FB::make_method(this, &SignatureObject::openSocket));
        registerMethod("closeSocket", FB::make_method(this, &SignatureObject::closeSocket));
        registerMethod("writeStringSocket", FB::make_method(this, &SignatureObject::writeStringSocket));
        registerMethod("hijackSocket", FB::make_method(this, &SignatureObject::hijackSocket));
        registerMethod("openSerial", FB::make_method(this, &SignatureObject::openSerial));
        registerMethod("closeSerial", FB::make_method(this, &SignatureObject::closeSerial));
        registerMethod("readSerial", FB::make_method(this, &SignatureObject::readSerial));
        registerMethod("writeSerial", FB::make_method(this, &SignatureObject::writeSerial));
        registerMethod("getSerialPorts", FB::make_method(this, &SignatureObject::getSerialPorts));
        registerMethod("abortAllTransfers", FB::make_method(this, &SignatureObject::abortAllTransfers));
        registerMethod("download", FB::make_method(this, &SignatureObject::download));
        registerMethod("uploadFileId", FB::make_method(this, &SignatureObject::uploadFileId));
        registerMethod("uploadData", FB::make_method(this, &SignatureObject::uploadData));
        registerMethod("getConfig", FB::make_method(this, &SignatureObject::getConfig));
        registerMethod("configCan", FB::make_method(this, &SignatureObject::configCan));
        registerMethod("setDebugLevel", FB::make_method(this, &SignatureObject::setDebugLevel));
        registerMethod("getDriverVersion", FB::make_method(this, &SignatureObject::getDriverVersion));
        registerProperty("version", FB::make_property(this, &SignatureObject::getVersion));
    }

    const std::vector<RecordedCall>& calls() const { return m_calls; }

    void openSocket(const std::string& host, unsigned port, const FB::JSObjectPtr& callback, int timeout,
                    char startDelimiter, char endDelimiter) {
        record("openSocket", {host, port, callback, timeout, startDelimiter, endDelimiter});
    }
    void closeSocket(unsigned socket) { record("closeSocket", {socket}); }
    void writeStringSocket(unsigned socket, std::string data) { record("writeStringSocket", {socket, data}); }
    void hijackSocket(unsigned socket, FB::JSObjectPtr handler) { record("hijackSocket", {socket, handler}); }
    std::string openSerial(const std::string& port) {
        record("openSerial", {port});
        return "serial:" + port;
    }
    int closeSerial() {
        record("closeSerial", {});
        return kCloseSerialResult;
    }
    void readSerial(unsigned port, const FB::JSObjectPtr& callback, int length) {
        record("readSerial", {port, callback, length});
    }
    void writeSerial(std::string port, FB::JSObjectPtr callback, int timeout) {
        record("writeSerial", {port, callback, timeout});
    }
    std::wstring getSerialPorts() {
        record("getSerialPorts", {});
        return L"COM1,COM4";
    }
    void abortAllTransfers() { record("abortAllTransfers", {}); }
    int download(const std::wstring& url, const FB::JSObjectPtr& progress, FB::JSObjectPtr done, int timeout) {
        record("download", {url, progress, done, timeout});
        return kDownloadId;
    }
    int uploadFileId(std::wstring url, int fileId, const FB::JSObjectPtr& callback) {
        record("uploadFileId", {url, fileId, callback});
        return kUploadFileId;
    }
    int uploadData(const std::wstring& url, std::wstring data, FB::JSObjectPtr callback) {
        record("uploadData", {url, data, callback});
        return kUploadDataId;
    }
    std::string getConfig() const {
        record("getConfig", {});
        return "mode=test";
    }
    bool configCan(const std::optional<variant>& feature) {
        record("configCan", {feature});
        return feature.has_value();
    }
    void setDebugLevel(int level) { record("setDebugLevel", {level}); }
    // The driver's number, when given, is converted here rather than by the
    // binding, so a value that is no number fails inside the member.
    std::wstring getDriverVersion(std::optional<variant> driver) {
        record("getDriverVersion", {driver});
        if (!driver)
            return L"3.2.0";
        return L"3.2." + std::to_wstring(driver->convert_cast<int>());
    }
    std::string getVersion() const { return "1.0.1908.4"; }

private:
    void record(std::string member, std::vector<Received> args) const {
        m_calls.push_back(RecordedCall{std::move(member), std::move(args)});
    }

    mutable std::vector<RecordedCall> m_calls;
};

const std::vector<std::string> kSignatureMembers = {
    "openSocket", "closeSocket", "writeStringSocket", "hijackSocket", "openSerial", "closeSerial",
    "readSerial", "writeSerial", "getSerialPorts", "abortAllTransfers", "download", "uploadFileId",
    "uploadData", "getConfig", "configCan", "setDebugLevel", "getDriverVersion",
};

// The objects that the tables refer to: one page of the in-process host and
// one scripting object of the plug-in. Made on first use, which is on the
// test thread (the tables are built when the tests are registered).
struct Objects {
    std::shared_ptr<test::InProcessHost> host = test::InProcessHost::create();
    std::shared_ptr<test::RecordingCallback> callback = host->makeCallback();
    std::shared_ptr<test::PageObject> pageObject = host->makeObject();
    std::shared_ptr<SignatureObject> pluginObject = std::make_shared<SignatureObject>();
};
Objects& objects() {
    static Objects o;
    return o;
}
variant callback() { return variant(objects().callback); }
variant pageObject() { return variant(objects().pageObject); }
variant pluginObject() { return variant(objects().pluginObject); }
FB::JSObjectPtr callbackPtr() { return objects().callback; }
FB::JSObjectPtr pageObjectPtr() { return objects().pageObject; }

// A weak reference to a scripting object of the plug-in that is gone.
variant expiredPluginObject() {
    std::weak_ptr<SignatureObject> weak;
    {
        auto gone = std::make_shared<SignatureObject>();
        weak = gone;
    }
    return variant(weak);
}

const std::string kGreetingUtf8 = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"; // "Grüße €"
const std::wstring kGreetingWide = L"Gr\u00FC\u00DFe \u20AC";
const std::string kEmojiUtf8 = "\xF0\x9F\x98\x80"; // U+1F600, outside the BMP
const std::wstring kEmojiWide = {wchar_t(0xD83D), wchar_t(0xDE00)};

// The texts of the refusals.
std::string tooMany(size_t expected) { return "Too many arguments, expected " + std::to_string(expected) + "."; }
std::string notOptional(size_t position) { return "Error: Argument " + std::to_string(position) + "is not optional."; }
std::string badConversion(const variant& from, const std::string& to, size_t position) {
    return std::string("Invalid argument conversion from ") + from.get_type_name() + " to " + to + " at index " +
           std::to_string(position);
}
std::string couldNotConvert(const variant& from, const std::string& to) {
    return std::string("Could not convert from ") + from.get_type_name() + " to " + to;
}

// Whether the call raised exactly E with exactly that text.
template <class E> ::testing::AssertionResult raises(const std::function<void()>& call, const std::string& text) {
    try {
        call();
    } catch (const E& e) {
        if (text == e.what())
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "raised \"" << e.what() << "\", expected \"" << text << '"';
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "raised " << typeid(e).name() << " \"" << e.what()
                                             << "\", expected " << typeid(E).name() << " \"" << text << '"';
    }
    return ::testing::AssertionFailure() << "raised nothing, expected \"" << text << '"';
}

// Invokes and gives the result, or fails the test with what was raised.
::testing::AssertionResult invokes(FB::JSAPI& obj, const std::string& member, const VariantList& args,
                                   variant* result = nullptr) {
    try {
        variant r = obj.Invoke(member, args);
        if (result)
            *result = r;
        return ::testing::AssertionSuccess();
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << member << " raised " << typeid(e).name() << " \"" << e.what() << '"';
    }
}

// The object still serves a plain call, and that call is recorded last.
void expectServesNextCall(SignatureObject& obj) {
    const size_t before = obj.calls().size();
    variant result;
    ASSERT_TRUE(invokes(obj, "closeSocket", {5}, &result));
    EXPECT_TRUE(result.empty());
    ASSERT_EQ(obj.calls().size(), before + 1);
    EXPECT_EQ(obj.calls().back().member, "closeSocket");
    ASSERT_EQ(obj.calls().back().args.size(), 1u);
    EXPECT_TRUE(sameReceived(obj.calls().back().args[0], 5u));
}

template <class Row> std::string rowName(const ::testing::TestParamInfo<Row>& info) { return info.param.label; }

// ---------------------------------------------------------------------------
// Calls that run: what each member received and what the call gave back.

struct GoodCall {
    const char* label;
    std::string member;
    VariantList args;
    std::vector<Received> received;
    variant result;
};

void PrintTo(const GoodCall& c, std::ostream* os) { *os << c.label; }

class Signature : public ::testing::TestWithParam<GoodCall> {};

TEST_P(Signature, MemberReceivesTheConvertedValuesAndItsResultIsReturned) {
    const GoodCall& c = GetParam();
    SignatureObject obj;
    variant result;
    ASSERT_TRUE(invokes(obj, c.member, c.args, &result));
    ASSERT_EQ(obj.calls().size(), 1u);
    const RecordedCall& call = obj.calls()[0];
    EXPECT_EQ(call.member, c.member);
    ASSERT_EQ(call.args.size(), c.received.size()) << describe(call.args);
    for (size_t i = 0; i < c.received.size(); ++i)
        EXPECT_TRUE(sameReceived(call.args[i], c.received[i]))
            << "parameter " << i + 1 << " received " << describe(call.args[i]) << ", expected "
            << describe(c.received[i]);
    EXPECT_SAME_VALUE(result, c.result);
}

std::vector<GoodCall> goodCalls() {
    const variant undefined;
    const variant null = variant::null();
    return {
        {"OpenSocketNumbers", "openSocket", {"127.0.0.1", 80, callback(), 5000, 2, 3},
         {narrowText("127.0.0.1"), 80u, object(callbackPtr()), 5000, char(2), char(3)}, undefined},
        {"OpenSocketTexts", "openSocket", {"host", "8080", null, "250", "A", "B"},
         {narrowText("host"), 8080u, noObject, 250, char(65), char(66)}, undefined},
        {"OpenSocketFloatingAndWide", "openSocket", {L"h\u00F6st", 80.9, undefined, -2.7, 127.9, -128.9},
         {narrowText("h\xC3\xB6st"), 80u, noObject, -2, char(127), char(-128)}, undefined},
        {"CloseSocket", "closeSocket", {7u}, {7u}, undefined},
        {"CloseSocketMinusOneAsText", "closeSocket", {"-1"}, {4294967295u}, undefined},
        {"WriteStringSocket", "writeStringSocket", {3, "AT\r\n"}, {3u, narrowText("AT\r\n")}, undefined},
        {"WriteStringSocketWideText", "writeStringSocket", {3, kGreetingWide}, {3u, narrowText(kGreetingUtf8)},
         undefined},
        {"HijackSocket", "hijackSocket", {9, callback()}, {9u, object(callbackPtr())}, undefined},
        {"HijackSocketNull", "hijackSocket", {9, null}, {9u, noObject}, undefined},
        {"OpenSerial", "openSerial", {"COM3"}, {narrowText("COM3")}, std::string("serial:COM3")},
        {"OpenSerialNumber", "openSerial", {3}, {narrowText("3")}, std::string("serial:3")},
        {"CloseSerial", "closeSerial", {}, {}, SignatureObject::kCloseSerialResult},
        {"CloseSerialIgnoresThreeArguments", "closeSerial", {1, "two", null}, {}, SignatureObject::kCloseSerialResult},
        {"ReadSerial", "readSerial", {2, callback(), 100}, {2u, object(callbackPtr()), 100}, undefined},
        {"WriteSerial", "writeSerial", {"COM4", pageObject(), -1}, {narrowText("COM4"), object(pageObjectPtr()), -1},
         undefined},
        {"GetSerialPorts", "getSerialPorts", {}, {}, std::wstring(L"COM1,COM4")},
        {"GetSerialPortsIgnoresArguments", "getSerialPorts", {undefined, 5}, {}, std::wstring(L"COM1,COM4")},
        {"AbortAllTransfers", "abortAllTransfers", {}, {}, undefined},
        {"AbortAllTransfersIgnoresArguments", "abortAllTransfers", {callback()}, {}, undefined},
        {"Download", "download", {L"http://example.test/a.bin", callback(), null, 3000},
         {wideText(L"http://example.test/a.bin"), object(callbackPtr()), noObject, 3000},
         SignatureObject::kDownloadId},
        {"DownloadNarrowUrl", "download", {kGreetingUtf8, undefined, pageObject(), "15"},
         {wideText(kGreetingWide), noObject, object(pageObjectPtr()), 15}, SignatureObject::kDownloadId},
        {"UploadFileId", "uploadFileId", {L"http://example.test/up", 12, callback()},
         {wideText(L"http://example.test/up"), 12, object(callbackPtr())}, SignatureObject::kUploadFileId},
        {"UploadFileIdConverted", "uploadFileId", {5, "12", undefined}, {wideText(L"5"), 12, noObject},
         SignatureObject::kUploadFileId},
        {"UploadData", "uploadData", {L"http://example.test/up", kEmojiUtf8, callback()},
         {wideText(L"http://example.test/up"), wideText(kEmojiWide), object(callbackPtr())},
         SignatureObject::kUploadDataId},
        {"GetConfig", "getConfig", {}, {}, std::string("mode=test")},
        {"ConfigCanWithoutArgument", "configCan", {}, {absent}, false},
        {"ConfigCanNull", "configCan", {null}, {absent}, false},
        {"ConfigCanText", "configCan", {"usb"}, {present("usb")}, true},
        {"SetDebugLevel", "setDebugLevel", {3}, {3}, undefined},
        {"SetDebugLevelText", "setDebugLevel", {"-2"}, {-2}, undefined},
        {"GetDriverVersionWithoutArgument", "getDriverVersion", {}, {absent}, std::wstring(L"3.2.0")},
        {"GetDriverVersionOfDriver", "getDriverVersion", {4}, {present(4)}, std::wstring(L"3.2.4")},
        {"GetDriverVersionOfDriverAsText", "getDriverVersion", {"7"}, {present("7")}, std::wstring(L"3.2.7")},
    };
}

INSTANTIATE_TEST_SUITE_P(Calls, Signature, ::testing::ValuesIn(goodCalls()), rowName<GoodCall>);

TEST(SignatureTable, CoversEveryMember) {
    for (const std::string& member : kSignatureMembers) {
        bool found = false;
        for (const GoodCall& c : goodCalls())
            found = found || c.member == member;
        EXPECT_TRUE(found) << member;
    }
}

// Each kind of result reaches the script as its own kind of value.
TEST(Result, EachKindOfResultHasItsScriptType) {
    SignatureObject obj;
    variant r;
    ASSERT_TRUE(invokes(obj, "abortAllTransfers", {}, &r));
    EXPECT_TRUE(r.empty()) << ::testing::PrintToString(r);
    ASSERT_TRUE(invokes(obj, "closeSocket", {1}, &r));
    EXPECT_TRUE(r.empty()) << ::testing::PrintToString(r);
    ASSERT_TRUE(invokes(obj, "closeSerial", {}, &r));
    EXPECT_TRUE(r.is_of_type<int>()) << ::testing::PrintToString(r);
    ASSERT_TRUE(invokes(obj, "download", {L"u", variant(), variant(), 1}, &r));
    EXPECT_TRUE(r.is_of_type<int>()) << ::testing::PrintToString(r);
    ASSERT_TRUE(invokes(obj, "configCan", {1}, &r));
    EXPECT_TRUE(r.is_of_type<bool>()) << ::testing::PrintToString(r);
    ASSERT_TRUE(invokes(obj, "getConfig", {}, &r));
    EXPECT_TRUE(r.is_of_type<std::string>()) << ::testing::PrintToString(r);
    ASSERT_TRUE(invokes(obj, "openSerial", {"COM1"}, &r));
    EXPECT_TRUE(r.is_of_type<std::string>()) << ::testing::PrintToString(r);
    ASSERT_TRUE(invokes(obj, "getSerialPorts", {}, &r));
    EXPECT_TRUE(r.is_of_type<std::wstring>()) << ::testing::PrintToString(r);
    ASSERT_TRUE(invokes(obj, "getDriverVersion", {}, &r));
    EXPECT_TRUE(r.is_of_type<std::wstring>()) << ::testing::PrintToString(r);
}

// ---------------------------------------------------------------------------
// Dispatch by name.

TEST(Dispatch, EveryMemberAnswersToItsName) {
    SignatureObject obj;
    const std::vector<std::string> names = obj.getMemberNames();
    for (const std::string& member : kSignatureMembers) {
        EXPECT_TRUE(obj.HasMethod(member)) << member;
        EXPECT_NE(std::find(names.begin(), names.end(), member), names.end()) << member;
    }
    EXPECT_TRUE(obj.HasProperty("version"));
    EXPECT_FALSE(obj.HasMethod("version"));
}

TEST(Dispatch, NamesAreExactAndCaseSensitive) {
    const std::vector<std::string> unknown = {
        "OpenSocket", "opensocket", "OPENSOCKET", "openSocket ", " openSocket", "openSocke",
        "openSockets", "open_socket", "closeserial", "version", "ToString", "",
    };
    for (const std::string& name : unknown) {
        SCOPED_TRACE("member \"" + name + "\"");
        SignatureObject obj;
        const std::string text = "The specified member does not exist: " + name;
        EXPECT_TRUE(raises<FB::invalid_member>([&] { obj.Invoke(name, {1}); }, text));
        EXPECT_TRUE(raises<FB::invalid_member>([&] { obj.Invoke(name, {}); }, text));
        EXPECT_TRUE(obj.calls().empty());
        expectServesNextCall(obj);
    }
}

TEST(Dispatch, UnknownPropertyIsAnUnknownMember) {
    SignatureObject obj;
    EXPECT_TRUE(raises<FB::invalid_member>([&] { obj.GetProperty("Version"); },
                                           "The specified member does not exist: Version"));
    EXPECT_TRUE(raises<FB::invalid_member>([&] { obj.SetProperty("closeSocket", 1); },
                                           "The specified member does not exist: closeSocket"));
}

TEST(Dispatch, AnInvalidatedObjectRefusesEveryCall) {
    SignatureObject obj;
    obj.invalidate();
    const std::string text = "This object is no longer valid";
    const std::vector<std::pair<std::string, std::function<void()>>> calls = {
        {"closeSocket", [&] { obj.Invoke("closeSocket", {1}); }},
        {"closeSerial", [&] { obj.Invoke("closeSerial", {}); }},
        {"openSocket short", [&] { obj.Invoke("openSocket", {}); }},
        {"closeSocket too many", [&] { obj.Invoke("closeSocket", {1, 2}); }},
        {"unknown member", [&] { obj.Invoke("noSuchMember", {}); }},
        {"toString", [&] { obj.Invoke("toString", {}); }},
        {"getLastException", [&] { obj.Invoke("getLastException", {}); }},
        {"get version", [&] { obj.GetProperty("version"); }},
        {"set version", [&] { obj.SetProperty("version", "2"); }},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.first);
        EXPECT_TRUE(raises<FB::object_invalidated>(call.second, text));
    }
    EXPECT_TRUE(obj.calls().empty());
    EXPECT_EQ(obj.getLastException(), text);
}

// ---------------------------------------------------------------------------
// Refused calls: the text, the member not reached, and the object serving
// the next call.

struct Refusal {
    const char* label;
    std::string member;
    VariantList args;
    std::string text;
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.label; }

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, RaisesInvalidArgumentsWithoutReachingTheMember) {
    const Refusal& c = GetParam();
    SignatureObject obj;
    EXPECT_TRUE(raises<FB::invalid_arguments>([&] { obj.Invoke(c.member, c.args); }, c.text));
    EXPECT_TRUE(obj.calls().empty()) << obj.calls().front().member << " was called";
    EXPECT_EQ(obj.getLastException(), c.text);
    expectServesNextCall(obj);
}

VariantList openSocketArgs() { return {"host", 80, callback(), 1000, 2, 3}; }
VariantList openSocketWith(size_t position, const variant& value) {
    VariantList args = openSocketArgs();
    args.at(position - 1) = value;
    return args;
}

std::vector<Refusal> refusals() {
    const variant undefined;
    const variant null = variant::null();
    const std::string toUnsigned = nameOf<unsigned>(), toInt = nameOf<int>(), toChar = nameOf<char>(),
                      toString = nameOf<std::string>(), toWide = nameOf<std::wstring>(),
                      toObject = nameOf<FB::JSObjectPtr>();
    VariantList sevenForOpenSocket = openSocketArgs();
    sevenForOpenSocket.push_back(4);
    return {
        // More values than parameters, whatever the values.
        {"CloseSocketTwoArguments", "closeSocket", {1, 2}, tooMany(1)},
        {"CloseSocketTwoUnconvertibleArguments", "closeSocket", {null, null}, tooMany(1)},
        {"ConfigCanTwoArguments", "configCan", {1, 2}, tooMany(1)},
        {"GetDriverVersionTwoArguments", "getDriverVersion", {null, null}, tooMany(1)},
        {"SetDebugLevelTwoArguments", "setDebugLevel", {1, 1}, tooMany(1)},
        {"WriteStringSocketThreeArguments", "writeStringSocket", {1, "a", "b"}, tooMany(2)},
        {"ReadSerialFourArguments", "readSerial", {1, callback(), 1, 1}, tooMany(3)},
        {"UploadDataFourArguments", "uploadData", {L"u", L"d", callback(), 1}, tooMany(3)},
        {"DownloadFiveArguments", "download", {L"u", callback(), callback(), 1, 1}, tooMany(4)},
        {"OpenSocketSevenArguments", "openSocket", sevenForOpenSocket, tooMany(6)},
        // Fewer: the last missing position is named, before any conversion.
        {"ReadSerialOneArgument", "readSerial", {1}, notOptional(3)},
        {"ReadSerialOneUnconvertibleArgument", "readSerial", {"x"}, notOptional(3)},
        {"OpenSocketNoArgument", "openSocket", {}, notOptional(6)},
        {"OpenSocketTwoArguments", "openSocket", {"host", 80}, notOptional(6)},
        {"OpenSocketFiveArguments", "openSocket", {"host", 80, callback(), 1000, 2}, notOptional(6)},
        {"CloseSocketNoArgument", "closeSocket", {}, notOptional(1)},
        {"WriteStringSocketOneArgument", "writeStringSocket", {1}, notOptional(2)},
        {"HijackSocketNoArgument", "hijackSocket", {}, notOptional(2)},
        {"OpenSerialNoArgument", "openSerial", {}, notOptional(1)},
        {"WriteSerialTwoArguments", "writeSerial", {"COM1", callback()}, notOptional(3)},
        {"DownloadThreeArguments", "download", {L"u", callback(), callback()}, notOptional(4)},
        {"UploadFileIdTwoArguments", "uploadFileId", {L"u", 1}, notOptional(3)},
        {"UploadDataNoArgument", "uploadData", {}, notOptional(3)},
        {"SetDebugLevelNoArgument", "setDebugLevel", {}, notOptional(1)},
        // A value that does not convert; with several, the highest position.
        {"WriteStringSocketNull", "writeStringSocket", {1, null}, badConversion(null, toString, 2)},
        {"CloseSocketLetters", "closeSocket", {"abc"}, badConversion("abc", toUnsigned, 1)},
        {"CloseSocketMinusOne", "closeSocket", {-1}, badConversion(-1, toUnsigned, 1)},
        {"OpenSocketNegativePort", "openSocket", openSocketWith(2, -1), badConversion(-1, toUnsigned, 2)},
        {"OpenSocketEveryValueBad", "openSocket", {null, -1, 5, "x", "", 300}, badConversion(300, toChar, 6)},
        {"OpenSocketHostAndStartBad", "openSocket", {null, 80, callback(), 1, "", 3}, badConversion("", toChar, 5)},
        {"OpenSocketPortAndCallbackBad", "openSocket", {"h", -5, 7, 1, 2, 3}, badConversion(7, toObject, 3)},
        {"OpenSocketStartLineFeed", "openSocket", openSocketWith(5, "\n"), badConversion("\n", toChar, 5)},
        {"OpenSocketEndLineFeed", "openSocket", openSocketWith(6, "\n"), badConversion("\n", toChar, 6)},
        {"OpenSocketStart300", "openSocket", openSocketWith(5, 300), badConversion(300, toChar, 5)},
        {"OpenSocketEnd300", "openSocket", openSocketWith(6, 300), badConversion(300, toChar, 6)},
        {"OpenSocketTimeoutText", "openSocket", openSocketWith(4, "soon"), badConversion("soon", toInt, 4)},
        {"ReadSerialEveryValueBad", "readSerial", {-1, 5, "x"}, badConversion("x", toInt, 3)},
        {"ReadSerialFirstTwoBad", "readSerial", {-1, 5, 7}, badConversion(5, toObject, 2)},
        {"HijackSocketPluginObject", "hijackSocket", {1, pluginObject()}, badConversion(pluginObject(), toObject, 2)},
        {"DownloadNullUrl", "download", {null, callback(), callback(), 1}, badConversion(null, toWide, 1)},
        {"DownloadUndefinedUrl", "download", {undefined, callback(), callback(), 1},
         badConversion(undefined, toWide, 1)},
        {"UploadDataObjectAsData", "uploadData", {L"u", callback(), callback()}, badConversion(callback(), toWide, 2)},
        {"SetDebugLevelTooLarge", "setDebugLevel", {2147483648.0}, badConversion(2147483648.0, toInt, 1)},
        {"SetDebugLevelUndefined", "setDebugLevel", {undefined}, badConversion(undefined, toInt, 1)},
        {"OpenSerialUndefined", "openSerial", {undefined}, badConversion(undefined, toString, 1)},
    };
}

INSTANTIATE_TEST_SUITE_P(Calls, Refused, ::testing::ValuesIn(refusals()), rowName<Refusal>);

// The common kinds of value are named as C++ names them.
TEST(RefusalText, NamesCommonSourceTypesLiterally) {
    const std::string toUnsigned = nameOf<unsigned>(), toObject = nameOf<FB::JSObjectPtr>();
    const std::vector<std::tuple<std::string, VariantList, std::string>> cases = {
        {"closeSocket", {-1}, "Invalid argument conversion from int to " + toUnsigned + " at index 1"},
        {"closeSocket", {-1L}, "Invalid argument conversion from long to " + toUnsigned + " at index 1"},
        {"closeSocket", {-1.0}, "Invalid argument conversion from double to " + toUnsigned + " at index 1"},
        {"hijackSocket", {1, true}, "Invalid argument conversion from bool to " + toObject + " at index 2"},
        {"getDriverVersion", {1e10}, "Could not convert from double to " + nameOf<int>()},
        {"getDriverVersion", {true, 1}, "Too many arguments, expected 1."},
    };
    for (const auto& [member, args, text] : cases) {
        SCOPED_TRACE(text);
        SignatureObject obj;
        EXPECT_TRUE(raises<FB::invalid_arguments>([&] { obj.Invoke(member, args); }, text));
    }
}

// A conversion that a member makes itself and that fails is reported as an
// argument error; the member has run.
struct InnerCast {
    const char* label;
    variant driver;
};

void PrintTo(const InnerCast& c, std::ostream* os) { *os << c.label; }

class FailedCastInMember : public ::testing::TestWithParam<InnerCast> {};

TEST_P(FailedCastInMember, BecomesInvalidArguments) {
    const InnerCast& c = GetParam();
    SignatureObject obj;
    const std::string text = couldNotConvert(c.driver, nameOf<int>());
    EXPECT_TRUE(raises<FB::invalid_arguments>([&] { obj.Invoke("getDriverVersion", {c.driver}); }, text));
    ASSERT_EQ(obj.calls().size(), 1u);
    EXPECT_TRUE(sameReceived(obj.calls()[0].args.at(0), present(c.driver)));
    EXPECT_EQ(obj.getLastException(), text);
    variant result;
    ASSERT_TRUE(invokes(obj, "getDriverVersion", {2}, &result));
    EXPECT_SAME_VALUE(result, variant(L"3.2.2"));
}

INSTANTIATE_TEST_SUITE_P(Values, FailedCastInMember,
                         ::testing::Values(InnerCast{"Letters", "abc"}, InnerCast{"EmptyText", ""},
                                           InnerCast{"WideLetters", L"x"}, InnerCast{"TooLarge", 1e10},
                                           InnerCast{"TooLargeUnsigned", 4294967295u},
                                           InnerCast{"PageObject", pageObject()},
                                           InnerCast{"PluginObject", pluginObject()}),
                         rowName<InnerCast>);

TEST(Recovery, RefusalsInterleavedWithCallsLeaveOnlyTheCallsRecorded) {
    SignatureObject obj;
    EXPECT_THROW(obj.Invoke("closeSocket", {1, 2}), FB::invalid_arguments);
    EXPECT_TRUE(invokes(obj, "closeSocket", {5}));
    EXPECT_THROW(obj.Invoke("readSerial", {1}), FB::invalid_arguments);
    EXPECT_TRUE(invokes(obj, "writeStringSocket", {3, "a"}));
    EXPECT_THROW(obj.Invoke("openSocket", openSocketWith(6, 300)), FB::invalid_arguments);
    EXPECT_THROW(obj.Invoke("getDriverVersion", {"abc"}), FB::invalid_arguments);
    EXPECT_TRUE(invokes(obj, "getDriverVersion", {2}));
    EXPECT_THROW(obj.Invoke("nope", {}), FB::invalid_member);
    variant closed;
    EXPECT_TRUE(invokes(obj, "closeSerial", {}, &closed));
    EXPECT_SAME_VALUE(closed, variant(SignatureObject::kCloseSerialResult));
    EXPECT_TRUE(invokes(obj, "openSocket", openSocketArgs()));

    std::vector<std::string> members;
    for (const RecordedCall& c : obj.calls())
        members.push_back(c.member);
    EXPECT_EQ(members, (std::vector<std::string>{"closeSocket", "writeStringSocket", "getDriverVersion",
                                                 "getDriverVersion", "closeSerial", "openSocket"}));
}

// ---------------------------------------------------------------------------
// Argument counts, member by member: a full call runs, any shorter one names
// the last position (unless that parameter is optional), any longer one
// names the count.

struct CountCase {
    std::string member;
    VariantList fullArgs;
    bool lastIsOptional;
};

void checkCounts(FB::JSAPIAuto& obj, const CountCase& c, const std::function<size_t()>& callCount) {
    const size_t arity = c.fullArgs.size();
    for (size_t count = 0; count <= arity + 2; ++count) {
        SCOPED_TRACE(c.member + " with " + std::to_string(count) + " arguments");
        VariantList args(c.fullArgs.begin(), c.fullArgs.begin() + std::min(count, arity));
        while (args.size() < count)
            args.push_back(1);
        const size_t before = callCount();
        if (arity == 0 || count == arity || (count == arity - 1 && c.lastIsOptional)) {
            EXPECT_TRUE(invokes(obj, c.member, args));
            EXPECT_EQ(callCount(), before + 1);
        } else {
            const std::string text = count > arity ? tooMany(arity) : notOptional(arity);
            EXPECT_TRUE(raises<FB::invalid_arguments>([&] { obj.Invoke(c.member, args); }, text));
            EXPECT_EQ(callCount(), before);
        }
    }
}

TEST(ArgumentCount, EveryMemberCountsItsArguments) {
    const std::vector<CountCase> cases = {
        {"openSocket", openSocketArgs(), false},
        {"closeSocket", {1}, false},
        {"writeStringSocket", {1, "data"}, false},
        {"hijackSocket", {1, callback()}, false},
        {"openSerial", {"COM1"}, false},
        {"closeSerial", {}, false},
        {"readSerial", {1, callback(), 10}, false},
        {"writeSerial", {"COM1", callback(), 10}, false},
        {"getSerialPorts", {}, false},
        {"abortAllTransfers", {}, false},
        {"download", {L"u", callback(), callback(), 10}, false},
        {"uploadFileId", {L"u", 1, callback()}, false},
        {"uploadData", {L"u", L"d", callback()}, false},
        {"getConfig", {}, false},
        {"configCan", {"usb"}, true},
        {"setDebugLevel", {1}, false},
        {"getDriverVersion", {1}, true},
    };
    ASSERT_EQ(cases.size(), kSignatureMembers.size());
    SignatureObject obj;
    for (const CountCase& c : cases)
        checkCounts(obj, c, [&] { return obj.calls().size(); });
}

// Five parameters: the one count that the plug-in's own members lack.
class FiveParameters : public FB::JSAPIAuto {
public:
    FiveParameters() { registerMethod("configure", FB::make_method(this, &FiveParameters::configure)); }
    int configure(int a, unsigned b, const std::string& c, char d, const FB::JSObjectPtr& e) {
        ++calls;
        received = {a, b, c, d, e};
        return a + static_cast<int>(b);
    }
    size_t calls = 0;
    std::vector<Received> received;
};

TEST(ArgumentCount, FiveParameters) {
    FiveParameters obj;
    checkCounts(obj, {"configure", {-4, "9", 2.5, "Q", variant::null()}, false}, [&] { return obj.calls; });
    variant result;
    ASSERT_TRUE(invokes(obj, "configure", {-4, "9", 2.5, "Q", callback()}, &result));
    EXPECT_SAME_VALUE(result, variant(5));
    ASSERT_EQ(obj.received.size(), 5u);
    const std::vector<Received> expected = {-4, 9u, narrowText("2.5"), char('Q'), object(callbackPtr())};
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(sameReceived(obj.received[i], expected[i])) << describe(obj.received[i]);
    EXPECT_TRUE(raises<FB::invalid_arguments>([&] { obj.Invoke("configure", {"x", -1, 1, 1, 1}); },
                                              badConversion(1, nameOf<FB::JSObjectPtr>(), 5)));
}

// ---------------------------------------------------------------------------
// Each kind of parameter against the values that a page may pass.

struct ArgCase {
    std::string label;
    std::string member;
    VariantList args;
    size_t position;                   // from 1
    std::optional<Received> received;  // nullopt: the value is refused
    std::string target;                // the parameter's type name, for a refusal
};

void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.label; }

ArgCase accepts(std::string label, std::string member, VariantList args, size_t position, Received received) {
    return {std::move(label), std::move(member), std::move(args), position, std::move(received), ""};
}
ArgCase refuses(std::string label, std::string member, VariantList args, size_t position, std::string target) {
    return {std::move(label), std::move(member), std::move(args), position, std::nullopt, std::move(target)};
}

class Parameter : public ::testing::TestWithParam<ArgCase> {};

TEST_P(Parameter, ReceivesTheConvertedValueOrRefusesTheCall) {
    const ArgCase& c = GetParam();
    SignatureObject obj;
    if (c.received) {
        ASSERT_TRUE(invokes(obj, c.member, c.args));
        ASSERT_EQ(obj.calls().size(), 1u);
        const RecordedCall& call = obj.calls()[0];
        EXPECT_EQ(call.member, c.member);
        ASSERT_GE(call.args.size(), c.position);
        EXPECT_TRUE(sameReceived(call.args[c.position - 1], *c.received))
            << "received " << describe(call.args[c.position - 1]) << ", expected " << describe(*c.received);
    } else {
        const std::string text = badConversion(c.args.at(c.position - 1), c.target, c.position);
        EXPECT_TRUE(raises<FB::invalid_arguments>([&] { obj.Invoke(c.member, c.args); }, text));
        EXPECT_TRUE(obj.calls().empty());
        expectServesNextCall(obj);
    }
}

std::vector<ArgCase> unsignedCases() {
    const std::string u = nameOf<unsigned>();
    const variant nan = std::numeric_limits<double>::quiet_NaN();
    return {
        accepts("Zero", "closeSocket", {0}, 1, 0u),
        accepts("Max", "closeSocket", {4294967295u}, 1, 4294967295u),
        accepts("MaxAsLongLong", "closeSocket", {4294967295LL}, 1, 4294967295u),
        refuses("AboveMax", "closeSocket", {4294967296LL}, 1, u),
        refuses("MinusOne", "closeSocket", {-1}, 1, u),
        accepts("MinusHalf", "closeSocket", {-0.5}, 1, 0u),
        refuses("MinusOneFloating", "closeSocket", {-1.0}, 1, u),
        accepts("MaxAndFraction", "closeSocket", {4294967295.9}, 1, 4294967295u),
        refuses("AboveMaxFloating", "closeSocket", {4294967296.0}, 1, u),
        refuses("NaN", "closeSocket", {nan}, 1, u),
        accepts("PortWithFraction", "openSocket", openSocketWith(2, 80.9), 2, 80u),
        accepts("True", "closeSocket", {true}, 1, 1u),
        accepts("False", "closeSocket", {false}, 1, 0u),
        accepts("TextMinusOne", "closeSocket", {"-1"}, 1, 4294967295u),
        accepts("TextLeadingBlanks", "closeSocket", {" \t42"}, 1, 42u),
        accepts("TextPlusSign", "closeSocket", {"+7"}, 1, 7u),
        accepts("TextHex", "closeSocket", {"0x10"}, 1, 0u),
        accepts("TextTrailingLetters", "closeSocket", {"12abc"}, 1, 12u),
        accepts("TextMax", "closeSocket", {"4294967295"}, 1, 4294967295u),
        refuses("TextAboveMax", "closeSocket", {"4294967296"}, 1, u),
        refuses("TextLetters", "closeSocket", {"abc"}, 1, u),
        refuses("TextEmpty", "closeSocket", {""}, 1, u),
        refuses("TextSignOnly", "closeSocket", {"-"}, 1, u),
        accepts("WideText", "closeSocket", {L"99"}, 1, 99u),
        accepts("PortAsText", "openSocket", openSocketWith(2, "8080"), 2, 8080u),
        refuses("Undefined", "closeSocket", {variant()}, 1, u),
        refuses("Null", "closeSocket", {variant::null()}, 1, u),
        refuses("Callback", "closeSocket", {callback()}, 1, u),
        refuses("PluginObject", "closeSocket", {pluginObject()}, 1, u),
        refuses("PortNull", "openSocket", openSocketWith(2, variant::null()), 2, u),
    };
}

std::vector<ArgCase> intCases() {
    const std::string i = nameOf<int>();
    return {
        accepts("Min", "setDebugLevel", {std::numeric_limits<int>::min()}, 1, std::numeric_limits<int>::min()),
        accepts("Max", "setDebugLevel", {2147483647}, 1, 2147483647),
        refuses("AboveMax", "setDebugLevel", {2147483648LL}, 1, i),
        refuses("BelowMin", "setDebugLevel", {-2147483649LL}, 1, i),
        refuses("UnsignedAboveMax", "setDebugLevel", {4294967295u}, 1, i),
        accepts("MaxAndFraction", "setDebugLevel", {2147483647.9}, 1, 2147483647),
        refuses("AboveMaxFloating", "setDebugLevel", {2147483648.0}, 1, i),
        accepts("MinAndFraction", "setDebugLevel", {-2147483648.9}, 1, std::numeric_limits<int>::min()),
        refuses("BelowMinFloating", "setDebugLevel", {-2147483649.0}, 1, i),
        accepts("NegativeFraction", "readSerial", {1, callback(), -2.7}, 3, -2),
        accepts("True", "setDebugLevel", {true}, 1, 1),
        accepts("False", "setDebugLevel", {false}, 1, 0),
        accepts("TextMin", "setDebugLevel", {"-2147483648"}, 1, std::numeric_limits<int>::min()),
        refuses("TextAboveMax", "setDebugLevel", {"2147483648"}, 1, i),
        accepts("TextWithBlanksAndLetters", "uploadFileId", {L"u", " -12xyz", callback()}, 2, -12),
        accepts("TextHex", "setDebugLevel", {"0x10"}, 1, 0),
        refuses("TextLetters", "setDebugLevel", {"x"}, 1, i),
        refuses("TextBlanks", "setDebugLevel", {"  "}, 1, i),
        accepts("WideText", "setDebugLevel", {L"-5"}, 1, -5),
        refuses("Undefined", "setDebugLevel", {variant()}, 1, i),
        refuses("Null", "setDebugLevel", {variant::null()}, 1, i),
        refuses("TimeoutPageObject", "download", {L"u", callback(), callback(), pageObject()}, 4, i),
        refuses("ExpiredPluginObject", "setDebugLevel", {expiredPluginObject()}, 1, i),
    };
}

// The delimiters of openSocket.
std::vector<ArgCase> charCases() {
    const std::string c = nameOf<char>();
    return {
        accepts("StartNumber2", "openSocket", openSocketWith(5, 2), 5, char(2)),
        accepts("EndNumber3", "openSocket", openSocketWith(6, 3), 6, char(3)),
        accepts("StartTextA", "openSocket", openSocketWith(5, "A"), 5, char(65)),
        accepts("EndTextB", "openSocket", openSocketWith(6, "B"), 6, char(66)),
        accepts("TextOfDigits", "openSocket", openSocketWith(5, "65"), 5, char(54)),
        accepts("TextAfterBlanks", "openSocket", openSocketWith(5, " \tZ"), 5, char(90)),
        accepts("WideText", "openSocket", openSocketWith(6, L"z"), 6, char(122)),
        refuses("StartLineFeed", "openSocket", openSocketWith(5, "\n"), 5, c),
        refuses("EndLineFeed", "openSocket", openSocketWith(6, "\n"), 6, c),
        refuses("StartEmptyText", "openSocket", openSocketWith(5, ""), 5, c),
        refuses("Start300", "openSocket", openSocketWith(5, 300), 5, c),
        refuses("End300", "openSocket", openSocketWith(6, 300), 6, c),
        accepts("Max", "openSocket", openSocketWith(5, 127), 5, char(127)),
        refuses("AboveMax", "openSocket", openSocketWith(5, 128), 5, c),
        accepts("Min", "openSocket", openSocketWith(5, -128), 5, char(-128)),
        refuses("BelowMin", "openSocket", openSocketWith(5, -129), 5, c),
        accepts("MaxAndFraction", "openSocket", openSocketWith(5, 127.9), 5, char(127)),
        refuses("AboveMaxFloating", "openSocket", openSocketWith(5, 128.0), 5, c),
        accepts("MinAndFraction", "openSocket", openSocketWith(6, -128.9), 6, char(-128)),
        refuses("BelowMinFloating", "openSocket", openSocketWith(6, -129.0), 6, c),
        accepts("True", "openSocket", openSocketWith(5, true), 5, char(1)),
        refuses("Null", "openSocket", openSocketWith(5, variant::null()), 5, c),
        refuses("Undefined", "openSocket", openSocketWith(6, variant()), 6, c),
        refuses("Callback", "openSocket", openSocketWith(6, callback()), 6, c),
    };
}

std::vector<ArgCase> narrowTextCases() {
    const std::string s = nameOf<std::string>();
    return {
        accepts("Text", "writeStringSocket", {1, "AT+GMR"}, 2, narrowText("AT+GMR")),
        accepts("EmptyText", "writeStringSocket", {1, ""}, 2, narrowText("")),
        accepts("NonAsciiText", "writeStringSocket", {1, kGreetingUtf8}, 2, narrowText(kGreetingUtf8)),
        accepts("WideNonAscii", "writeStringSocket", {1, kGreetingWide}, 2, narrowText(kGreetingUtf8)),
        accepts("WideOutsideBmp", "writeStringSocket", {1, kEmojiWide}, 2, narrowText(kEmojiUtf8)),
        accepts("NegativeInteger", "writeStringSocket", {1, -12}, 2, narrowText("-12")),
        accepts("UnsignedMax", "writeStringSocket", {1, 4294967295u}, 2, narrowText("4294967295")),
        accepts("FloatingTwoAndHalf", "writeStringSocket", {1, 2.5}, 2, narrowText("2.5")),
        accepts("FloatingEighty", "writeStringSocket", {1, 80.0}, 2, narrowText("80")),
        accepts("FloatingMillions", "writeStringSocket", {1, 1234567.0}, 2, narrowText("1.23457e+06")),
        accepts("True", "writeStringSocket", {1, true}, 2, narrowText("true")),
        accepts("False", "writeStringSocket", {1, false}, 2, narrowText("false")),
        accepts("PortWide", "openSerial", {L"COM\u00C4"}, 1, narrowText("COM\xC3\x84")),
        accepts("HostNumber", "openSocket", openSocketWith(1, 10), 1, narrowText("10")),
        refuses("Null", "writeStringSocket", {1, variant::null()}, 2, s),
        refuses("Undefined", "writeStringSocket", {1, variant()}, 2, s),
        refuses("Callback", "writeStringSocket", {1, callback()}, 2, s),
        refuses("PluginObject", "writeStringSocket", {1, pluginObject()}, 2, s),
        refuses("PortNull", "writeSerial", {variant::null(), callback(), 1}, 1, s),
    };
}

std::vector<ArgCase> wideTextCases() {
    const std::string w = nameOf<std::wstring>();
    return {
        accepts("WideText", "download", {L"file:///c:/a.bin", callback(), callback(), 1}, 1,
                wideText(L"file:///c:/a.bin")),
        accepts("WideNonAscii", "download", {kGreetingWide, callback(), callback(), 1}, 1, wideText(kGreetingWide)),
        accepts("WideOutsideBmp", "download", {kEmojiWide, callback(), callback(), 1}, 1, wideText(kEmojiWide)),
        accepts("NarrowNonAscii", "download", {kGreetingUtf8, callback(), callback(), 1}, 1, wideText(kGreetingWide)),
        accepts("NarrowOutsideBmp", "uploadData", {L"u", kEmojiUtf8, callback()}, 2, wideText(kEmojiWide)),
        accepts("NarrowEmpty", "uploadData", {L"u", "", callback()}, 2, wideText(L"")),
        accepts("NegativeInteger", "download", {-12, callback(), callback(), 1}, 1, wideText(L"-12")),
        accepts("FloatingTwoAndHalf", "uploadData", {L"u", 2.5, callback()}, 2, wideText(L"2.5")),
        accepts("FloatingEighty", "uploadData", {L"u", 80.0, callback()}, 2, wideText(L"80")),
        accepts("FloatingMillions", "uploadData", {L"u", 1234567.0, callback()}, 2, wideText(L"1.23457e+06")),
        accepts("True", "uploadFileId", {true, 1, callback()}, 1, wideText(L"true")),
        accepts("False", "uploadFileId", {false, 1, callback()}, 1, wideText(L"false")),
        refuses("Null", "download", {variant::null(), callback(), callback(), 1}, 1, w),
        refuses("Undefined", "uploadFileId", {variant(), 1, callback()}, 1, w),
        refuses("Callback", "uploadData", {L"u", callback(), callback()}, 2, w),
        refuses("PluginObject", "uploadData", {pluginObject(), L"d", callback()}, 1, w),
    };
}

std::vector<ArgCase> objectCases() {
    const std::string o = nameOf<FB::JSObjectPtr>();
    return {
        accepts("Callback", "hijackSocket", {1, callback()}, 2, object(callbackPtr())),
        accepts("PageObject", "hijackSocket", {1, pageObject()}, 2, object(pageObjectPtr())),
        accepts("Null", "hijackSocket", {1, variant::null()}, 2, noObject),
        accepts("Undefined", "hijackSocket", {1, variant()}, 2, noObject),
        accepts("ExpiredPluginObject", "hijackSocket", {1, expiredPluginObject()}, 2, noObject),
        accepts("DownloadDoneCallback", "download", {L"u", variant::null(), callback(), 1}, 3, object(callbackPtr())),
        accepts("ReadSerialNull", "readSerial", {1, variant::null(), 1}, 2, noObject),
        accepts("OpenSocketUndefined", "openSocket", openSocketWith(3, variant()), 3, noObject),
        refuses("PluginObject", "hijackSocket", {1, pluginObject()}, 2, o),
        refuses("LivePluginObjectByWeakReference", "hijackSocket",
                {1, variant(std::weak_ptr<SignatureObject>(objects().pluginObject))}, 2, o),
        refuses("True", "hijackSocket", {1, true}, 2, o),
        refuses("False", "hijackSocket", {1, false}, 2, o),
        refuses("Integer", "hijackSocket", {1, 5}, 2, o),
        refuses("Floating", "hijackSocket", {1, 2.5}, 2, o),
        refuses("Text", "hijackSocket", {1, "callback"}, 2, o),
        refuses("WideText", "hijackSocket", {1, L"callback"}, 2, o),
        refuses("UploadPluginObject", "uploadFileId", {L"u", 1, pluginObject()}, 3, o),
    };
}

std::vector<ArgCase> optionalCases() {
    return {
        accepts("Undefined", "configCan", {variant()}, 1, absent),
        accepts("Null", "configCan", {variant::null()}, 1, absent),
        accepts("Zero", "configCan", {0}, 1, present(0)),
        accepts("False", "configCan", {false}, 1, present(false)),
        accepts("EmptyText", "configCan", {""}, 1, present("")),
        accepts("Text", "configCan", {"usb"}, 1, present("usb")),
        accepts("WideText", "configCan", {kGreetingWide}, 1, present(kGreetingWide)),
        accepts("Floating", "configCan", {2.5}, 1, present(2.5)),
        accepts("UnsignedMax", "configCan", {4294967295u}, 1, present(4294967295u)),
        accepts("Callback", "configCan", {callback()}, 1, present(callback())),
        accepts("PluginObject", "configCan", {pluginObject()}, 1, present(pluginObject())),
        accepts("DriverNull", "getDriverVersion", {variant::null()}, 1, absent),
    };
}

INSTANTIATE_TEST_SUITE_P(Unsigned, Parameter, ::testing::ValuesIn(unsignedCases()), rowName<ArgCase>);
INSTANTIATE_TEST_SUITE_P(Int, Parameter, ::testing::ValuesIn(intCases()), rowName<ArgCase>);
INSTANTIATE_TEST_SUITE_P(Char, Parameter, ::testing::ValuesIn(charCases()), rowName<ArgCase>);
INSTANTIATE_TEST_SUITE_P(NarrowText, Parameter, ::testing::ValuesIn(narrowTextCases()), rowName<ArgCase>);
INSTANTIATE_TEST_SUITE_P(WideText, Parameter, ::testing::ValuesIn(wideTextCases()), rowName<ArgCase>);
INSTANTIATE_TEST_SUITE_P(ScriptObject, Parameter, ::testing::ValuesIn(objectCases()), rowName<ArgCase>);
INSTANTIATE_TEST_SUITE_P(Optional, Parameter, ::testing::ValuesIn(optionalCases()), rowName<ArgCase>);

TEST(OptionalParameter, MissingArgumentIsAbsent) {
    SignatureObject obj;
    variant result;
    ASSERT_TRUE(invokes(obj, "configCan", {}, &result));
    EXPECT_SAME_VALUE(result, variant(false));
    ASSERT_TRUE(invokes(obj, "configCan", {variant::null()}, &result));
    EXPECT_SAME_VALUE(result, variant(false));
    ASSERT_TRUE(invokes(obj, "configCan", {0}, &result));
    EXPECT_SAME_VALUE(result, variant(true));
    ASSERT_EQ(obj.calls().size(), 3u);
    EXPECT_TRUE(sameReceived(obj.calls()[0].args.at(0), absent));
    EXPECT_TRUE(sameReceived(obj.calls()[1].args.at(0), absent));
    EXPECT_TRUE(sameReceived(obj.calls()[2].args.at(0), present(0)));
}

// ---------------------------------------------------------------------------
// The property version, and what every scripting object has.

TEST(Property, VersionReadsTheVersion) {
    SignatureObject obj;
    EXPECT_TRUE(obj.HasProperty("version"));
    EXPECT_SAME_VALUE(obj.GetProperty("version"), variant(std::string("1.0.1908.4")));
}

TEST(Property, WritingVersionIsAcceptedAndChangesNothing) {
    SignatureObject obj;
    const VariantList values = {"2.0.0.0", L"2.0", 2, 2.5, true, variant(), variant::null(), callback(),
                                pluginObject(), expiredPluginObject()};
    for (const variant& value : values) {
        SCOPED_TRACE(::testing::PrintToString(value));
        EXPECT_NO_THROW(obj.SetProperty("version", value));
        EXPECT_SAME_VALUE(obj.GetProperty("version"), variant(std::string("1.0.1908.4")));
    }
    EXPECT_TRUE(obj.calls().empty());
    EXPECT_EQ(obj.getLastException(), "");
}

TEST(BaseMembers, ToStringAndValueGiveTheDescription) {
    SignatureObject obj;
    const variant description(obj.ToString());
    EXPECT_FALSE(obj.ToString().empty());
    variant r;
    ASSERT_TRUE(invokes(obj, "toString", {}, &r));
    EXPECT_SAME_VALUE(r, description);
    ASSERT_TRUE(invokes(obj, "toString", {1, 2}, &r));
    EXPECT_SAME_VALUE(r, description);
    EXPECT_SAME_VALUE(obj.GetProperty("value"), description);
}

TEST(BaseMembers, ValidSaysTrue) {
    SignatureObject obj;
    EXPECT_SAME_VALUE(obj.GetProperty("valid"), variant(true));
    EXPECT_NO_THROW(obj.SetProperty("valid", false));
    EXPECT_SAME_VALUE(obj.GetProperty("valid"), variant(true));
}

TEST(BaseMembers, AttributesAreKeptByName) {
    SignatureObject obj;
    variant r;
    ASSERT_TRUE(invokes(obj, "getAttribute", {"baud"}, &r));
    EXPECT_TRUE(r.empty());
    ASSERT_TRUE(invokes(obj, "setAttribute", {"baud", 9600}, &r));
    EXPECT_TRUE(r.empty());
    ASSERT_TRUE(invokes(obj, "getAttribute", {"baud"}, &r));
    EXPECT_SAME_VALUE(r, variant(9600));
    ASSERT_TRUE(invokes(obj, "setAttribute", {"baud", "fast"}, &r));
    ASSERT_TRUE(invokes(obj, "getAttribute", {"baud"}, &r));
    EXPECT_SAME_VALUE(r, variant("fast"));
    ASSERT_TRUE(invokes(obj, "getAttribute", {"Baud"}, &r));
    EXPECT_TRUE(r.empty());
    EXPECT_TRUE(raises<FB::invalid_arguments>([&] { obj.Invoke("setAttribute", {"baud"}); }, notOptional(2)));
}

TEST(BaseMembers, GetLastExceptionGivesTheTextOfTheLastRefusal) {
    SignatureObject obj;
    variant r;
    ASSERT_TRUE(invokes(obj, "getLastException", {}, &r));
    EXPECT_SAME_VALUE(r, variant(std::string()));

    const std::vector<std::pair<std::function<void()>, std::string>> refusals = {
        {[&] { obj.Invoke("closeSocket", {1, 2}); }, tooMany(1)},
        {[&] { obj.Invoke("readSerial", {1}); }, notOptional(3)},
        {[&] { obj.Invoke("writeStringSocket", {1, variant::null()}); },
         badConversion(variant::null(), nameOf<std::string>(), 2)},
        {[&] { obj.Invoke("getDriverVersion", {"abc"}); }, couldNotConvert("abc", nameOf<int>())},
        {[&] { obj.Invoke("noSuchMember", {}); }, "The specified member does not exist: noSuchMember"},
        {[&] { obj.GetProperty("noSuchProperty"); }, "The specified member does not exist: noSuchProperty"},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.second);
        EXPECT_ANY_THROW(refusal.first());
        ASSERT_TRUE(invokes(obj, "getLastException", {}, &r));
        EXPECT_SAME_VALUE(r, variant(refusal.second));
        // A call that runs leaves the text of the last refusal in place.
        ASSERT_TRUE(invokes(obj, "closeSocket", {1}));
        ASSERT_TRUE(invokes(obj, "getLastException", {}, &r));
        EXPECT_SAME_VALUE(r, variant(refusal.second));
    }
}

} // namespace
