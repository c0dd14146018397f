// Threads that a test starts, joined on scope exit, so that a failed
// assertion leaves no thread running inside an object being destroyed.
#pragma once

#include <thread>
#include <vector>

namespace test {

struct Threads {
    std::vector<std::thread> list;
    ~Threads() { join(); }
    void join() {
        for (auto& t : list)
            if (t.joinable())
                t.join();
    }
};

} // namespace test
