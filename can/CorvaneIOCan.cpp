#include "can/CorvaneIOCan.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "util/CorvaneIOUtilities.h"

namespace {

const std::string canBaudRateList = "10,20,50,100,125,250,500,800,1000";
const std::string canInterfaceList = "0,1,2,3,4,5,6,7,8,9";
const char* const canConfigKeys[5] = {"baud", "readID", "readIDE", "writeID", "writeIDE"};

// The entry points, shared by every instance. Each is read and written as
// one value: per-call threads of one instance may read them while another
// instance's constructor binds them.
std::atomic<CorvaneIOCan::SetCANBaudFn> pSetCANBaud{nullptr};
std::atomic<CorvaneIOCan::ResetInterfaceFn> pResetInterface{nullptr};
std::atomic<CorvaneIOCan::SendCANMessFn> pSendCANMess{nullptr};
std::atomic<CorvaneIOCan::RecCANMessFn> pRecCANMess{nullptr};
std::atomic<CorvaneIOCan::GetCANMessFn> pGetCANMess{nullptr};
std::atomic<CorvaneIOCan::GetNumCANMessFn> pGetNumCANMess{nullptr};
std::atomic<CorvaneIOCan::GetInfoFn> pGetInfo{nullptr};

int64_t counterNow() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

std::string number(long long value) {
    return std::to_string(value);
}

const char* controllerName(uint8_t code) {
    switch (code) {
    case 0: return "82C200;";
    case 1: return "SJA1000;";
    case 2: return "80C591;";
    case 3: return "80C592;";
    case 16: return "MCP2510;";
    case 20: return "C505C;";
    case 21: return "MCP2515;";
    case 22: return "C161;";
    case 23: return "C164;";
    case 24: return "C167;";
    case 25: return "81C90;";
    case 26: return "81C91;";
    case 40: return "AN82527;";
    case 41: return "AN87C196CA;";
    case 42: return "AN87C196CB;";
    case 60: return "68HC05;";
    case 61: return "68HC08;";
    case 62: return "68HC912;";
    case 63: return "68376;";
    case 64: return "MPC555;";
    default: return nullptr;
    }
}

// The data length of a received record: bits 0-3 of byte 1, a code above 8
// counting as 8.
unsigned frameLength(const uint8_t* record) {
    return std::min(unsigned(record[1] & 0x0F), 8u);
}

// A fetch of status 0 took a frame off the driver, as a send of status 0
// counts as sent; other statuses that are not negative end a read with
// their text.
bool fetchDelivers(int status) {
    return status == 1 || status == 0;
}

// A lock that serves its waiters in the order they came. The reads poll the
// driver without pause, each poll under the lock; with a lock that lets the
// releasing thread take it straight back, a poller could keep a writer or the
// main thread out for the whole of its time-out.
class CanFairLock {
public:
    void lock() {
        const uint32_t ticket = mNext.fetch_add(1, std::memory_order_relaxed);
        for (unsigned spins = 0; mServing.load(std::memory_order_acquire) != ticket; ++spins) {
            // A waiter, not a poller: after a short spin it gives the holder
            // the processor.
            if (spins > 64)
                std::this_thread::yield();
        }
    }
    void unlock() { mServing.fetch_add(1, std::memory_order_release); }

private:
    std::atomic<uint32_t> mNext{0};
    std::atomic<uint32_t> mServing{0};
};

// The driver guard. The driver and its adapter channel belong to the whole
// process, so two plug-in instances in one browser must not call it at once;
// the guard also covers the fields of every instance that the driver calls
// read and write.
CanFairLock driverLock;
using DriverGuard = std::lock_guard<CanFairLock>;

} // namespace

