#include "serial/CorvaneIOSerial.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "util/CorvaneIOUtilities.h"

namespace {

const char* const kNotOpened = "The serial port has not been opened";
const char* const kBadInput = "Fail. Incorrect input parameter";
const char* const kOutOfMemory = "Fail. Out of memory.";
const char* const kWriteCut = "Fail. Wrote less data than expected (or time-out occured)";
const char* const kNothingRead = "Fail. Couldn't read anything.";
const char* const kReadShort = "Timeout before all the requested bytes were read.";

// The Ports device setup class, {4D36E978-E325-11CE-BFC1-08002BE10318}.
const GUID kPortsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

long long usSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// Whole milliseconds of a wait in microseconds, rounded up.
DWORD wholeMs(unsigned long long us) {
    return static_cast<DWORD>((us + 999) / 1000);
}

// A page's time-out: -1 stands for the default, any other negative value is
// its unsigned 32-bit pattern.
DWORD pageTimeout(int timeoutMs, DWORD fallback) {
    return timeoutMs == -1 ? fallback : static_cast<DWORD>(timeoutMs);
}

// The port lock for one scope: PortHold for the per-call threads, UrgentHold
// for the main thread.
template <void (SerialPortLock::*Take)()> class Hold {
public:
    explicit Hold(SerialPortLock& lock) : mLock(lock) { (mLock.*Take)(); }
    ~Hold() { mLock.unlock(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    SerialPortLock& mLock;
};
using PortHold = Hold<&SerialPortLock::lock>;
using WriteHold = Hold<&SerialPortLock::lockToWrite>;
using UrgentHold = Hold<&SerialPortLock::lockUrgent>;

// Counts one under way for the scope.
class Counted {
public:
    explicit Counted(std::atomic<unsigned>& count) : mCount(count) { ++mCount; }
    ~Counted() { --mCount; }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

private:
    std::atomic<unsigned>& mCount;
};

bool sameTimeouts(const COMMTIMEOUTS& a, const COMMTIMEOUTS& b) {
    return a.ReadIntervalTimeout == b.ReadIntervalTimeout &&
           a.ReadTotalTimeoutMultiplier == b.ReadTotalTimeoutMultiplier &&
           a.ReadTotalTimeoutConstant == b.ReadTotalTimeoutConstant &&
           a.WriteTotalTimeoutMultiplier == b.WriteTotalTimeoutMultiplier &&
           a.WriteTotalTimeoutConstant == b.WriteTotalTimeoutConstant;
}

// The time one character takes on the line, in whole milliseconds rounded
// up and at least 1: start bit, data bits, parity bit and stop bits at the
// port's bit rate.
DWORD characterTimeMs(const DCB& dcb) {
    if (dcb.BaudRate == 0)
        return 1;
    const double stopBits = dcb.StopBits == ONESTOPBIT ? 1.0 : dcb.StopBits == ONE5STOPBITS ? 1.5 : 2.0;
    const double bits = 1.0 + dcb.ByteSize + (dcb.Parity == NOPARITY ? 0.0 : 1.0) + stopBits;
    const double ms = bits * 1000.0 / dcb.BaudRate;
    return std::max<DWORD>(1, static_cast<DWORD>(ms + 0.999));
}

// UTF-16 from the system as UTF-8 for the page; unpaired surrogates become
// U+FFFD.
std::string toUtf8(const std::wstring& text) {
    if (text.empty())
        return std::string();
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    if (size <= 0)
        return std::string();
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size, nullptr, nullptr);
    return out;
}

// The text at the start of a buffer of wide characters, up to its first NUL
// and never beyond the given number of characters.
std::wstring textUpTo(const wchar_t* buffer, size_t maxChars) {
    return std::wstring(buffer, std::find(buffer, buffer + maxChars, L'\0'));
}

// The names in the system's serial-port map, in the order the map gives
// them. A value that does not fit the buffers is skipped.
std::vector<std::wstring> mappedPortNames() {
    std::vector<std::wstring> names;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return names;
    DWORD valueCount = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &valueCount, nullptr, nullptr,
                         nullptr, nullptr) != ERROR_SUCCESS) {
        RegCloseKey(key);
        return names;
    }
    constexpr DWORD kNameChars = 16383;
    constexpr DWORD kDataBytes = 32768;
    // Each buffer has room for a terminator beyond the size passed.
    std::vector<wchar_t> name(kNameChars + 1);
    std::vector<wchar_t> data(kDataBytes / sizeof(wchar_t) + 1);
    for (DWORD index = 0;; ++index) {
        DWORD nameChars = kNameChars;
        DWORD dataBytes = kDataBytes;
        DWORD type = 0;
        const LONG result = RegEnumValueW(key, index, name.data(), &nameChars, nullptr, &type,
                                          reinterpret_cast<BYTE*>(data.data()), &dataBytes);
        if (result == ERROR_MORE_DATA)
            continue;
        if (result != ERROR_SUCCESS)
            break;
        if (type == REG_SZ)
            names.push_back(textUpTo(data.data(), std::min<DWORD>(dataBytes, kDataBytes) / sizeof(wchar_t)));
    }
    RegCloseKey(key);
    return names;
}

