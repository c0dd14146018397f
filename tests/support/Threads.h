// Threads that a test starts, joined on scope exit, so that a failed
// assertion leaves no thread running inside an object being destroyed.
#pragma once

#include <atomic>
#include <thread>
#include <utility>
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

// A thread that runs body(stopping) beside the test: when it goes out of
// scope, stopping turns true and the thread is joined, also when an
// assertion has failed on the way.
class BackgroundThread {
public:
    template <class Body>
    explicit BackgroundThread(Body body) : mThread([this, body = std::move(body)]() mutable { body(mStopping); }) {}
    BackgroundThread(const BackgroundThread&) = delete;
    BackgroundThread& operator=(const BackgroundThread&) = delete;
    ~BackgroundThread() {
        mStopping = true;
        mThread.join();
    }

private:
    std::atomic<bool> mStopping{false};
    std::thread mThread;
};

} // namespace test
