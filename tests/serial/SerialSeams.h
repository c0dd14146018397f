// Test doubles for the serial component's system table: a guard that puts
// the real table back at the end of a test, and wrappers around the real
// calls that let a test see what the component does (how many reads are in
// progress and on how many threads, the line settings handed to the
// system, which a pseudo-terminal does not keep in full).
#pragma once

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// WriteFile at the pace of a real line, which a pseudo-terminal does not
// keep: the bytes take their characters' time at the port's bit rate and
// frame, and a call ends at its total time-out (multiplier times the bytes
// plus the constant) with the bytes that fit. While held off (the far end
// holds the line, as a device does with its flow control) a call takes no
// byte and ends at its time-out. The bytes that went go on to the port.
// The longest total time-out of any call is kept.
struct PacedLine {
    static std::atomic<bool>& heldOff() {
        static std::atomic<bool> b{false};
        return b;
    }
    static std::atomic<DWORD>& longestTimeoutMs() {
        static std::atomic<DWORD> n{0};
        return n;
    }
    static std::atomic<int>& calls() {
        static std::atomic<int> n{0};
        return n;
    }
    // One character's time on the line, in microseconds.
    static double characterUs(HANDLE h) {
        DCB dcb = {};
        dcb.DCBlength = sizeof dcb;
        if (!CorvaneIOSerial::realSystem().GetCommState(h, &dcb) || dcb.BaudRate == 0)
            return 0;
        const double stopBits = dcb.StopBits == ONESTOPBIT ? 1.0 : dcb.StopBits == ONE5STOPBITS ? 1.5 : 2.0;
        const double bits = 1.0 + dcb.ByteSize + (dcb.Parity == NOPARITY ? 0.0 : 1.0) + stopBits;
        return bits * 1e6 / dcb.BaudRate;
    }
    static BOOL WINAPI writeFile(HANDLE h, LPCVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped) {
        ++calls();
        COMMTIMEOUTS timeouts = {};
        CorvaneIOSerial::realSystem().GetCommTimeouts(h, &timeouts);
        // Both members 0: the call has no time-out.
        const bool bounded = timeouts.WriteTotalTimeoutMultiplier != 0 || timeouts.WriteTotalTimeoutConstant != 0;
        const unsigned long long totalMs =
            bounded ? static_cast<unsigned long long>(timeouts.WriteTotalTimeoutMultiplier) * size +
                          timeouts.WriteTotalTimeoutConstant
                    : MAXDWORD;
        DWORD longest = longestTimeoutMs();
        while (totalMs > longest && !longestTimeoutMs().compare_exchange_weak(longest, static_cast<DWORD>(totalMs))) {
        }
        const double charUs = characterUs(h);
        DWORD fits = size;
        if (heldOff())
            fits = 0;
        else if (charUs > 0 && bounded)
            fits = static_cast<DWORD>(std::min<double>(size, totalMs * 1000.0 / charUs));
        const double takesUs = fits == size ? size * charUs : std::min<double>(totalMs, 10000) * 1000.0;
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(takesUs)));
        DWORD written = 0;
        if (fits > 0 && !CorvaneIOSerial::realSystem().WriteFile(h, buffer, fits, &written, overlapped))
            return FALSE;
        if (done)
            *done = written;
        // A call that timed out succeeds with fewer bytes.
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    static void install(SerialSystemGuard& guard) {
        heldOff() = false;
        longestTimeoutMs() = 0;
        calls() = 0;
        guard->WriteFile = &writeFile;
    }
};

} // namespace test
