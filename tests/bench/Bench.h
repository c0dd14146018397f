// A small benchmark runner: each benchmark measures itself and reports one
// or more figures. Benchmarks register themselves from their own file.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace bench {

struct Figure {
    std::string name;
    double value;
    std::string unit;
};

using Benchmark = std::function<std::vector<Figure>()>;

struct Registration {
    Registration(const char* group, Benchmark run);
};

// Seconds that fn takes, best of a few runs.
double bestSeconds(const std::function<void()>& fn, int runs = 3);

} // namespace bench

#define BENCH_CONCAT2(a, b) a##b
#define BENCH_CONCAT(a, b) BENCH_CONCAT2(a, b)
#define BENCHMARK_GROUP(group)                                                                     \
    static std::vector<bench::Figure> BENCH_CONCAT(bench_, __LINE__)();                            \
    static bench::Registration BENCH_CONCAT(bench_reg_, __LINE__)(group, &BENCH_CONCAT(bench_, __LINE__)); \
    static std::vector<bench::Figure> BENCH_CONCAT(bench_, __LINE__)()
