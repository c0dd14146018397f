// CorvaneIOSerial: one COM port for the page.
//
// openSerial, closeSerial, getSerialPorts and getSerialConfig run on the
// browser's main thread; readSerial and writeSerial run on per-call threads,
// any number at a time. The main thread never waits for a page's time-out:
// reads and writes touch the port in short slices, each under the port lock,
// and the main thread gets that lock ahead of every waiting read and write.
#pragma once

#include <windows.h>
#include <setupapi.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/BrowserHost.h"
#include "framework/JSObject.h"
#include "framework/SlimLock.h"

// The port lock. Reads and writes take it in the order they came, so a
// reader that releases it cannot take it straight back ahead of a writer;
// the main thread (opening, closing, teardown) takes it ahead of all of
// them, so it waits for one slice at most, however many are queued.
//
// A write keeps the lock from one chunk to the next and lets the others in
// only when they need it: the main thread at once, waiting reads now and
// then to take what has arrived. A read that gets the lock while a write
// waits does not wait for data.
class SerialPortLock {
public:
    void lock();       // reads, first come first served
    void lockUrgent(); // the main thread, ahead of every waiting thread
    void unlock();

    // A write: its holder of the lock announces it (a write follows, and
    // the reads that have the port until then do not wait for data), then
    // the write takes its turn in the same queue as the reads.
    void announceWrite();
    void lockToWrite();

    // For a write that holds the lock: lets every thread that waits now
    // have its turn, then holds the lock again.
    void letWaitingIn();

    // What the holder sees of the others.
    bool othersWaiting();
    bool urgentWaiting();
    bool writeWaiting();
    bool readsWaiting();

private:
    void takeTurn(std::unique_lock<FB::SlimLock>& guard);
    void takeWriteTurn(std::unique_lock<FB::SlimLock>& guard);

    FB::SlimLock mMutex;
    FB::SlimCondition mFree;
    bool mHeld = false;
    unsigned mUrgentWaiting = 0;
    unsigned mWritesWaiting = 0; // announced and not yet holding the lock
    unsigned mWritesQueued = 0;  // of those, the ones in the queue
    uint64_t mNextTicket = 0;
    uint64_t mServing = 0;
};

class CorvaneIOSerial {
public:
    explicit CorvaneIOSerial(const FB::BrowserHostPtr& host);
    CorvaneIOSerial(const CorvaneIOSerial&) = delete;
    CorvaneIOSerial& operator=(const CorvaneIOSerial&) = delete;
    virtual ~CorvaneIOSerial();

    std::string openSerial(std::string config);
    int closeSerial();
    void readSerial(unsigned int count, const FB::JSObjectPtr& callback, int timeoutMs);
    void writeSerial(const std::string& byteList, const FB::JSObjectPtr& callback, int timeoutMs);
    static std::wstring getSerialPorts();
    void getSerialConfig();

    // A console line, sent when its level is below mDebugLevel.
    void log(const std::string& text, int level);

    // Console threshold: a line is sent when its level is below it.
    std::atomic<int> mDebugLevel{0};

    // The system calls whose failures cannot be brought about on a real
    // port (nor the line settings seen, which a pseudo-terminal drops in
    // part), and the device list, which the system may keep empty. Every
    // entry is the real function unless a test has put its own in place
    // for the test's duration.
    struct System {
        decltype(&::CloseHandle) CloseHandle;
        decltype(&::GetCommState) GetCommState;
        decltype(&::SetCommState) SetCommState;
        decltype(&::GetCommTimeouts) GetCommTimeouts;
        decltype(&::SetCommTimeouts) SetCommTimeouts;
        decltype(&::ReadFile) ReadFile;
        decltype(&::WriteFile) WriteFile;
        decltype(&::SetupDiGetClassDevsW) SetupDiGetClassDevsW;
        decltype(&::SetupDiEnumDeviceInfo) SetupDiEnumDeviceInfo;
        decltype(&::SetupDiOpenDevRegKey) SetupDiOpenDevRegKey;
        decltype(&::SetupDiGetDeviceRegistryPropertyW) SetupDiGetDeviceRegistryPropertyW;
        decltype(&::SetupDiDestroyDeviceInfoList) SetupDiDestroyDeviceInfoList;
    };
    static System& system();
    static const System& realSystem();

