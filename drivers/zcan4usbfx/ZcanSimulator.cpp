// ZCAN4USBFX.DLL, simulated: the seven entry points of the USB-CAN adapter's
// driver library over a bus that lives in this DLL, plus the ZcanSim* control
// exports through which tests and the demo put frames on the bus, take what
// was sent and choose the statuses the entry points answer.
//
// It stands in for the vendor's library on a machine without the adapter; it
// is not part of the plug-in. Every export is __stdcall with an undecorated
// name (the build links with --kill-at). The same source builds the variants
// that lack one vendor entry point: ZCANSIM_WITHOUT_<EntryPoint> leaves it out.
//
// One lock guards all state. Readers poll GetNumCANMess from several threads
// without pause, so no call holds the lock for longer than a few copies.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <string>

#define ZCAN_EXPORT extern "C" __declspec(dllexport)

namespace {

enum EntryPoint {
    kSetCANBaud,
    kResetInterface,
    kSendCANMess,
    kRecCANMess,
    kGetCANMess,
    kGetNumCANMess,
    kGetInfo,
    kEntryPointCount
};

const char* const kEntryPointNames[kEntryPointCount] = {
    "SetCANBaud", "ResetInterface", "SendCANMess", "RecCANMess", "GetCANMess", "GetNumCANMess", "GetInfo",
};

int entryPointIndex(const char* name) {
    if (!name)
        return -1;
    for (int i = 0; i < kEntryPointCount; ++i)
        if (std::strcmp(name, kEntryPointNames[i]) == 0)
            return i;
    return -1;
}

// Both stores keep the newest frames up to this many.
constexpr size_t kMaxFrames = 1000000;
// The call log keeps the first lines only.
constexpr int kMaxLogLines = 4096;

struct Frame {
    uint32_t id = 0;
    uint8_t data[8] = {};
    uint8_t length = 0; // received: the record's length field (0..15); sent: data bytes (0..8)
};

struct Info {
    uint8_t version[3];
    uint8_t feature;
    uint8_t manufacturer[20];
    uint8_t controllers[10];
};

Info defaultInfo() {
    Info info{};
    info.version[0] = 1;
    std::memcpy(info.manufacturer, "Simulated CAN", 13);
    info.controllers[0] = 1; // one controller,
    info.controllers[1] = 1; // an SJA1000
    return info;
}

struct StatusOverride {
    std::optional<int> standing;
    std::deque<int> oneShots;
};

struct State {
    std::deque<Frame> bus;
    std::deque<Frame> sent;
    StatusOverride status[kEntryPointCount];
    int calls[kEntryPointCount] = {};
    std::string log;
    int logLines = 0;
    Info info = defaultInfo();
    bool loopback = false;
};

SRWLOCK gLock = SRWLOCK_INIT;
State* gState = nullptr; // made on first use, freed when the DLL is unloaded

class Guard {
public:
    Guard() {
        AcquireSRWLockExclusive(&gLock);
        if (!gState)
            gState = new State;
    }
    ~Guard() { ReleaseSRWLockExclusive(&gLock); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    State& operator*() const { return *gState; }
    State* operator->() const { return gState; }
};

void push(std::deque<Frame>& store, const Frame& frame) {
    if (store.size() >= kMaxFrames)
        store.pop_front();
    store.push_back(frame);
}

// Counts the call and answers the status the test chose for it, if any:
// a one-shot first, then the standing one.
std::optional<int> takeCall(State& s, EntryPoint entry) {
    ++s.calls[entry];
    StatusOverride& o = s.status[entry];
    if (!o.oneShots.empty()) {
        const int status = o.oneShots.front();
        o.oneShots.pop_front();
        return status;
    }
    return o.standing;
}

void logLine(State& s, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logLine(State& s, const char* format, ...) {
    if (s.logLines >= kMaxLogLines)
        return;
    char line[128];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    s.log += line;
    s.log += '\n';
    ++s.logLines;
}

short toShort(int status) {
    return static_cast<short>(status);
}

// The vendor's library is not reentrant: its callers must never be inside it
// on two threads at once. Each vendor call counts itself in flight, outside
// the state lock, and a call that begins while another is still in flight is
// counted as an overlap. A chosen call time widens the window.
std::atomic<int> gInFlight{0};
std::atomic<int> gOverlaps{0};
std::atomic<int> gCallMicroseconds{0};

class InFlight {
public:
    InFlight() {
        if (gInFlight.fetch_add(1) > 0)
            gOverlaps.fetch_add(1);
        const int microseconds = gCallMicroseconds.load();
        if (microseconds <= 0)
            return;
        LARGE_INTEGER frequency, start, now;
        QueryPerformanceFrequency(&frequency);
        QueryPerformanceCounter(&start);
        const LONGLONG ticks = frequency.QuadPart * microseconds / 1000000;
        do
            QueryPerformanceCounter(&now);
        while (now.QuadPart - start.QuadPart < ticks);
    }
    ~InFlight() { gInFlight.fetch_sub(1); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
};

} // namespace

// A test may fill the stores and unload the DLL without a reset; the heap
// outlives the module, so the state goes with it. At process exit the other
// threads are gone already and nothing needs freeing.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        delete gState;
        gState = nullptr;
    }
    return TRUE;
}

// ---- the vendor's entry points -------------------------------------------------

#ifndef ZCANSIM_WITHOUT_SetCANBaud
ZCAN_EXPORT short WINAPI SetCANBaud(unsigned char device, unsigned char channel, unsigned short baud) {
    InFlight inFlight;
    Guard s;
    logLine(*s, "SetCANBaud(%u,%u,%u)", unsigned(device), unsigned(channel), unsigned(baud));
    return toShort(takeCall(*s, kSetCANBaud).value_or(1));
}
#endif

#ifndef ZCANSIM_WITHOUT_ResetInterface
ZCAN_EXPORT short WINAPI ResetInterface(unsigned char device, unsigned char channel) {
    InFlight inFlight;
    Guard s;
    logLine(*s, "ResetInterface(%u,%u)", unsigned(device), unsigned(channel));
    return toShort(takeCall(*s, kResetInterface).value_or(1));
}
#endif

#ifndef ZCANSIM_WITHOUT_SendCANMess
ZCAN_EXPORT short WINAPI SendCANMess(unsigned char device, unsigned char channel, unsigned long id,
                                     unsigned char object, unsigned char length, unsigned char* data) {
    InFlight inFlight;
    Frame frame;
    frame.id = static_cast<uint32_t>(id);
    frame.length = std::min<uint8_t>(length, 8);
    if (data)
        std::memcpy(frame.data, data, frame.length);

    Guard s;
    logLine(*s, "SendCANMess(%u,%u,%lu,%u,%u)", unsigned(device), unsigned(channel), id, unsigned(object),
            unsigned(length));
    const int status = takeCall(*s, kSendCANMess).value_or(1);
    if (status == 1 || status == 0) {
        push(s->sent, frame);
        if (s->loopback)
            push(s->bus, frame);
    }
    return toShort(status);
}
#endif

#ifndef ZCANSIM_WITHOUT_RecCANMess
ZCAN_EXPORT short WINAPI RecCANMess(unsigned char device, unsigned char channel, unsigned long id,
                                    unsigned char object) {
    InFlight inFlight;
    // Reception is set up, but the simulated bus hands over every frame
    // whatever its identifier: the caller filters.
    Guard s;
    logLine(*s, "RecCANMess(%u,%u,%lu,%u)", unsigned(device), unsigned(channel), id, unsigned(object));
    return toShort(takeCall(*s, kRecCANMess).value_or(1));
}
#endif

#ifndef ZCANSIM_WITHOUT_GetCANMess
// The record: byte 0 zero, byte 1 the length field in bits 0-3, byte 2 zero,
// bytes 3..6 the identifier most significant byte first, bytes 7..14 the
// data, bytes 15..19 zero.
ZCAN_EXPORT short WINAPI GetCANMess(unsigned char device, unsigned char channel, unsigned char* record) {
    InFlight inFlight;
    Frame frame;
    int status;
    {
        Guard s;
        logLine(*s, "GetCANMess(%u,%u)", unsigned(device), unsigned(channel));
        const std::optional<int> chosen = takeCall(*s, kGetCANMess);
        const bool held = !s->bus.empty();
        if (!chosen || *chosen == 1) {
            status = held ? 1 : -1;
        } else {
            // A chosen status is answered whether or not a frame is held; the
            // frame is taken only with a status that is not negative.
            status = *chosen;
        }
        if (!held || status < 0 || !record)
            return toShort(status);
        frame = s->bus.front();
        s->bus.pop_front();
    }
    uint8_t out[20] = {};
    out[1] = frame.length & 0x0F;
    out[3] = uint8_t(frame.id >> 24);
    out[4] = uint8_t(frame.id >> 16);
    out[5] = uint8_t(frame.id >> 8);
    out[6] = uint8_t(frame.id);
    std::memcpy(out + 7, frame.data, 8);
    std::memcpy(record, out, sizeof out);
    return toShort(status);
}
#endif

#ifndef ZCANSIM_WITHOUT_GetNumCANMess
// Polled without pause: counted, but not written to the call log.
ZCAN_EXPORT short WINAPI GetNumCANMess(unsigned char /*device*/, unsigned char /*channel*/) {
    InFlight inFlight;
    Guard s;
    if (const std::optional<int> chosen = takeCall(*s, kGetNumCANMess))
        return toShort(*chosen);
    return toShort(int(std::min<size_t>(s->bus.size(), 32767)));
}
#endif

#ifndef ZCANSIM_WITHOUT_GetInfo
ZCAN_EXPORT short WINAPI GetInfo(unsigned char a, unsigned char b, unsigned char* version3, unsigned char* feature1,
                                 unsigned char* manufacturer20, unsigned char* controllers10) {
    InFlight inFlight;
    Info info;
    int status;
    {
        Guard s;
        logLine(*s, "GetInfo(%u,%u)", unsigned(a), unsigned(b));
        status = takeCall(*s, kGetInfo).value_or(1);
        info = s->info;
    }
    if (version3)
        std::memcpy(version3, info.version, sizeof info.version);
    if (feature1)
        *feature1 = info.feature;
    if (manufacturer20)
        std::memcpy(manufacturer20, info.manufacturer, sizeof info.manufacturer);
    if (controllers10)
        std::memcpy(controllers10, info.controllers, sizeof info.controllers);
    return toShort(status);
}
#endif

// ---- control, for tests and the demo -------------------------------------------

ZCAN_EXPORT void WINAPI ZcanSimReset() {
    State fresh;
    Guard s;
    std::swap(*s, fresh); // the old state is freed after the lock is released
    gOverlaps = 0;
    gCallMicroseconds = 0;
}

ZCAN_EXPORT void WINAPI ZcanSimQueueFrame(unsigned long id, const unsigned char* data, int dataCount, int lengthField) {
    Frame frame;
    frame.id = static_cast<uint32_t>(id);
    const int count = std::clamp(dataCount, 0, 8);
    if (data)
        std::memcpy(frame.data, data, size_t(count));
    frame.length = uint8_t(lengthField < 0 ? count : std::min(lengthField, 15));
    Guard s;
    push(s->bus, frame);
}

ZCAN_EXPORT int WINAPI ZcanSimHeldCount() {
    Guard s;
    return int(s->bus.size());
}

ZCAN_EXPORT int WINAPI ZcanSimTakeSent(unsigned long* id, unsigned char* data8, int* length) {
    Frame frame;
    {
        Guard s;
        if (s->sent.empty())
            return 0;
        frame = s->sent.front();
        s->sent.pop_front();
    }
    if (id)
        *id = frame.id;
    if (data8)
        std::memcpy(data8, frame.data, 8);
    if (length)
        *length = frame.length;
    return 1;
}

ZCAN_EXPORT int WINAPI ZcanSimSentCount() {
    Guard s;
    return int(s->sent.size());
}

ZCAN_EXPORT void WINAPI ZcanSimSetStatus(const char* entryPoint, int status) {
    const int entry = entryPointIndex(entryPoint);
    if (entry < 0)
        return;
    Guard s;
    s->status[entry].standing = status;
}

ZCAN_EXPORT void WINAPI ZcanSimPushStatus(const char* entryPoint, int status) {
    const int entry = entryPointIndex(entryPoint);
    if (entry < 0)
        return;
    Guard s;
    s->status[entry].oneShots.push_back(status);
}

// Drops the standing status and any one-shots not yet answered.
ZCAN_EXPORT void WINAPI ZcanSimClearStatus(const char* entryPoint) {
    const int entry = entryPointIndex(entryPoint);
    if (entry < 0)
        return;
    Guard s;
    s->status[entry] = StatusOverride();
}

ZCAN_EXPORT void WINAPI ZcanSimSetInfo(const unsigned char* version3, unsigned char feature,
                                       const unsigned char* manufacturer20, const unsigned char* controllers10) {
    Info info{};
    if (version3)
        std::memcpy(info.version, version3, sizeof info.version);
    info.feature = feature;
    if (manufacturer20)
        std::memcpy(info.manufacturer, manufacturer20, sizeof info.manufacturer);
    if (controllers10)
        std::memcpy(info.controllers, controllers10, sizeof info.controllers);
    Guard s;
    s->info = info;
}

// Calls of a vendor entry point since the last reset; -1 for an unknown name.
ZCAN_EXPORT int WINAPI ZcanSimCallCount(const char* entryPoint) {
    const int entry = entryPointIndex(entryPoint);
    if (entry < 0)
        return -1;
    Guard s;
    return s->calls[entry];
}

// Like snprintf: answers the length of the whole log and writes as much of it
// as fits, NUL-terminated, when size > 0.
ZCAN_EXPORT int WINAPI ZcanSimCallLog(char* buffer, int size) {
    Guard s;
    const int length = int(s->log.size());
    if (buffer && size > 0) {
        const int n = std::min(length, size - 1);
        std::memcpy(buffer, s->log.data(), size_t(n));
        buffer[n] = '\0';
    }
    return length;
}

ZCAN_EXPORT void WINAPI ZcanSimClearLog() {
    std::string old;
    Guard s;
    std::swap(s->log, old);
    s->logLines = 0;
}

ZCAN_EXPORT void WINAPI ZcanSimSetLoopback(int on) {
    Guard s;
    s->loopback = on != 0;
}

// Each vendor call lasts at least this long (0: as short as it can).
ZCAN_EXPORT void WINAPI ZcanSimSetCallTime(int microseconds) {
    gCallMicroseconds = std::max(microseconds, 0);
}

// Vendor calls that began while another was still in flight, since the last reset.
ZCAN_EXPORT int WINAPI ZcanSimOverlapCount() {
    return gOverlaps.load();
}
