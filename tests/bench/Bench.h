// A small benchmark runner. A benchmark group registers itself from its own
// file and reports its figures through a Report:
//
// - a comparison runs two ways of doing the same work alternately (A, B, A,
//   B, ...) and prints the median of each beside the ratio A/B, the median
//   of the pairs' ratios, so that both ways share the machine's state of the
//   moment;
// - a figure is the median of a few runs of one way.
//
// Every run checks its own outcome (the bytes that arrived, their count and
// order, the events, the deadlines) and throws Failed when it is wrong. A
// figure with a failed run is not printed: the report says what failed, and
// the program's exit code is non-zero.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/variant.h"

namespace bench {

// The outcome of a run was wrong; what() says how.
struct Failed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws Failed(what) unless ok.
void check(bool ok, const std::string& what);

// Seconds since it was made.
class Stopwatch {
public:
    double seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - mStart).count(); }

private:
    std::chrono::steady_clock::time_point mStart = std::chrono::steady_clock::now();
};

// What a run measures beside its main figure (the peak memory of a
// download, ...): the median of each over the runs is printed under it.
class Run {
public:
    void note(const std::string& name, double value, const std::string& unit);

    struct Note {
        std::string name;
        double value;
        std::string unit;
    };
    const std::vector<Note>& notes() const { return mNotes; }

private:
    std::vector<Note> mNotes;
};

// One way of doing a piece of work: its name, the unit of its figure and one
// run, which gives the figure or throws Failed. A rate's target is the least
// figure it is meant to reach (0: none).
struct Way {
    std::string name;
    std::string unit;
    std::function<double(Run&)> run;
    double target = 0;
};

class Report {
public:
    explicit Report(const char* group) : mGroup(group) {}

    // a and b alternately, up to pairs times each (fewer once the two have
    // taken more than half a minute, at least one pair); the ratio's target
    // is the least a/b it is meant to reach (0: none).
    void compare(const Way& a, const Way& b, double ratioTarget = 0, int pairs = 5);
    // The median of runs runs of a.
    void figure(const Way& a, int runs = 5);
    // A piece of the group that could not be measured at all.
    void fail(const std::string& name, const std::string& what);

    int failures() const { return mFailures; }

private:
    void printValue(const std::string& name, double value, const std::string& unit, double target);
    void printNotes(const std::vector<Run>& runs);

    std::string mGroup;
    int mFailures = 0;
};

using Benchmark = std::function<void(Report&)>;

struct Registration {
    Registration(const char* group, Benchmark run);
};

// The median of values (the mean of the middle two for an even count).
double median(std::vector<double> values);

// The decimal list of bytes ("72,105,10"), written plainly: what a
// benchmark expects to arrive, made without the code it measures.
std::string decimalList(const unsigned char* bytes, size_t count);
inline std::string decimalList(const std::vector<unsigned char>& bytes) {
    return decimalList(bytes.data(), bytes.size());
}

// An event's arguments as texts, for a report: 1, "Fail. ...", 10054.
std::string describe(const std::vector<FB::variant>& args);

// size bytes that look random, the same for the same seed; letters only when
// asked for.
std::vector<unsigned char> randomBytes(size_t size, unsigned seed, bool letters = false);

// A stream that repeats one period over and over, as the pieces that carry
// it arrive in order: each piece must go on where the last one ended.
class CyclicStream {
public:
    explicit CyclicStream(std::string period) : mPeriod(std::move(period)) {}

    // Whether data goes on where the stream stands; moves on past it.
    bool next(const char* data, size_t size);
    bool next(const std::string& data) { return next(data.data(), data.size()); }
    // Bytes taken so far.
    size_t position() const { return mPosition; }
    const std::string& period() const { return mPeriod; }
    // size bytes of the stream from offset, as one text.
    std::string slice(size_t offset, size_t size) const;

private:
    std::string mPeriod;
    size_t mPosition = 0;
};

} // namespace bench

#define BENCH_CONCAT2(a, b) a##b
#define BENCH_CONCAT(a, b) BENCH_CONCAT2(a, b)
#define BENCHMARK_GROUP(group)                                                                     \
    static void BENCH_CONCAT(bench_, __LINE__)(bench::Report&);                                    \
    static bench::Registration BENCH_CONCAT(bench_reg_, __LINE__)(group, &BENCH_CONCAT(bench_, __LINE__)); \
    static void BENCH_CONCAT(bench_, __LINE__)(bench::Report & report)