CorvaneIOCan::CorvaneIOCan(const FB::BrowserHostPtr& host) : mHost(host) {
    if (FB::DOM::WindowPtr window = mHost->getDOMWindow())
        mConsole = window->getConsole();

    mLibrary = LoadLibraryW(L"ZCAN4USBFX.DLL");
    if (!mLibrary) {
        log("CorvaneIOCan:ZCAN4USBFX.DLL NOT LOADED", 0);
        return;
    }
    log("ZCAN4USBFX.DLL loaded at " + number(static_cast<int32_t>(reinterpret_cast<uintptr_t>(mLibrary))), 0);

    auto bind = [this](auto& entry, const char* name) {
        using Fn = typename std::decay_t<decltype(entry)>::value_type;
        FARPROC address = GetProcAddress(mLibrary, name);
        entry.store(reinterpret_cast<Fn>(reinterpret_cast<void*>(address)));
        if (!address)
            log(std::string(name) + " not found in ZCAN4USBFX.DLL", 0);
        else
            log(std::string(name) + " loaded at " +
                    number(static_cast<int32_t>(reinterpret_cast<uintptr_t>(address))), 0);
    };
    bind(pSetCANBaud, "SetCANBaud");
    bind(pResetInterface, "ResetInterface");
    bind(pSendCANMess, "SendCANMess");
    bind(pRecCANMess, "RecCANMess");
    bind(pGetCANMess, "GetCANMess");
    bind(pGetNumCANMess, "GetNumCANMess");
    bind(pGetInfo, "GetInfo");

    {
        DriverGuard guard(driverLock);
        mStatus = 1;
        mDevice = 0;
        mChannel = 0;
        mBaudRate = 1000;
        // The adapter's set-up; the statuses are kept but not looked at.
        if (auto reset = pResetInterface.load())
            mStatus = reset(mDevice, mChannel);
        if (auto baud = pSetCANBaud.load())
            mStatus = baud(mDevice, mChannel, static_cast<unsigned short>(mBaudRate));
        mReadID = static_cast<int32_t>(0x93010020u);
        mWriteID = static_cast<int32_t>(0x94000120u);
        mReadExtendedId = true;
        mWriteExtendedId = true;
        mReadObject = 6;
        if (auto receive = pRecCANMess.load())
            mStatus = receive(mDevice, mChannel, static_cast<unsigned long>(static_cast<uint32_t>(mReadID)),
                              mReadObject);
        mWriteObject = 7;
        mWriteLength = 8;
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        mCounterFrequency = frequency.QuadPart;
    }
    log("QueryPerformanceFrequency: " + number(mCounterFrequency), 0);
}

CorvaneIOCan::~CorvaneIOCan() {
    if (mLibrary)
        FreeLibrary(mLibrary);
}

std::string CorvaneIOCan::openCan(const std::string& config) {
    return split(config, ',').size() == 4 ? "Ok." : "Fail. Incorrect input parameter";
}

int CorvaneIOCan::closeCan() {
    return 0;
}

std::string CorvaneIOCan::getBaudRates() {
    return canBaudRateList;
}

std::string CorvaneIOCan::getInterfaces() {
    return canInterfaceList;
}

std::string CorvaneIOCan::statusText() const {
    DriverGuard guard(driverLock);
    return statusText(mStatus);
}

std::string CorvaneIOCan::statusText(int status) {
    switch (status) {
    case 1: return "Success";
    case -1: return "for generic fail (no board present)";
    case -2: return "for no response";
    case -3: return "for improper calling parameter";
    case -4: return "for improper response";
    case -5: return "if more than one unit responded";
    case -6: return "if system is busy at this time";
    case -7: return "for failed in bulk write";
    case -8: return "for failed in bulk read";
    case -9: return "for interface not responding";
    case -10: return "if interface config file not loaded properly";
    case -11: return "start driver routine failed";
    case -12: return "load driver routine failed";
    case -13: return "could not open device";
    case -14: return "could not open ISR device";
    case -15: return "could not open ISR thread";
    case -16: return "driver already loaded";
    default: return "undefined(" + number(status) + ");";
    }
}

void CorvaneIOCan::log(const std::string& text, int level) {
    if (!mConsole || level >= mDebugLevel.load())
        return;
    try {
        // From a per-call thread this waits for the main thread; no guard
        // of this component is held here.
        mConsole->Invoke("log", FB::VariantList{text});
    } catch (...) {
        // A line the console cannot take is dropped.
    }
}

bool CorvaneIOCan::cancelled() const {
    return mHost->isShutDown();
}

void CorvaneIOCan::answer(const FB::JSObjectPtr& callback, const char* event, std::string text) {
    // Moved, not copied: a read's text can be long.
    FB::invokeAsync(callback, event, FB::makeVariantList(std::move(text)));
}

int64_t CorvaneIOCan::tickLimit(int timeoutMs) const {
    return static_cast<int64_t>(timeoutMs) * mCounterFrequency / 1000;
}

// ---- configuration --------------------------------------------------------

int32_t CorvaneIOCan::makeCanId(int32_t id, bool extended) {
    const uint32_t bits = static_cast<uint32_t>(id) & 0x7FFFFFFFu;
    return static_cast<int32_t>(extended ? (bits | 0x80000000u) : bits);
}

