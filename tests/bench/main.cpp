/*
 * Collects the registered benchmark groups, runs them in name order and turns their runs into
 * printed medians and an exit code. Registration objects fill a list before main starts; main
 * sorts it, applies the filter and gives each chosen group a Report of its own. The Report times
 * nothing itself: it calls each way through runOnce, gathers the returned figures and notes, and
 * prints only after the last run has succeeded. Failures travel as exceptions up to the Report,
 * which counts them, and main adds up the counts.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <random>
#include <utility>

#include "tests/bench/Bench.h"

namespace bench {

namespace {

// A static inside a function is built on first use, so Registration objects in other files find a
// live list whatever order they are constructed in. The list keeps the bare name pointers, so a
// group's name must last as long as the program, as a literal does.
std::vector<std::pair<const char*, Benchmark>>& registry() {
    static std::vector<std::pair<const char*, Benchmark>> list;
    return list;
}

// A comparison or figure stops adding runs once it has taken this long.
constexpr double kBudgetSeconds = 30;

std::string number(double value) {
    char text[32];
    const double size = std::fabs(value);
    // Keeps about three digits in view: 1234.6 prints as 1235, 56.78 as 56.8, 0.5 as 0.50 and
    // 0.01234 as 0.012. Zero is singled out to print as 0.00.
    const char* format = size >= 100 ? "%.0f" : size >= 10 ? "%.1f" : size >= 0.1 || size == 0 ? "%.2f" : "%.2g";
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// One run of way; a failure of it says which run of which way failed.
double runOnce(const Way& way, int index, Run& run) {
    // Both handlers rethrow as Failed, the one type that compare and figure catch. Failed derives
    // from std::exception, so its handler has to come first.
    try {
        return way.run(run);
    } catch (const Failed& f) {
        throw Failed("run " + std::to_string(index) + " of \"" + way.name + "\": " + f.what());
    } catch (const std::exception& e) {
        throw Failed("run " + std::to_string(index) + " of \"" + way.name + "\" threw: " + e.what());
    }
}

} // namespace

void check(bool ok, const std::string& what) {
    if (!ok)
        throw Failed(what);
}

void Run::note(const std::string& name, double value, const std::string& unit) {
    mNotes.push_back({name, value, unit});
}

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    // values is the function's own copy, so the caller's order survives the sort. For 1, 2, 4, 10
    // mid is 2 and the result is (2 + 4) / 2 = 3.
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::string decimalList(const unsigned char* bytes, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        if (i)
            text += ',';
        text += std::to_string(bytes[i]);
    }
    return text;
}

std::string describe(const std::vector<FB::variant>& args) {
    std::string text;
    for (const FB::variant& arg : args) {
        // Compares addresses, not values, so a later argument equal to the first still gets its
        // separator.
        if (&arg != &args.front())
            text += ", ";
        try {
            text += arg.convert_cast<std::string>();
        } catch (const std::exception&) {
            // An argument with no text form shows its type's name, so building a failure message
            // does not itself fail.
            text += arg.get_type_name();
        }
    }
    return text;
}

std::vector<unsigned char> randomBytes(size_t size, unsigned seed, bool letters) {
    // The standard fixes this generator's sequence, and no library distribution is used, so a seed
    // gives the same bytes everywhere.
    std::mt19937 random(seed);
    std::vector<unsigned char> out(size);
    for (unsigned char& b : out)
        b = static_cast<unsigned char>(letters ? 'a' + random() % 26 : random());
    return out;
}

bool CyclicStream::next(const char* data, size_t size) {
    const size_t period = mPeriod.size();
    // The period must not be empty, as the position is taken modulo its length. With period
    // "abcde" at position 3, the piece "deab" is compared as "de", then from the period's start as
    // "ab", and the position becomes 7. A mismatch returns before the position moves.
    size_t at = mPosition % period;
    for (size_t done = 0; done < size;) {
        const size_t n = std::min(size - done, period - at);
        if (std::memcmp(data + done, mPeriod.data() + at, n) != 0)
            return false;
        done += n;
        at = 0;
    }
    mPosition += size;
    return true;
}

std::string CyclicStream::slice(size_t offset, size_t size) const {
    std::string out;
    out.reserve(size);
    while (out.size() < size) {
        const size_t at = (offset + out.size()) % mPeriod.size();
        out.append(mPeriod, at, std::min(mPeriod.size() - at, size - out.size()));
    }
    return out;
}

void Report::printValue(const std::string& name, double value, const std::string& unit, double target) {
    std::printf("%-10s %-66s %10s %s", mGroup.c_str(), name.c_str(), number(value).c_str(), unit.c_str());
    // The padding lines targets up after units shorter than 14 characters: "bytes/s" gets 7
    // spaces. The test uses the unrounded value, and BELOW does not count as a failure.
    if (target > 0)
        std::printf("%*s target >= %s: %s", static_cast<int>(unit.size() < 14 ? 14 - unit.size() : 0), "",
                    number(target).c_str(), value >= target ? "met" : "BELOW");
    std::printf("\n");
}

void Report::printNotes(const std::vector<Run>& runs) {
    if (runs.empty())
        return;
    const std::vector<Run::Note>& first = runs.front().notes();
    for (size_t i = 0; i < first.size(); ++i) {
        std::vector<double> values;
        // Notes are matched by their place, not their name, so every run of a way must note the
        // same things in the same order.
        for (const Run& run : runs)
            if (i < run.notes().size())
                values.push_back(run.notes()[i].value);
        printValue("    " + first[i].name, median(values), first[i].unit, 0);
    }
}

void Report::compare(const Way& a, const Way& b, double ratioTarget, int pairs) {
    std::vector<double> as, bs, ratios;
    std::vector<Run> aRuns, bRuns;
    const Stopwatch clock;
    try {
        // The budget is looked at only between pairs: a pair once begun is finished, and the first
        // always runs.
        for (int i = 0; i < pairs && (i == 0 || clock.seconds() < kBudgetSeconds); ++i) {
            aRuns.emplace_back();
            as.push_back(runOnce(a, i + 1, aRuns.back()));
            bRuns.emplace_back();
            bs.push_back(runOnce(b, i + 1, bRuns.back()));
            // Guards the division below, which needs a positive divisor.
            check(bs.back() > 0, "run " + std::to_string(i + 1) + " of \"" + b.name + "\" measured nothing");
            ratios.push_back(as.back() / bs.back());
        }
    } catch (const Failed& f) {
        // One failed run discards the whole comparison, earlier good pairs included, and counts as
        // one failure.
        fail(a.name + ", against " + b.name, f.what());
        return;
    }
    printValue(a.name, median(as), a.unit, a.target);
    printNotes(aRuns);
    printValue("  against: " + b.name, median(bs), b.unit, b.target);
    printNotes(bRuns);
    // Not the ratio of the two medians above: pairs 10/5, 20/4 and 30/30 give ratios 2, 5 and 1,
    // so 2 is printed, while the medians 20 and 5 would give 4.
    printValue("  ratio, median of " + std::to_string(ratios.size()) + " alternate pairs", median(ratios), "x",
               ratioTarget);
    std::fflush(stdout);
}

void Report::figure(const Way& a, int runs) {
    std::vector<double> values;
    std::vector<Run> all;
    const Stopwatch clock;
    try {
        for (int i = 0; i < runs && (i == 0 || clock.seconds() < kBudgetSeconds); ++i) {
            all.emplace_back();
            values.push_back(runOnce(a, i + 1, all.back()));
        }
    } catch (const Failed& f) {
        fail(a.name, f.what());
        return;
    }
    printValue(a.name + (values.size() > 1 ? ", median of " + std::to_string(values.size()) + " runs" : ""),
               median(values), a.unit, a.target);
    printNotes(all);
    std::fflush(stdout);
}

void Report::fail(const std::string& name, const std::string& what) {
    ++mFailures;
    std::printf("%-10s %s: FAILED, no figure: %s\n", mGroup.c_str(), name.c_str(), what.c_str());
    std::fflush(stdout);
}

Registration::Registration(const char* group, Benchmark run) {
    registry().emplace_back(group, std::move(run));
}

} // namespace bench

// corvane_bench [group-substring]: runs every benchmark group, or those
// whose name contains the text. Exits 1 when a figure failed, 2 when no group
// matches.
int main(int argc, char** argv) {
    const char* filter = argc > 1 ? argv[1] : nullptr;
    std::printf("Each figure is the median of its runs. A comparison runs its two ways alternately\n"
                "(A, B, A, B ...); its ratio is the median of the pairs' ratios A/B.\n\n");
    // By name: the files register in whatever order the linker gives.
    auto& all = bench::registry();
    // Compares the names' text, not their pointers; groups of the same name stay in registration
    // order.
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& a, const auto& b) { return std::strcmp(a.first, b.first) < 0; });
    int groups = 0, failures = 0;
    for (auto& entry : all) {
        if (filter && !std::strstr(entry.first, filter))
            continue;
        ++groups;
        bench::Report report(entry.first);
        try {
            entry.second(report);
        } catch (const std::exception& e) {
            // An exception that leaves a group costs one failure, and the groups after it still
            // run.
            report.fail("the group", std::string("it threw: ") + e.what());
        }
        failures += report.failures();
    }
    if (groups == 0) {
        std::fprintf(stderr, "corvane_bench: no benchmark group contains \"%s\"\n", filter);
        return 2;
    }
    if (failures != 0) {
        std::fprintf(stderr, "corvane_bench: %d figure(s) failed and were not printed\n", failures);
        return 1;
    }
    return 0;
}
