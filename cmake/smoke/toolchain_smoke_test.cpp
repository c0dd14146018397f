// Checks that what the rest of the code base takes for granted holds on the
// target: a 32-bit process, std::thread and the timed mutexes of the posix
// thread model, exceptions carried across threads, utfcpp, GoogleMock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utf8.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

using namespace std::chrono_literals;

TEST(ToolchainSmoke, IsA32BitWindowsProcess) {
    EXPECT_EQ(sizeof(void*), 4u);
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    // The prefix is a 64-bit one; a 32-bit process runs in it under WOW64.
    EXPECT_EQ(info.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
    BOOL wow64 = FALSE;
    ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow64));
    EXPECT_TRUE(wow64);
}

TEST(ToolchainSmoke, ThreadRunsAndJoins) {
    std::atomic<int> value{0};
    std::thread worker([&] { value = 42; });
    worker.join();
    EXPECT_EQ(value.load(), 42);
}

TEST(ToolchainSmoke, TimedMutexTryLockForTimesOutWhileHeldElsewhere) {
    std::timed_mutex m;
    std::mutex gate;
    std::condition_variable cv;
    bool locked = false;
    bool release = false;

    std::thread holder([&] {
        std::lock_guard<std::timed_mutex> held(m);
        std::unique_lock<std::mutex> lk(gate);
        locked = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
    });
    {
        std::unique_lock<std::mutex> lk(gate);
        ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return locked; }));
    }

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(m.try_lock_for(100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);

    {
        std::lock_guard<std::mutex> lk(gate);
        release = true;
    }
    cv.notify_all();
    holder.join();

    ASSERT_TRUE(m.try_lock_for(5s));
    m.unlock();
}

TEST(ToolchainSmoke, ExceptionCrossesThreadsThroughAFuture) {
    auto result = std::async(std::launch::async, []() -> int {
        throw std::runtime_error("from the worker");
    });
    EXPECT_THROW(result.get(), std::runtime_error);
}

TEST(ToolchainSmoke, Utf8RoundTripsThroughUtf16) {
    const std::string utf8 = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80";
    std::u16string utf16;
    utf8::utf8to16(utf8.begin(), utf8.end(), std::back_inserter(utf16));
    EXPECT_EQ(utf16.size(), 10u);  // G r u-umlaut sharp-s e space euro space + surrogate pair
    std::string back;
    utf8::utf16to8(utf16.begin(), utf16.end(), std::back_inserter(back));
    EXPECT_EQ(back, utf8);
    EXPECT_FALSE(utf8::is_valid(std::string("\xC3")));
}

TEST(ToolchainSmoke, GoogleMockMatchers) {
    EXPECT_THAT(std::string("npCorvaneTessline.dll"), ::testing::EndsWith(".dll"));
}