bool CorvaneIOCan::setConfig(int index, FB::variant value) {
    const bool isNumber = value.is_of_type<int>() || value.is_of_type<long>() || value.is_of_type<double>();
    const bool isFlag = value.is_of_type<bool>();
    const std::string key = canConfigKeys[index];
    const std::string got = std::string(" Got ") + value.get_type_name() + " instead";
    std::unique_lock<CanFairLock> guard(driverLock, std::defer_lock);

    switch (index) {
    case 0: {
        if (!isNumber) {
            log("CorvaneIOCan::setConfig => baud is not int, long or double." + got, 0);
            return false;
        }
        guard.lock();
        const int16_t old = mBaudRate;
        guard.unlock();
        log("mBaudRate was " + number(old), 0);
        // A double beyond the signed 32-bit range raises the conversion
        // error, which leaves configCan.
        const int converted = value.convert_cast<int>();
        guard.lock();
        mBaudRate = static_cast<int16_t>(static_cast<uint16_t>(converted & 0xFFFF));
        const int16_t now = mBaudRate;
        guard.unlock();
        log("mBaudRate set to " + number(now), 0);
        return true;
    }
    case 1:
    case 3: {
        const bool read = index == 1;
        const char* field = read ? "mReadID" : "mWriteID";
        if (!isNumber) {
            log("CorvaneIOCan::setConfig => " + key + " is not int, long or double." + got, 0);
            return false;
        }
        const int converted = value.convert_cast<int>();
        guard.lock();
        int32_t& id = read ? mReadID : mWriteID;
        const int32_t old = id;
        id = makeCanId(converted, read ? mReadExtendedId : mWriteExtendedId);
        const int32_t now = id;
        guard.unlock();
        log(std::string(field) + " was " + number(old), 0);
        log(std::string(field) + " got " + number(converted), 0);
        log(std::string(field) + " set to " + number(now), 0);
        return true;
    }
    case 2:
    case 4: {
        const bool read = index == 2;
        if (!isFlag) {
            log("CorvaneIOCan::setConfig => " + key + " is not bool." + got, 0);
            return false;
        }
        const bool flag = value.cast<bool>();
        guard.lock();
        int32_t& id = read ? mReadID : mWriteID;
        (read ? mReadExtendedId : mWriteExtendedId) = flag;
        const int32_t old = id;
        id = makeCanId(id, flag);
        const int32_t now = id;
        guard.unlock();
        const std::string field = read ? "mReadID" : "mWriteID";
        log(field + " was " + number(old), 0);
        log(std::string(read ? "mReadExtendedId" : "mWriteExtendedId") + " set to " + (flag ? "1" : "0"), 0);
        log(field + " set to " + number(now), 0);
        return true;
    }
    default:
        return false;
    }
}

template <class Call> bool CorvaneIOCan::setUpStep(const char* name, bool bound, Call call) {
    if (!bound) {
        log(std::string("CorvaneIOCan::configCan => ") + name + " not found in ZCAN4USBFX.DLL", 0);
        return false;
    }
    int status;
    {
        DriverGuard guard(driverLock);
        mStatus = call();
        status = mStatus;
    }
    if (status < 0) {
        log(std::string("CorvaneIOCan::configCan => ") + name + " " + statusText(status), 0);
        return false;
    }
    return true;
}

bool CorvaneIOCan::configCan(const FB::JSObjectPtr& config) {
    bool ok = true;
    for (int index = 0; index < 5; ++index) {
        const std::string key = canConfigKeys[index];
        FB::variant value;
        const bool present = config->HasProperty(key) && !(value = config->GetProperty(key)).is_null();
        if (!present)
            log("CorvaneIOCan::configCan => property " + key + " not found", 0);
        else if (ok)
            ok = setConfig(index, value);
    }
    if (!ok) {
        log("CorvaneIOCan::configCan => property did not convert_cast correctly", 0);
        return false;
    }
    auto reset = pResetInterface.load();
    auto baud = pSetCANBaud.load();
    auto receive = pRecCANMess.load();
    if (!setUpStep("ResetInterface", reset != nullptr, [&] { return reset(mDevice, mChannel); }))
        return false;
    if (!setUpStep("SetCANBaud", baud != nullptr,
                   [&] { return baud(mDevice, mChannel, static_cast<unsigned short>(mBaudRate)); }))
        return false;
    if (!setUpStep("RecCANMess", receive != nullptr, [&] {
            return receive(mDevice, mChannel, static_cast<unsigned long>(static_cast<uint32_t>(mReadID)),
                           mReadObject);
        }))
        return false;
    log("Succesfully configured", 0);
    return true;
}