const CorvaneIOSerial::System kRealSystem = {
    &::CloseHandle,
    &::GetCommState,
    &::SetCommState,
    &::GetCommTimeouts,
    &::SetCommTimeouts,
    &::ReadFile,
    &::WriteFile,
    &::SetupDiGetClassDevsW,
    &::SetupDiEnumDeviceInfo,
    &::SetupDiOpenDevRegKey,
    &::SetupDiGetDeviceRegistryPropertyW,
    &::SetupDiDestroyDeviceInfoList,
};

CorvaneIOSerial::System gSystem = kRealSystem;

// The read members of the time-outs for one ReadFile of a read: return at
// once with a waiting byte, else with the next byte as soon as it comes,
// else with nothing after waitMs. A wait of 0 returns at once either way.
void setReadWait(COMMTIMEOUTS& timeouts, DWORD waitMs) {
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = waitMs == 0 ? 0 : MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = waitMs;
}

} // namespace

// ---- the port lock ---------------------------------------------------------

void SerialPortLock::takeTurn(std::unique_lock<FB::SlimLock>& guard) {
    const uint64_t ticket = mNextTicket++;
    mFree.wait(guard, [&] { return !mHeld && mUrgentWaiting == 0 && mServing == ticket; });
    mHeld = true;
    ++mServing;
}

void SerialPortLock::lock() {
    std::unique_lock<FB::SlimLock> guard(mMutex);
    takeTurn(guard);
}

void SerialPortLock::announceWrite() {
    std::lock_guard<FB::SlimLock> guard(mMutex);
    ++mWritesWaiting;
}

// The turn of an announced write: it stays counted as waiting until it
// holds the lock.
void SerialPortLock::takeWriteTurn(std::unique_lock<FB::SlimLock>& guard) {
    ++mWritesQueued;
    takeTurn(guard);
    --mWritesQueued;
    --mWritesWaiting;
}

void SerialPortLock::lockToWrite() {
    std::unique_lock<FB::SlimLock> guard(mMutex);
    takeWriteTurn(guard);
}

void SerialPortLock::lockUrgent() {
    std::unique_lock<FB::SlimLock> guard(mMutex);
    ++mUrgentWaiting;
    mFree.wait(guard, [&] { return !mHeld; });
    --mUrgentWaiting;
    mHeld = true;
}

void SerialPortLock::unlock() {
    {
        std::lock_guard<FB::SlimLock> guard(mMutex);
        mHeld = false;
    }
    mFree.notify_all();
}

// Releasing and queueing again happen in one step: the threads that wait see
// a write waiting from the moment they get the lock.
void SerialPortLock::letWaitingIn() {
    std::unique_lock<FB::SlimLock> guard(mMutex);
    mHeld = false;
    ++mWritesWaiting;
    mFree.notify_all();
    takeWriteTurn(guard);
}

bool SerialPortLock::othersWaiting() {
    std::lock_guard<FB::SlimLock> guard(mMutex);
    return mUrgentWaiting > 0 || mWritesWaiting > 0 || mNextTicket != mServing;
}

bool SerialPortLock::urgentWaiting() {
    std::lock_guard<FB::SlimLock> guard(mMutex);
    return mUrgentWaiting > 0;
}

