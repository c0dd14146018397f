#include <cstdio>
#include <cstring>
#include <utility>

#include "tests/bench/Bench.h"

namespace bench {

namespace {
std::vector<std::pair<const char*, Benchmark>>& registry() {
    static std::vector<std::pair<const char*, Benchmark>> list;
    return list;
}
} // namespace

Registration::Registration(const char* group, Benchmark run) {
    registry().emplace_back(group, std::move(run));
}

double bestSeconds(const std::function<void()>& fn, int runs) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        fn();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (took.count() < best)
            best = took.count();
    }
    return best;
}

} // namespace bench

// corvane_bench [group-substring]: runs every benchmark, or those whose
// group contains the text.
int main(int argc, char** argv) {
    const char* filter = argc > 1 ? argv[1] : nullptr;
    for (auto& entry : bench::registry()) {
        if (filter && !std::strstr(entry.first, filter))
            continue;
        for (const bench::Figure& f : entry.second())
            std::printf("%-14s %-58s %14.0f %s\n", entry.first, f.name.c_str(), f.value, f.unit.c_str());
        std::fflush(stdout);
    }
    return 0;
}