std::string CorvaneIOCan::getConfig() {
    DriverGuard guard(driverLock);
    const auto id29 = [](int32_t id) { return number(static_cast<uint32_t>(id) & 0x1FFFFFFFu); };
    return std::string("{\"") + canConfigKeys[0] + "\":" + number(mBaudRate) + ",\"" + canConfigKeys[1] +
           "\":" + id29(mReadID) + ",\"" + canConfigKeys[2] + "\":" + (mReadExtendedId ? "true" : "false") +
           ",\"" + canConfigKeys[3] + "\":" + id29(mWriteID) + ",\"" + canConfigKeys[4] +
           "\":" + (mWriteExtendedId ? "true" : "false") + "}";
}

// ---- traffic --------------------------------------------------------------

uint32_t CorvaneIOCan::readBigEndianId(const uint8_t* record) {
    return (uint32_t(record[3]) << 24) | (uint32_t(record[4]) << 16) | (uint32_t(record[5]) << 8) |
           uint32_t(record[6]);
}

// A read's place in the queue for the turn, left on every way out.
class CorvaneIOCan::ReadTurn {
public:
    explicit ReadTurn(CorvaneIOCan& can) : mCan(can) {
        std::lock_guard<FB::SlimLock> lock(mCan.mTurnLock);
        mTicket = mCan.mNextTurn++;
        mCan.mTurns.push_back(mTicket);
    }
    ~ReadTurn() { leave(); }
    ReadTurn(const ReadTurn&) = delete;
    ReadTurn& operator=(const ReadTurn&) = delete;

    uint64_t ticket() const { return mTicket; }
    // Hands the turn on: once a read has fetched its last frame, the next
    // read need not wait for its console line and its event.
    void leave() {
        if (mLeft)
            return;
        mLeft = true;
        {
            std::lock_guard<FB::SlimLock> lock(mCan.mTurnLock);
            mCan.mTurns.erase(std::find(mCan.mTurns.begin(), mCan.mTurns.end(), mTicket));
        }
        mCan.mTurnChanged.notify_all();
    }

private:
    CorvaneIOCan& mCan;
    uint64_t mTicket = 0;
    bool mLeft = false;
};

// Waits until the ticket has the turn, within the read's own time-out: the
// time spent waiting for the turn counts. A read whose time-out has passed
// gives up unless the turn is free at once; a host that shuts down ends the
// wait too. The wait sleeps in short slices, so a shut-down is seen promptly.
bool CorvaneIOCan::awaitTurn(uint64_t ticket, int64_t start, int64_t limit) {
    std::unique_lock<FB::SlimLock> lock(mTurnLock);
    for (;;) {
        if (mTurns.front() == ticket)
            return true;
        const int64_t left = limit - (counterNow() - start);
        if (left <= 0 || cancelled())
            return false;
        const int64_t microseconds = std::min<int64_t>(left * 1000000 / mCounterFrequency + 1, 20000);
        mTurnChanged.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds),
                                [&] { return mTurns.front() == ticket; });
    }
}

bool CorvaneIOCan::WaitUntilReceiveMessageOrTimeout(int64_t start, int64_t limit, Fetch& fetch) {
    auto pending = pGetNumCANMess.load();
    auto get = pGetCANMess.load();
    // Busy polling: one driver poll and one counter reading per round, with
    // no pause between rounds. The poll that finds a frame and the fetch of
    // that frame share one hold of the guard, so no other caller can take
    // the frame in between. A host that has shut down ends the wait, so that
    // no thread of a page that is gone polls on to its time-out.
    for (;;) {
        int64_t elapsed;
        {
            DriverGuard guard(driverLock);
            const bool found = pending(mDevice, mChannel) != 0;
            mCounterStart = start;
            mCounterNow = counterNow();
            mCounterElapsed = mCounterNow - start;
            elapsed = mCounterElapsed;
            if (found) {
                // A record of the call's own, cleared: a fetch that writes no
                // frame leaves nothing of an earlier one in it.
                std::memset(fetch.record, 0, sizeof fetch.record);
                mStatus = get(mDevice, mChannel, fetch.record);
                fetch.status = mStatus;
                std::memcpy(mReadRecord, fetch.record, sizeof mReadRecord);
                fetch.readId = mReadID;
                fetch.elapsed = elapsed;
                return true;
            }
        }
        if (elapsed >= limit || cancelled())
            return false;
    }
}

