// The byte-list and UTF-8 conversions over data of the size that scripts
// pass through a socket or a file transfer, each run alternately with the
// plain way of doing the same (a naive formatter and parser, the system's
// converters). Every run's output must be the expected one, made once
// beforehand without the code measured.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/bench/Bench.h"
#include "util/CorvaneIOUtilities.h"

namespace {

using bench::check;

constexpr size_t kDataBytes = 16u << 20;

// MB of input per second for one run of convert, whose output must equal
// expected.
template <class Out>
bench::Way conversion(const std::string& name, size_t inputBytes, const Out& expected, std::function<Out()> convert) {
    return {name, "MB/s", [inputBytes, &expected, convert](bench::Run&) {
                const bench::Stopwatch clock;
                const Out out = convert();
                const double seconds = clock.seconds();
                check(out == expected, "the output is not the expected one");
                return inputBytes / seconds / 1e6;
            }};
}

// What one writes first: snprintf per byte, appended with a comma.
std::string naiveDecimalList(const unsigned char* bytes, int count) {
    std::string out;
    char number[8];
    for (int i = 0; i < count; ++i) {
        if (i)
            out += ',';
        std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(bytes[i]));
        out += number;
    }
    return out;
}

// And the way back: split into strings, strtol each.
std::vector<unsigned char> naiveDecimalListToBytes(const std::string& list) {
    std::vector<unsigned char> out;
    for (const std::string& part : split(list, ',')) {
        char* end = nullptr;
        const long value = std::strtol(part.c_str(), &end, 10);
        if (end == part.c_str())
            throw std::invalid_argument("not a number");
        out.push_back(static_cast<unsigned char>(value));
    }
    return out;
}

// Text with ASCII and 2-, 3- and 4-byte sequences, about a quarter of the
// characters each, cut at a character boundary near `bytes` bytes; its
// UTF-16 form goes to wide.
std::vector<unsigned char> mixedUtf8(size_t bytes, std::wstring& wide) {
    struct Sample {
        const char* utf8;
        const wchar_t* utf16;
    };
    static const Sample samples[] = {{"a", L"a"},
                                     {"Z", L"Z"},
                                     {" ", L" "},
                                     {"\xC3\xA9", L"\x00E9"},
                                     {"\xD0\x96", L"\x0416"},
                                     {"\xE2\x82\xAC", L"\x20AC"},
                                     {"\xE6\x97\xA5", L"\x65E5"},
                                     {"\xF0\x9F\x98\x80", L"\xD83D\xDE00"},
                                     {"\xF0\x90\x8D\x88", L"\xD800\xDF48"}};
    std::mt19937 random(11);
    std::vector<unsigned char> out;
    out.reserve(bytes + 4);
    while (out.size() < bytes) {
        // A quarter ASCII; the rest evenly over the six multi-byte samples,
        // so a quarter each of 2-, 3- and 4-byte sequences.
        const unsigned pick = random() % 8;
        const Sample& sample = pick < 2 ? samples[random() % 3] : samples[3 + (pick - 2)];
        for (const char* p = sample.utf8; *p; ++p)
            out.push_back(static_cast<unsigned char>(*p));
        wide += sample.utf16;
    }
    return out;
}

BENCHMARK_GROUP("util") {
    const std::vector<unsigned char> data = bench::randomBytes(kDataBytes, 5);
    const int count = static_cast<int>(data.size());
    const std::string list = bench::decimalList(data);

    report.compare(conversion<std::string>("bytesToDecimalList, 16 MiB of bytes", data.size(), list,
                                           [&] { return bytesToDecimalList(data.data(), count); }),
                   conversion<std::string>("naive: snprintf per byte", data.size(), list,
                                           [&] { return naiveDecimalList(data.data(), count); }),
                   10);
    report.compare(conversion<std::vector<unsigned char>>("decimalListToBytes, 16 MiB of bytes", data.size(), data,
                                                          [&] {
                                                              unsigned char* raw = nullptr;
                                                              const int n = decimalListToBytes(list, raw);
                                                              std::unique_ptr<unsigned char[]> owned(raw);
                                                              return std::vector<unsigned char>(raw, raw + n);
                                                          }),
                   conversion<std::vector<unsigned char>>("naive: split, then strtol per part", data.size(), data,
                                                          [&] { return naiveDecimalListToBytes(list); }),
                   10);

    std::wstring wide;
    const std::vector<unsigned char> text = mixedUtf8(kDataBytes, wide);
    const int size = static_cast<int>(text.size());
    const char* bytes = reinterpret_cast<const char*>(text.data());
    report.compare(conversion<std::wstring>("utf8ToWide, 16 MiB of mixed UTF-8", text.size(), wide,
                                            [&] {
                                                std::wstring out;
                                                utf8ToWide(text, out, 0);
                                                return out;
                                            }),
                   conversion<std::wstring>("MultiByteToWideChar, the same text", text.size(), wide, [&] {
                       std::wstring out(MultiByteToWideChar(CP_UTF8, 0, bytes, size, nullptr, 0), L'\0');
                       MultiByteToWideChar(CP_UTF8, 0, bytes, size, &out[0], static_cast<int>(out.size()));
                       return out;
                   }));
    const int length = static_cast<int>(wide.size());
    report.compare(conversion<std::vector<unsigned char>>("wideToUtf8, the same text (MB of UTF-8 out)", text.size(),
                                                          text,
                                                          [&] {
                                                              std::vector<unsigned char> out;
                                                              wideToUtf8(wide, out);
                                                              return out;
                                                          }),
                   conversion<std::vector<unsigned char>>(
                       "WideCharToMultiByte, the same text", text.size(), text, [&] {
                           std::vector<unsigned char> out(
                               WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr));
                           WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, reinterpret_cast<char*>(out.data()),
                                               static_cast<int>(out.size()), nullptr, nullptr);
                           return out;
                       }));
}

} // namespace
