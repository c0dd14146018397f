// CorvaneIOCan: the USB-CAN adapter, driven through its vendor's driver
// library ZCAN4USBFX.DLL, which is loaded at run time and bound by name.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "framework/BrowserHost.h"
#include "framework/JSObject.h"
#include "framework/SlimLock.h"

class CorvaneIOCan {
public:
    explicit CorvaneIOCan(const FB::BrowserHostPtr& host);
    CorvaneIOCan(const CorvaneIOCan&) = delete;
    CorvaneIOCan& operator=(const CorvaneIOCan&) = delete;
    virtual ~CorvaneIOCan();

    bool isLoaded() const { return mLibrary != nullptr; }
    std::string openCan(const std::string& config);
    int closeCan();
    static std::string getBaudRates();
    static std::string getInterfaces();

    // The text of the current driver status, and of a given one.
    std::string statusText() const;
    static std::string statusText(int status);
    // A console line, sent when its level is below mDebugLevel.
    void log(const std::string& text, int level);

    // Configuration.
    bool configCan(const FB::JSObjectPtr& config);
    bool setConfig(int index, FB::variant value);
    std::string getConfig();
    static int32_t makeCanId(int32_t id, bool extended);

    // Traffic: each answers its callback object with one "done" or "error".
    void read(unsigned int count, const FB::JSObjectPtr& callback, int timeoutMs);
    void readRaw(unsigned int count, const FB::JSObjectPtr& callback, int timeoutMs);
    void write(const std::string& byteList, const FB::JSObjectPtr& callback, int timeoutMs);
    static uint32_t readBigEndianId(const uint8_t* record);

    std::string getDevices();

    // Console threshold; written by the script method setDebugLevel.
    std::atomic<int> mDebugLevel{0};

    // The driver's entry points, in the calling convention of the Windows
    // API. Kept once per process; every instance that loads the library
    // binds them again, to the same functions.
    using SetCANBaudFn = short(WINAPI*)(unsigned char, unsigned char, unsigned short);
    using ResetInterfaceFn = short(WINAPI*)(unsigned char, unsigned char);
    using SendCANMessFn = short(WINAPI*)(unsigned char, unsigned char, unsigned long, unsigned char, unsigned char,
                                         unsigned char*);
    using RecCANMessFn = short(WINAPI*)(unsigned char, unsigned char, unsigned long, unsigned char);
    using GetCANMessFn = short(WINAPI*)(unsigned char, unsigned char, unsigned char*);
    using GetNumCANMessFn = short(WINAPI*)(unsigned char, unsigned char);
    using GetInfoFn = short(WINAPI*)(unsigned char, unsigned char, unsigned char*, unsigned char*, unsigned char*,
                                     unsigned char*);

private:
    // One fetched frame, the call's own copy, with the receive identifier it
    // is matched against and the ticks since its wait began.
    struct Fetch {
        int status = 0;
        uint8_t record[20] = {};
        int32_t readId = 0;
        int64_t elapsed = 0;
    };
    enum class Next { Own, TimedOut, Failed };
    class ReadTurn;

    // Polls until the driver holds a frame and fetches it in the same hold
    // of the driver guard; false when the limit passed first. At least one
    // poll, whatever the limit.
    bool WaitUntilReceiveMessageOrTimeout(int64_t start, int64_t limit, Fetch& fetch);
    // The next frame with the receive identifier, skipping foreign ones,
    // which do not restart the wait that began at start.
    Next nextOwnFrame(int64_t start, int64_t limit, bool logForeign, Fetch& fetch);
    bool awaitTurn(uint64_t ticket, int64_t start, int64_t limit);
    int64_t tickLimit(int timeoutMs) const;
    bool cancelled() const;
    void answer(const FB::JSObjectPtr& callback, const char* event, std::string text);
    // Runs one driver call of configCan under the guard; false when the
    // entry point is missing or the status is negative.
    template <class Call> bool setUpStep(const char* name, bool bound, Call call);

    HMODULE mLibrary = nullptr;
    FB::BrowserHostPtr mHost;
    FB::JSObjectPtr mConsole;

    // Reads take turns for a message, first come first served: the frames
    // of one message belong to one read. The front ticket has the turn.
    FB::SlimLock mTurnLock;
    FB::SlimCondition mTurnChanged;
    std::deque<uint64_t> mTurns;
    uint64_t mNextTurn = 0;

    // The fields below and every driver call are guarded by one lock for the
    // whole process: the driver and its channel are shared by every instance.
    short mStatus = 1;
    int32_t mWriteID = static_cast<int32_t>(0x94000120u);
    bool mWriteExtendedId = true;
    uint8_t mWriteObject = 7;
    uint8_t mWriteLength = 8;
    uint8_t mWriteData[8] = {};
    int32_t mReadID = static_cast<int32_t>(0x93010020u);
    bool mReadExtendedId = true;
    uint8_t mReadObject = 6;
    uint8_t mReadRecord[20] = {};
    uint8_t mDevice = 0;
    uint8_t mChannel = 0;
    uint8_t mInfoVersion[3] = {};
    uint8_t mInfoFeature = 0;
    uint8_t mInfoManufacturer[20] = {};
    uint8_t mInfoControllers[10] = {};
    int16_t mBaudRate = 1000;
    int64_t mCounterStart = 0;
    int64_t mCounterNow = 0;
    int64_t mCounterElapsed = 0;
    int64_t mCounterFrequency = 0;
};