CorvaneIOCan::Next CorvaneIOCan::nextOwnFrame(int64_t start, int64_t limit, bool logForeign, Fetch& fetch) {
    for (;;) {
        if (!WaitUntilReceiveMessageOrTimeout(start, limit, fetch))
            return Next::TimedOut;
        if (fetch.status < 0)
            return Next::Failed;
        // The frame's identifier with bit 31 set must equal the receive
        // identifier: while its extended flag is cleared, no frame matches.
        const uint32_t receivedId = readBigEndianId(fetch.record);
        if ((receivedId | 0x80000000u) == static_cast<uint32_t>(fetch.readId))
            return Next::Own;
        if (logForeign)
            log("read(): receivedId:" + number(static_cast<int32_t>(receivedId)) +
                    " mReadID:" + number(fetch.readId & 0x7FFFFFF), 0);
        // Traffic of others goes on within the same wait: it must not keep
        // the read from ever timing out.
        if (fetch.elapsed >= limit)
            return Next::TimedOut;
    }
}

void CorvaneIOCan::read(unsigned int count, const FB::JSObjectPtr& callback, int timeoutMs) {
    if (!pGetNumCANMess.load() || !pGetCANMess.load()) {
        answer(callback, "error", "Not implemented");
        return;
    }
    const int64_t limit = tickLimit(timeoutMs);
    // The time-out bounds the wait for the first frame from the call's start,
    // its wait for the turn included, and then each gap between its own frames.
    int64_t start = counterNow();
    ReadTurn turn(*this);
    if (!awaitTurn(turn.ticket(), start, limit)) {
        answer(callback, "error", "read: WaitUntilReceiveMessageOrTimeout == false buffer empty");
        return;
    }

    // The length comes from the message's first two bytes, which the first
    // frame may not both carry; the buffer is made once it is known.
    uint8_t head[2] = {};
    std::vector<uint8_t> buffer;
    uint32_t packetSize = 0;
    uint32_t packetOffset = 0;
    bool sized = false;
    int status = 1;
    const auto gathered = [&](uint32_t most) {
        return bytesToDecimalList(sized ? buffer.data() : head, static_cast<int>(std::min(most, packetOffset)));
    };
    do {
        Fetch fetch;
        const Next next = nextOwnFrame(start, limit, true, fetch);
        if (next != Next::Own) {
            turn.leave();
            if (next == Next::Failed)
                answer(callback, "error", "read::GetCANMess " + statusText(fetch.status));
            else if (packetOffset == 0)
                answer(callback, "error", "read: WaitUntilReceiveMessageOrTimeout == false buffer empty");
            else
                answer(callback, "error", "read: WaitUntilReceiveMessageOrTimeout == false " + gathered(count));
            return;
        }
        status = fetch.status;
        const uint8_t* data = fetch.record + 7;
        const uint32_t n = frameLength(fetch.record);
        uint32_t taken = 0;
        while (!sized && taken < n) {
            head[packetOffset++] = data[taken++];
            if (packetOffset == 2) {
                sized = true;
                packetSize = uint32_t(head[0]) + 256u * uint32_t(head[1]) + 2u;
                buffer.assign(packetSize, 0);
                std::memcpy(buffer.data(), head, 2);
            }
        }
        if (sized) {
            const uint32_t more = std::min(n - taken, packetSize - packetOffset);
            std::memcpy(buffer.data() + packetOffset, data + taken, more);
            packetOffset += more;
        }
        if (sized && packetOffset >= packetSize)
            turn.leave();
        log(" packetSize:" + number(packetSize) + " packetOffset:" + number(packetOffset), 0);
        start = counterNow();
    } while (!sized || packetSize > packetOffset);

    if (fetchDelivers(status))
        answer(callback, "done", gathered(count));
    else
        answer(callback, "error", statusText(status));
}