bool SerialPortLock::writeWaiting() {
    std::lock_guard<FB::SlimLock> guard(mMutex);
    return mWritesWaiting > 0;
}

bool SerialPortLock::readsWaiting() {
    std::lock_guard<FB::SlimLock> guard(mMutex);
    return mNextTicket - mServing > mWritesQueued;
}

// ---- the component ----------------------------------------------------------

CorvaneIOSerial::System& CorvaneIOSerial::system() {
    return gSystem;
}

const CorvaneIOSerial::System& CorvaneIOSerial::realSystem() {
    return kRealSystem;
}

CorvaneIOSerial::CorvaneIOSerial(const FB::BrowserHostPtr& host) : mHost(host) {
    if (FB::DOM::WindowPtr window = mHost->getDOMWindow())
        mConsole = window->getConsole();
}

CorvaneIOSerial::~CorvaneIOSerial() {
    UrgentHold hold(mPortLock);
    closeLocked(false);
}

void CorvaneIOSerial::log(const std::string& text, int level) {
    if (!mConsole || level >= mDebugLevel.load())
        return;
    try {
        mConsole->Invoke("log", FB::VariantList{text});
    } catch (...) {
        // A line the console cannot take is dropped.
    }
}

bool CorvaneIOSerial::stopping() const {
    return !mHost || mHost->isShutDown();
}

// ---- opening and closing ------------------------------------------------------

std::wstring CorvaneIOSerial::devicePath(const std::string& portField) {
    std::wstring path = L"\\\\.\\";
    if (portField.empty())
        return path + L"COM1";
    for (unsigned char c : portField)
        path += static_cast<wchar_t>(c);
    return path;
}

