// Test doubles for the serial component's system table: a guard that puts
// the real table back at the end of a test, and wrappers around the real
// calls that let a test see what the component does (how many reads are in
// progress and on how many threads, the line settings handed to the
// system, which a pseudo-terminal does not keep in full).
#pragma once

#include <windows.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "serial/CorvaneIOSerial.h"

namespace test {

// Restores the component's system table when it goes out of scope.
class SerialSystemGuard {
public:
    SerialSystemGuard() : mSaved(CorvaneIOSerial::system()) {}
    ~SerialSystemGuard() { CorvaneIOSerial::system() = mSaved; }
    SerialSystemGuard(const SerialSystemGuard&) = delete;
    SerialSystemGuard& operator=(const SerialSystemGuard&) = delete;
    CorvaneIOSerial::System& operator*() { return CorvaneIOSerial::system(); }
    CorvaneIOSerial::System* operator->() { return &CorvaneIOSerial::system(); }

private:
    CorvaneIOSerial::System mSaved;
};

// ReadFile calls made through the table, and the threads that made them.
struct ReadWatch {
    static std::atomic<int>& calls() {
        static std::atomic<int> n{0};
        return n;
    }
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static std::set<std::thread::id>& threads() {
        static std::set<std::thread::id> s;
        return s;
    }
    static size_t threadCount() {
        std::lock_guard<std::mutex> guard(lock());
        return threads().size();
    }
    static void reset() {
        calls() = 0;
        std::lock_guard<std::mutex> guard(lock());
        threads().clear();
    }
    static BOOL WINAPI readFile(HANDLE h, LPVOID buffer, DWORD size, LPDWORD got, LPOVERLAPPED overlapped) {
        {
            std::lock_guard<std::mutex> guard(lock());
            threads().insert(std::this_thread::get_id());
        }
        ++calls();
        return CorvaneIOSerial::realSystem().ReadFile(h, buffer, size, got, overlapped);
    }
    // Counts the reads of the component until the guard restores the table.
    static void install(SerialSystemGuard& guard) {
        reset();
        guard->ReadFile = &readFile;
    }
};

// WriteFile calls made through the table: the bytes they wrote, and whether
// one of them came back short (the far end holds the line off).
struct WriteWatch {
    static std::atomic<long long>& written() {
        static std::atomic<long long> n{0};
        return n;
    }
    static std::atomic<bool>& heldOff() {
        static std::atomic<bool> b{false};
        return b;
    }
    static std::atomic<int>& shortWrites() {
        static std::atomic<int> n{0};
        return n;
    }
    static BOOL WINAPI writeFile(HANDLE h, LPCVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped) {
        DWORD n = 0;
        const BOOL ok = CorvaneIOSerial::realSystem().WriteFile(h, buffer, size, &n, overlapped);
        const DWORD error = GetLastError();
        written() += n;
        if (n < size) {
            heldOff() = true;
            ++shortWrites();
        }
        if (done)
            *done = n;
        SetLastError(error);
        return ok;
    }
    static void install(SerialSystemGuard& guard) {
        written() = 0;
        heldOff() = false;
        shortWrites() = 0;
        guard->WriteFile = &writeFile;
    }
};

} // namespace test