void CorvaneIOCan::readRaw(unsigned int count, const FB::JSObjectPtr& callback, int timeoutMs) {
    if (!pGetNumCANMess.load() || !pGetCANMess.load()) {
        answer(callback, "error", "Not implemented");
        return;
    }
    const int64_t limit = tickLimit(timeoutMs);
    const int64_t start = counterNow();
    ReadTurn turn(*this);
    Fetch fetch;
    const Next next =
        awaitTurn(turn.ticket(), start, limit) ? nextOwnFrame(start, limit, false, fetch) : Next::TimedOut;
    turn.leave();
    if (next == Next::TimedOut)
        answer(callback, "error", "read: WaitUntilReceiveMessageOrTimeout == false buffer empty");
    else if (next == Next::Failed)
        answer(callback, "error", "read::GetCANMess " + statusText(fetch.status));
    else if (!fetchDelivers(fetch.status))
        answer(callback, "error", statusText(fetch.status));
    else
        answer(callback, "done",
               bytesToDecimalList(fetch.record + 7, static_cast<int>(std::min(frameLength(fetch.record), count))));
}

void CorvaneIOCan::write(const std::string& byteList, const FB::JSObjectPtr& callback, int timeoutMs) {
    auto send = pSendCANMess.load();
    if (!send) {
        answer(callback, "error", "Not implemented");
        return;
    }
    std::unique_ptr<unsigned char[]> bytes;
    int total;
    try {
        unsigned char* raw = nullptr;
        total = decimalListToBytes(byteList, raw);
        bytes.reset(raw);
    } catch (const std::exception&) {
        answer(callback, "error", "Fail. Incorrect input parameter");
        return;
    }
    const int64_t limit = tickLimit(timeoutMs);

    // Whole frames of 8, then the rest; no bytes still make one empty frame.
    int offset = 0;
    do {
        const int length = std::min(8, total - offset);
        const int64_t start = counterNow();
        int status;
        for (;;) {
            int64_t elapsed;
            uint8_t first = 0, second = 0;
            {
                DriverGuard guard(driverLock);
                mWriteLength = static_cast<uint8_t>(length);
                std::memcpy(mWriteData, bytes.get() + offset, static_cast<size_t>(length));
                mCounterStart = start;
                mStatus = send(mDevice, mChannel, static_cast<unsigned long>(static_cast<uint32_t>(mWriteID)),
                               mWriteObject, mWriteLength, mWriteData);
                mCounterNow = counterNow();
                mCounterElapsed = mCounterNow - start;
                elapsed = mCounterElapsed;
                status = mStatus;
                if (status == 0) {
                    first = mWriteData[0];
                    second = mWriteData[1];
                    mStatus = 1;
                }
            }
            if (status == 0) {
                log("0 == mStatus: mWriteData[0]:" + number(first) + " mWriteData[1]:" + number(second), 0);
                status = 1;
            } else if (status == -4) {
                log("-4 == mStatus", -1);
            }
            if (status == 1 || elapsed >= limit || cancelled())
                break;
        }
        if (status != 1) {
            answer(callback, "error", "write::SendCANMess " + statusText(status));
            return;
        }
        offset += length;
    } while (offset < total);
    answer(callback, "done", statusText(1));
}

// ---- device information -----------------------------------------------------

std::string CorvaneIOCan::getDevices() {
    auto info = pGetInfo.load();
    if (!info)
        return "Not implemented";
    int status;
    uint8_t version[3], feature, manufacturer[20], controllers[10];
    {
        DriverGuard guard(driverLock);
        status = info(0, 0, mInfoVersion, &mInfoFeature, mInfoManufacturer, mInfoControllers);
        std::memcpy(version, mInfoVersion, sizeof version);
        feature = mInfoFeature;
        std::memcpy(manufacturer, mInfoManufacturer, sizeof manufacturer);
        std::memcpy(controllers, mInfoControllers, sizeof controllers);
    }
    if (status != 1)
        return "GetInfo Error Code: " + number(status);
    const size_t nameLength =
        std::find(manufacturer, manufacturer + sizeof manufacturer, 0) - manufacturer;
    std::string text = "Version:" + number(version[0]) + "." + number(version[1]) + ",Feature:" + number(feature) +
                       ",Manufacture:" + std::string(reinterpret_cast<const char*>(manufacturer), nameLength) +
                       ",CANControllers:";
    const unsigned controllerCount = std::min(unsigned(controllers[0]), 9u);
    for (unsigned i = 1; i <= controllerCount; ++i) {
        if (const char* name = controllerName(controllers[i]))
            text += name;
        else
            text += "undefined(" + number(controllers[i]) + ");";
    }
    return text;
}