bool CorvaneIOSerial::parseBaudRate(const std::string& field, int32_t& rate) {
    if (field.empty()) {
        rate = 9600;
        return true;
    }
    const char* begin = field.c_str();
    const char* p = begin;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    const char* digits = p;
    if (*digits == '+' || *digits == '-')
        ++digits;
    if (*digits < '0' || *digits > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(p, &end, 10);
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
        return false;
    rate = static_cast<int32_t>(value);
    return true;
}

// The code of a word of the configuration text, compared whole; any other
// word gives the first entry's code.
struct WordCode {
    const char* word;
    BYTE code;
};
template <size_t N> BYTE lookUpWord(const std::string& field, const WordCode (&table)[N]) {
    for (const WordCode& entry : table)
        if (field == entry.word)
            return entry.code;
    return table[0].code;
}

BYTE CorvaneIOSerial::parseParity(const std::string& field) {
    static const WordCode table[] = {
        {"NO", NOPARITY}, {"ODD", ODDPARITY}, {"EVEN", EVENPARITY}, {"MARK", MARKPARITY}, {"SPACE", SPACEPARITY}};
    return lookUpWord(field, table);
}

BYTE CorvaneIOSerial::parseStopBits(const std::string& field) {
    static const WordCode table[] = {{"ONE", ONESTOPBIT}, {"ONEFIVE", ONE5STOPBITS}, {"TWO", TWOSTOPBITS}};
    return lookUpWord(field, table);
}

bool CorvaneIOSerial::isSerialPortName(const std::string& portField) {
    const std::string name = portField.empty() ? std::string("COM1") : portField;
    if (name.size() > 3 && name.compare(0, 3, "COM") == 0 &&
        std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return true;
    // The field is upper-case already; the map's names are compared in
    // upper case as well.
    std::wstring wide;
    for (unsigned char c : name)
        wide += static_cast<wchar_t>(c);
    for (std::wstring mapped : mappedPortNames()) {
        if (mapped.empty())
            continue;
        CharUpperBuffW(&mapped[0], static_cast<DWORD>(mapped.size()));
        if (mapped == wide)
            return true;
    }
    return false;
}

std::string CorvaneIOSerial::openSerial(std::string config) {
    for (char& c : config)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    const std::vector<std::string> fields = split(config, ',');
    if (fields.size() != 4)
        return kBadInput;

    // Only serial ports are opened: a page must not reach files, volumes,
    // pipes or shares through the device name. The map is read before the
    // port lock is taken.
    const bool serialName = isSerialPortName(fields[0]);

    UrgentHold hold(mPortLock);
    closeLocked(true);
    if (!serialName)
        return "Fail. CreateFile failed (INVALID_HANDLE_VALUE)";

    const std::wstring path = devicePath(fields[0]);
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return "Fail. CreateFile failed (INVALID_HANDLE_VALUE)";
    mPortHandle = handle;
    ++mGeneration;

    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    if (!system().GetCommState(mPortHandle, &dcb))
        return "Fail. Failed to get comm state";
    int32_t rate = 0;
    if (!parseBaudRate(fields[1], rate))
        return kBadInput;
    dcb.BaudRate = static_cast<DWORD>(rate);
    dcb.ByteSize = 8;
    dcb.Parity = parseParity(fields[2]);
    dcb.StopBits = parseStopBits(fields[3]);
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    if (!system().SetCommState(mPortHandle, &dcb))
        return "Fail. Failed to set commstate";

    COMMTIMEOUTS timeouts = {};
    system().GetCommTimeouts(mPortHandle, &timeouts);
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = 1000;
    timeouts.WriteTotalTimeoutMultiplier = 1;
    timeouts.WriteTotalTimeoutConstant = 10000;
    system().SetCommTimeouts(mPortHandle, &timeouts);
    EscapeCommFunction(mPortHandle, SETDTR);
    return "Ok.";
}

int CorvaneIOSerial::closeLocked(bool lowerDtr) {
    if (!mPortHandle)
        return 1;
    if (lowerDtr)
        EscapeCommFunction(mPortHandle, CLRDTR);
    const BOOL closed = system().CloseHandle(mPortHandle);
    mPortHandle = nullptr;
    ++mGeneration;
    return closed ? 0 : 1;
}

int CorvaneIOSerial::closeSerial() {
    UrgentHold hold(mPortLock);
    return closeLocked(true);
}

// ---- reads and writes ------------------------------------------------------

bool CorvaneIOSerial::startOnOpenPort(const FB::JSObjectPtr& callback, uint64_t& generation, bool writeFollows) {
    PortHold hold(mPortLock);
    if (!mPortHandle) {
        FB::invokeAsync(callback, "error", FB::VariantList{kNotOpened});
        return false;
    }
    generation = mGeneration;
    if (writeFollows)
        mPortLock.announceWrite();
    return true;
}

// One turn of a read at the port: under the port lock, takes the bytes that
// are waiting, up to want, or waits at most waitMs for the next. While a
// write waits for the port, the turn takes what has arrived and does not
// wait.
CorvaneIOSerial::ReadTurn CorvaneIOSerial::readTurn(uint64_t generation, unsigned char* chunk, DWORD want,
                                                    DWORD waitMs) {
    ReadTurn turn;
    PortHold hold(mPortLock);
    if (!samePort(generation)) {
        turn.ended = true;
        return turn;
    }
    // Other reads and writes change the port's time-outs between two
    // turns: read them afresh and change the read members.
    COMMTIMEOUTS timeouts = {};
    SetLastError(0);
    if (!system().GetCommTimeouts(mPortHandle, &timeouts)) {
        turn.endWithError();
        return turn;
    }
    if (mPortLock.writeWaiting())
        waitMs = 0;
    pollForBytes(turn, timeouts, chunk, want, waitMs);
    return turn;
}

// The ReadFile calls of one turn: each waits at most kPollMs, so that a
// thread that comes to wait for the port has it after one of them rather
// than after the whole turn. The waits are counted in microseconds, so that
// the turn's polls add up to its wait. timeouts are the port's, as the turn
// found them.
void CorvaneIOSerial::pollForBytes(ReadTurn& turn, COMMTIMEOUTS& timeouts, unsigned char* chunk, DWORD want,
                                   DWORD waitMs) {
    unsigned long long leftUs = waitMs * 1000ULL;
    for (;;) {
        const DWORD poll = std::min(kPollMs, wholeMs(leftUs));
        COMMTIMEOUTS wanted = timeouts;
        setReadWait(wanted, poll);
        if (!sameTimeouts(wanted, timeouts)) {
            SetLastError(0);
            if (!system().SetCommTimeouts(mPortHandle, &wanted)) {
                turn.endWithError();
                return;
            }
            timeouts = wanted;
        }
        const Clock::time_point start = Clock::now();
        SetLastError(0);
        turn.ok = system().ReadFile(mPortHandle, chunk, want, &turn.got, nullptr);
        turn.code = GetLastError();
        turn.got = std::min(turn.got, want);
        // A wait that gave nothing counts at least 1 ms, so that a port
        // that answers at once still comes to the read's time-out.
        const unsigned long long waited = static_cast<unsigned long long>(
            poll == 0 ? usSince(start) : std::max<long long>(usSince(start), 1000));
        turn.spentUs += waited;
        if (turn.got > 0 || !turn.ok || poll == 0)
            return;
        leftUs -= std::min(leftUs, waited);
        if (leftUs == 0 || mPortLock.othersWaiting())
            return;
    }
}

// The turns of a read, until the count is reached, the page's time-out of
// quiet has passed, a ReadFile fails, or the port or the page goes. code is
// the system's error code of the last call on the port.
void CorvaneIOSerial::gatherBytes(unsigned int count, DWORD pause, uint64_t generation,
                                  std::vector<unsigned char>& buffer, DWORD& code) {
    const unsigned long long pauseUs = pause * 1000ULL;
    unsigned long long quietUs = 0;
    unsigned char chunk[kReadChunk];
    for (;;) {
        // Never more than the count still asks for: later bytes stay in the
        // driver for the next read.
        const DWORD want =
            count == 0 ? kReadChunk : static_cast<DWORD>(std::min<size_t>(kReadChunk, count - buffer.size()));
        const DWORD wait = pause == 0 ? 0 : std::min(kSliceMs, wholeMs(pauseUs - quietUs));
        const ReadTurn turn = readTurn(generation, chunk, want, wait);
        if (turn.failed)
            code = turn.code;
        if (turn.ended)
            break;
        code = turn.code;
        if (turn.got > 0) {
            buffer.insert(buffer.end(), chunk, chunk + turn.got);
            quietUs = 0;
            if (count > 0 && buffer.size() == count)
                break;
        } else {
            if (!turn.ok)
                break;
            // A turn that did not wait, as a write was waiting, adds only
            // the moment its ReadFile took: the time-out counts the time
            // spent waiting for data.
            quietUs += turn.spentUs;
            if (quietUs >= pauseUs)
                break;
        }
        // A time-out of 0 is one ReadFile that takes what is waiting.
        if (pause == 0 || stopping())
            break;
    }
}

// The page's time-out is the pause after which a read ends: the time spent
// in ReadFile calls that gave nothing, since the last byte. A read ends
// early when its port is closed or opened anew, or when the page goes away.
void CorvaneIOSerial::readSerial(unsigned int count, const FB::JSObjectPtr& callback, int timeoutMs) {
    const DWORD pause = pageTimeout(timeoutMs, 1000);
    uint64_t generation;
    if (!startOnOpenPort(callback, generation))
        return;

    const Counted underWay(mReadsUnderWay);
    std::vector<unsigned char> buffer;
    DWORD code = 0;
    try {
        // Room for the count, but never more than a first step: the buffer
        // grows as bytes come.
        buffer.reserve(count == 0 ? 256 : std::min<unsigned>(count, 256));
        gatherBytes(count, pause, generation, buffer, code);
        answerRead(callback, count, buffer, code);
    } catch (const std::bad_alloc&) {
        std::vector<unsigned char>().swap(buffer);
        FB::invokeAsync(callback, "error", FB::VariantList{kOutOfMemory});
    }
}

void CorvaneIOSerial::answerRead(const FB::JSObjectPtr& callback, unsigned int count,
                                 std::vector<unsigned char>& buffer, DWORD code) {
    if (buffer.empty()) {
        FB::invokeAsync(callback, "error", FB::VariantList{kNothingRead, static_cast<unsigned long>(code)});
    } else if (count > 0 && buffer.size() < count) {
        FB::invokeAsync(callback, "error", FB::VariantList{kReadShort, static_cast<unsigned long>(code)});
    } else {
        std::string list = bytesToDecimalList(buffer.data(), static_cast<int>(buffer.size()));
        std::vector<unsigned char>().swap(buffer);
        FB::invokeAsync(callback, "done", FB::makeVariantList(std::move(list)));
    }
}

// The bytes of a page's byte list; the text of the "error" to answer when
// the list is not one or cannot be held, else null.
const char* CorvaneIOSerial::parseWriteList(const std::string& byteList, std::unique_ptr<unsigned char[]>& bytes,
                                            int& total) {
    try {
        unsigned char* raw = nullptr;
        total = decimalListToBytes(byteList, raw);
        bytes.reset(raw);
        return nullptr;
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    } catch (const std::exception&) {
        return kBadInput;
    }
}

// One character's time on the open port's line, in whole milliseconds; 1
// when the line settings cannot be read. The caller holds the port lock.
DWORD CorvaneIOSerial::characterTime() {
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    return system().GetCommState(mPortHandle, &dcb) ? characterTimeMs(dcb) : 1;
}

// One chunk of a write, with a total time-out of timeoutMs however long a
// character takes; the caller holds the port lock. timeouts are the port's
// as last read or set here, while timeoutsKnown. False when the write
// cannot go on.
bool CorvaneIOSerial::writeChunk(COMMTIMEOUTS& timeouts, bool& timeoutsKnown, const unsigned char* data,
                                 DWORD size, DWORD timeoutMs, DWORD& written) {
    written = 0;
    if (!timeoutsKnown && !system().GetCommTimeouts(mPortHandle, &timeouts))
        return false;
    timeoutsKnown = true;
    COMMTIMEOUTS wanted = timeouts;
    wanted.WriteTotalTimeoutMultiplier = 0;
    wanted.WriteTotalTimeoutConstant = timeoutMs;
    if (!sameTimeouts(wanted, timeouts)) {
        if (!system().SetCommTimeouts(mPortHandle, &wanted))
            return false;
        timeouts = wanted;
    }
    SetLastError(0);
    const BOOL ok = system().WriteFile(mPortHandle, data, size, &written, nullptr);
    const DWORD error = GetLastError();
    written = std::min(written, size);
    return ok || error == ERROR_TIMEOUT || error == ERROR_SUCCESS;
}

// Between two chunks of a write: the main thread has the port at once, and
// waiting reads take what has arrived every kReadTurnMs. Returns whether
// others had the port.
bool CorvaneIOSerial::letOthersIn(Clock::time_point& lastReadTurn) {
    const bool readsDue = msSince(lastReadTurn) >= kReadTurnMs && mPortLock.readsWaiting();
    if (!readsDue && !mPortLock.urgentWaiting())
        return false;
    mPortLock.letWaitingIn();
    lastReadTurn = Clock::now();
    return true;
}

// The chunks of a write, back to back under the port lock, within the
// overall deadline of the page's time-out plus one character time per byte.
// Returns the number of bytes written, -1 when the port has gone before the
// first.
int CorvaneIOSerial::sendBytes(uint64_t generation, const unsigned char* bytes, int total, DWORD constantMs) {
    WriteHold hold(mPortLock);
    if (!samePort(generation))
        return -1;
    const DWORD perByteMs = characterTime();
    const unsigned long long limitMs = constantMs + static_cast<unsigned long long>(perByteMs) * total;
    // A chunk takes about half a slice on the line.
    const DWORD chunkBytes = std::max<DWORD>(1, (kSliceMs / 2) / perByteMs);
    const Clock::time_point start = Clock::now();
    Clock::time_point lastReadTurn = start;
    COMMTIMEOUTS timeouts = {};
    bool timeoutsKnown = false;

    int offset = 0;
    while (offset < total) {
        const unsigned long long elapsed = static_cast<unsigned long long>(msSince(start));
        if (stopping() || elapsed >= limitMs || !samePort(generation))
            break;
        const DWORD timeoutMs = static_cast<DWORD>(std::min<unsigned long long>(kSliceMs, limitMs - elapsed));
        const DWORD chunk = std::min<DWORD>(chunkBytes, static_cast<DWORD>(total - offset));
        DWORD written = 0;
        const bool goOn = writeChunk(timeouts, timeoutsKnown, bytes + offset, chunk, timeoutMs, written);
        offset += static_cast<int>(written);
        if (!goOn)
            break;
        // Others change the port's time-outs in their turns.
        if (offset < total && letOthersIn(lastReadTurn))
            timeoutsKnown = false;
    }
    return offset;
}

// A write goes out in chunks that each take about half a slice on the
// line. The write lock keeps the chunks of two writes from mixing.
void CorvaneIOSerial::writeSerial(const std::string& byteList, const FB::JSObjectPtr& callback, int timeoutMs) {
    const DWORD constantMs = pageTimeout(timeoutMs, 10000);
    // The list is read before the port is looked at, so that the write
    // follows its check at once; a port that is not open is still what the
    // page hears of first.
    std::unique_ptr<unsigned char[]> bytes;
    int total = 0;
    const char* refused = parseWriteList(byteList, bytes, total);
    uint64_t generation;
    if (!startOnOpenPort(callback, generation, !refused))
        return;
    if (refused) {
        FB::invokeAsync(callback, "error", FB::VariantList{refused});
        return;
    }

    std::lock_guard<std::mutex> writer(mWriteLock);
    const int written = sendBytes(generation, bytes.get(), total, constantMs);
    bytes.reset();
    if (written == total)
        FB::invokeAsync(callback, "done", FB::VariantList{static_cast<unsigned long>(total)});
    else
        FB::invokeAsync(callback, "error", FB::VariantList{kWriteCut});
}

// ---- the port list and the device report -------------------------------------

std::wstring CorvaneIOSerial::getSerialPorts() {
    std::wstring joined;
    bool firstName = true;
    for (const std::wstring& name : mappedPortNames()) {
        if (!firstName)
            joined += L',';
        joined += name;
        firstName = false;
    }
    return joined;
}

void CorvaneIOSerial::getSerialConfig() {
    const System& sys = system();
    HDEVINFO devices = sys.SetupDiGetClassDevsW(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
    if (devices == INVALID_HANDLE_VALUE) {
        log("INVALID_HANDLE_VALUE from SetupDiGetClassDevs", 0);
        return;
    }

    // One device property as text: its size is asked first and logged; a
    // property of more than 255 characters is not read.
    const auto property = [&](SP_DEVINFO_DATA& device, DWORD which, const char* label) {
        DWORD needed = 0;
        sys.SetupDiGetDeviceRegistryPropertyW(devices, &device, which, nullptr, nullptr, 0, &needed);
        log(std::string(label) + std::to_string(needed), -1);
        constexpr DWORD kBytes = 512;
        wchar_t buffer[kBytes / sizeof(wchar_t) + 1] = {};
        if (needed == 0 || needed > kBytes)
            return std::wstring();
        DWORD got = 0;
        if (!sys.SetupDiGetDeviceRegistryPropertyW(devices, &device, which, nullptr,
                                                   reinterpret_cast<BYTE*>(buffer), needed, &got))
            return std::wstring();
        return textUpTo(buffer, std::min<DWORD>(got, needed) / sizeof(wchar_t));
    };

    int walked = 0;
    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA device = {};
        device.cbSize = sizeof device;
        if (!sys.SetupDiEnumDeviceInfo(devices, index, &device))
            break;
        ++walked;

        std::wstring portName;
        HKEY key = sys.SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key && key != INVALID_HANDLE_VALUE) {
            constexpr DWORD kChars = 16;
            wchar_t buffer[kChars + 1] = {};
            DWORD bytes = kChars * sizeof(wchar_t);
            DWORD type = 0;
            if (RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes) ==
                ERROR_SUCCESS)
                portName = textUpTo(buffer, std::min<DWORD>(bytes, kChars * sizeof(wchar_t)) / sizeof(wchar_t));
            RegCloseKey(key);
        }
        if (!portName.empty())
            CharUpperBuffW(&portName[0], static_cast<DWORD>(portName.size()));

        const std::wstring friendly = property(device, SPDRP_FRIENDLYNAME, "SPDRP_FRIENDLYNAME cbData:");
        const std::wstring hardwareId = property(device, SPDRP_HARDWAREID, "SPDRP_HARDWAREID cbData:");
        log(toUtf8(portName) + " " + toUtf8(hardwareId) + " " + toUtf8(friendly), -1);
    }
    // The code that ended the walk, before any console call can change it.
    const DWORD walkError = GetLastError();
    log(std::to_string(walked) + " times", -1);
    log(std::to_string(walkError), -1);
    sys.SetupDiDestroyDeviceInfoList(devices);
}