    // Longest a per-call thread holds the port lock for one turn, and so
    // the longest total time-out of any ReadFile or WriteFile.
    static constexpr DWORD kSliceMs = 100;
    // Longest one ReadFile of a read waits for data; the read's turn ends
    // after it when another thread waits for the port.
    static constexpr DWORD kPollMs = 5;
    // How often a write lets the waiting reads take what has arrived.
    static constexpr DWORD kReadTurnMs = kSliceMs;
    // Most bytes one ReadFile of a read asks for.
    static constexpr DWORD kReadChunk = 4096;

    // The reads under way: started on the open port and not yet answered.
    // Lets a caller see that a read waits before it measures a write.
    unsigned readsUnderWay() const { return mReadsUnderWay.load(); }

    // Pieces of the opening, used only inside the component.
    static std::wstring devicePath(const std::string& portField);
    static bool parseBaudRate(const std::string& field, int32_t& rate);
    static BYTE parseParity(const std::string& field);
    static BYTE parseStopBits(const std::string& field);
    // Whether the port field names a serial port at all: "COM" and decimal
    // digits, or a name that the system's serial-port map lists.
    static bool isSerialPortName(const std::string& portField);

private:
    // Closes the open port; the caller holds the port lock.
    int closeLocked(bool lowerDtr);
    // Whether the port that an operation started on is still the open one.
    bool samePort(uint64_t generation) const { return mPortHandle && mGeneration == generation; }
    // Notes which opening of the port a read or write starts on; answers the
    // callback's "error" and returns false when no port is open. With
    // writeFollows, announces the write to the port lock.
    bool startOnOpenPort(const FB::JSObjectPtr& callback, uint64_t& generation, bool writeFollows = false);
    bool stopping() const;

    // What one turn of a read gave: the bytes it took, the last ReadFile's
    // result and error code, and how long it waited. ended: the read goes
    // no further (its port has gone, or the time-outs could not be read or
    // set, then failed is set and code is that call's).
    struct ReadTurn {
        DWORD got = 0;
        BOOL ok = FALSE;
        DWORD code = 0;
        unsigned long long spentUs = 0;
        bool ended = false;
        bool failed = false;
        // A time-out call failed: the read ends with its code.
        void endWithError() {
            code = GetLastError();
            ended = failed = true;
        }
    };
    ReadTurn readTurn(uint64_t generation, unsigned char* chunk, DWORD want, DWORD waitMs);
    void pollForBytes(ReadTurn& turn, COMMTIMEOUTS& timeouts, unsigned char* chunk, DWORD want, DWORD waitMs);
    void gatherBytes(unsigned int count, DWORD pause, uint64_t generation, std::vector<unsigned char>& buffer,
                     DWORD& code);
    static void answerRead(const FB::JSObjectPtr& callback, unsigned int count, std::vector<unsigned char>& buffer,
                           DWORD code);

    static const char* parseWriteList(const std::string& byteList, std::unique_ptr<unsigned char[]>& bytes,
                                      int& total);
    DWORD characterTime();
    bool writeChunk(COMMTIMEOUTS& timeouts, bool& timeoutsKnown, const unsigned char* data, DWORD size,
                    DWORD timeoutMs, DWORD& written);
    bool letOthersIn(std::chrono::steady_clock::time_point& lastReadTurn);
    int sendBytes(uint64_t generation, const unsigned char* bytes, int total, DWORD constantMs);

    FB::BrowserHostPtr mHost;
    FB::JSObjectPtr mConsole;

    SerialPortLock mPortLock;
    // Guarded by mPortLock.
    HANDLE mPortHandle = nullptr;
    uint64_t mGeneration = 0; // counts the openings and closings

    // Keeps two writes from sending their chunks into each other.
    std::mutex mWriteLock;

    std::atomic<unsigned> mReadsUnderWay{0};
};
