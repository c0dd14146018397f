// The byte-list and UTF-8 conversions over data of the size that scripts
// pass through a socket or a file transfer, each next to the plain way of
// doing the same.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/bench/Bench.h"
#include "util/CorvaneIOUtilities.h"

namespace {

constexpr size_t kDataBytes = 4u << 20;

double megabytesPerSecond(size_t bytes, double seconds) { return static_cast<double>(bytes) / seconds / 1e6; }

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
// characters each, cut at a character boundary near `bytes` bytes.
std::vector<unsigned char> mixedUtf8(size_t bytes) {
    static const char* const samples[] = {"a", "Z", " ", "\xC3\xA9", "\xD0\x96", "\xE2\x82\xAC", "\xE6\x97\xA5",
                                         "\xF0\x9F\x98\x80", "\xF0\x90\x8D\x88"};
    std::mt19937 random(11);
    std::vector<unsigned char> out;
    out.reserve(bytes + 4);
    while (out.size() < bytes) {
        // A quarter ASCII; the rest evenly over the six multi-byte samples,
        // so a quarter each of 2-, 3- and 4-byte sequences.
        const unsigned pick = random() % 8;
        const char* sample = pick < 2 ? samples[random() % 3] : samples[3 + (pick - 2)];
        for (const char* p = sample; *p; ++p)
            out.push_back(static_cast<unsigned char>(*p));
    }
    return out;
}

BENCHMARK_GROUP("util") {
    std::vector<bench::Figure> figures;

    std::vector<unsigned char> data(kDataBytes);
    std::mt19937 random(5);
    for (unsigned char& b : data)
        b = static_cast<unsigned char>(random());
    const int count = static_cast<int>(data.size());

    std::string list;
    double s = bench::bestSeconds([&] { list = bytesToDecimalList(data.data(), count); });
    figures.push_back({"bytesToDecimalList, 4 MiB of bytes", megabytesPerSecond(data.size(), s), "MB/s"});

    std::string naiveList;
    s = bench::bestSeconds([&] { naiveList = naiveDecimalList(data.data(), count); });
    figures.push_back({"  naive: snprintf per byte", megabytesPerSecond(data.size(), s), "MB/s"});
    if (naiveList != list)
        std::fprintf(stderr, "util bench: the two decimal lists differ\n");

    std::vector<unsigned char> back;
    s = bench::bestSeconds([&] {
        unsigned char* raw = nullptr;
        const int n = decimalListToBytes(list, raw);
        std::unique_ptr<unsigned char[]> owned(raw);
        back.assign(raw, raw + n);
    });
    figures.push_back({"decimalListToBytes, 4 MiB of bytes", megabytesPerSecond(data.size(), s), "MB/s"});
    figures.push_back({"  the same, as MB of list text read", megabytesPerSecond(list.size(), s), "MB/s"});
    if (back != data)
        std::fprintf(stderr, "util bench: decimalListToBytes gave other bytes\n");

    std::vector<unsigned char> naiveBack;
    s = bench::bestSeconds([&] { naiveBack = naiveDecimalListToBytes(list); });
    figures.push_back({"  naive: split, then strtol per part", megabytesPerSecond(data.size(), s), "MB/s"});
    if (naiveBack != data)
        std::fprintf(stderr, "util bench: the naive reader gave other bytes\n");

    const std::vector<unsigned char> text = mixedUtf8(kDataBytes);
    std::wstring wide;
    s = bench::bestSeconds([&] {
        wide.clear();
        utf8ToWide(text, wide, 0);
    });
    figures.push_back({"utf8ToWide, 4 MiB of mixed UTF-8", megabytesPerSecond(text.size(), s), "MB/s"});

    std::vector<unsigned char> utf8;
    s = bench::bestSeconds([&] {
        utf8.clear();
        wideToUtf8(wide, utf8);
    });
    figures.push_back({"wideToUtf8, the same text (MB of UTF-8 out)", megabytesPerSecond(utf8.size(), s), "MB/s"});
    if (utf8 != text)
        std::fprintf(stderr, "util bench: the UTF round trip differs\n");

    return figures;
}

} // namespace
