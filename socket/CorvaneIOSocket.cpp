#include <winsock2.h>
#include <ws2tcpip.h>

#include "socket/CorvaneIOSocket.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "framework/BrowserHost.h"
#include "util/CorvaneIOUtilities.h"

SocketSystemCalls socketSystemCalls = {::bind, ::listen, ::select, ::getaddrinfo, ::send, ::recv};
static_assert(sizeof(SOCKET) == sizeof(SOCKET_HANDLE) && CorvaneIOSocket::kNoSocket == INVALID_SOCKET,
              "socket handles as Winsock has them");

namespace {

const char* const kAlreadyClosedWrite = "writeString called on socketId that was already closed";
const char* const kSendFailed = "send failed to write all the bytes";
const char* const kTooMuchData = "Received more data than what the internal buffer can hold.";
const char* const kConnectFailed = "Connect failed.";
const char* const kLookupFailed = "Address lookup failure";

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u_short>(port));
    return a;
}

void setNonBlocking(SOCKET s) {
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
}

// How many bytes at the end of text begin a UTF-8 character that is not
// complete yet; 0 when the text ends on a whole character (or on bytes that
// are no UTF-8 at all, which are delivered as they are).
size_t incompleteUtf8Tail(const std::string& text) {
    const size_t n = text.size();
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
        const unsigned char c = static_cast<unsigned char>(text[n - back]);
        if ((c & 0xC0) == 0x80)
            continue; // a continuation byte: look further back for its lead
        size_t length = 1;
        if ((c & 0xE0) == 0xC0)
            length = 2;
        else if ((c & 0xF0) == 0xE0)
            length = 3;
        else if ((c & 0xF8) == 0xF0)
            length = 4;
        return length > back ? back : 0;
    }
    return 0;
}

// The command connection and the client sockets are non-blocking: a receive
// that finds nothing although the wait reported the socket readable ends
// nothing, it only has nothing to read now.
bool nothingToRead(int received) {
    if (received != SOCKET_ERROR)
        return false;
    const int code = WSAGetLastError();
    return code == WSAEWOULDBLOCK || code == WSAEINTR;
}

// The dotted IPv4 form a.b.c.d, each part a decimal number up to 255 written
// without leading zeros (which some readers take as octal), into network
// byte order. Any other form is for the system resolver to read.
bool dottedAddress(const std::string& text, uint32_t& address) {
    uint32_t value = 0;
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && (pos >= text.size() || text[pos++] != '.'))
            return false;
        const size_t begin = pos;
        uint32_t number = 0;
        while (pos < text.size() && pos - begin < 4 && text[pos] >= '0' && text[pos] <= '9')
            number = number * 10 + static_cast<uint32_t>(text[pos++] - '0');
        const size_t digits = pos - begin;
        if (digits == 0 || digits > 3 || number > 255 || (digits > 1 && text[begin] == '0'))
            return false;
        value = value << 8 | number;
    }
    if (pos != text.size())
        return false;
    address = htonl(value);
    return true;
}

// A port text of 0 to 65535 in plain decimal, into network byte order. The
// resolver reads any other text (a negative or larger number) its own way.
bool decimalPort(const std::string& text, uint16_t& port) {
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0'))
        return false;
    uint32_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        number = number * 10 + static_cast<uint32_t>(c - '0');
    }
    if (number > 65535)
        return false;
    port = htons(static_cast<u_short>(number));
    return true;
}

// A closed record keeps no received text: its memory goes with it.
void dropPending(std::string& pending) {
    std::string().swap(pending);
}

} // namespace

// --- Waking the worker -------------------------------------------------------

// A datagram socket aimed at the worker's wake socket. Shared with the queued
// "dataRead" events, which may outlive the component: once closed, wake()
// does nothing.
class CorvaneIOSocket::Waker {
public:
    Waker(SOCKET sender, const sockaddr_in& target) : mSender(sender), mTarget(target) {}
    void wake() noexcept {
        std::lock_guard<std::mutex> guard(mLock);
        if (mSender != INVALID_SOCKET)
            sendto(mSender, "w", 1, 0, reinterpret_cast<const sockaddr*>(&mTarget), sizeof mTarget);
    }
    void close() noexcept {
        std::lock_guard<std::mutex> guard(mLock);
        if (mSender != INVALID_SOCKET)
            closesocket(mSender);
        mSender = INVALID_SOCKET;
    }

private:
    std::mutex mLock;
    SOCKET mSender;
    sockaddr_in mTarget;
};

// The "dataRead" events of one receive, queued for the main thread as one
// call. There each message is its own event, in order, made only while the
// page's host is up; as the page takes each message its bytes no longer
// count against the socket's bound, and a worker that stopped reading the
// socket is woken. Messages dropped untaken are let go of all at once.
class CorvaneIOSocket::Delivery {
public:
    Delivery(uint32_t id, FB::JSObjectPtr callback, Messages messages,
             std::shared_ptr<std::atomic<size_t>> undelivered, std::shared_ptr<Waker> waker)
        : mCallback(std::move(callback)), mMessages(std::move(messages)), mUndelivered(std::move(undelivered)),
          mWaker(std::move(waker)), mId(id) {}
    Delivery(Delivery&&) noexcept = default;
    ~Delivery() { letGo(0, 0); }

    // What the messages count against the bound.
    static size_t cost(const Messages& messages) {
        return messages.text.size() + kEventCost * messages.ends.size();
    }

    void operator()() {
        size_t begin = 0, taken = 0;
        for (; taken < mMessages.ends.size(); ++taken) {
            FB::BrowserHostPtr host = mCallback->getHost();
            if (!host || host->isShutDown())
                break;
            const size_t end = mMessages.ends[taken];
            try {
                // A single message is handed over as it is, not copied.
                std::string message = mMessages.ends.size() == 1 ? std::move(mMessages.text)
                                                                 : mMessages.text.substr(begin, end - begin);
                mCallback->Invoke("dataRead", FB::makeVariantList(static_cast<int>(mId), std::move(message)));
            } catch (...) {
                // A message that the page could not take is dropped alone.
            }
            release(end - begin + kEventCost);
            begin = end;
        }
        letGo(begin, taken);
    }

private:
    // The messages from first on, which begins at begin, go untaken; none
    // is left to take after this.
    void letGo(size_t begin, size_t first) noexcept {
        if (mUndelivered && first < mMessages.ends.size())
            release(mMessages.ends.back() - begin + kEventCost * (mMessages.ends.size() - first));
        mMessages.ends.clear();
    }

    void release(size_t bytes) noexcept {
        const size_t before = mUndelivered->fetch_sub(bytes);
        if (before > kUndeliveredBound && before - bytes <= kUndeliveredBound)
            mWaker->wake();
    }

    FB::JSObjectPtr mCallback;
    Messages mMessages;
    std::shared_ptr<std::atomic<size_t>> mUndelivered;
    std::shared_ptr<Waker> mWaker;
    uint32_t mId;
};

void CorvaneIOSocket::Messages::add(std::string message) {
    if (ends.empty())
        text = std::move(message);
    else
        text += message;
    ends.push_back(text.size());
}

void CorvaneIOSocket::Messages::add(const char* data, size_t length) {
    text.append(data, length);
    ends.push_back(text.size());
}

// --- The handle set ----------------------------------------------------------

void CorvaneIOSocket::HandleSet::clear() {
    mCount = 0;
    if (!mBuffer.empty())
        reinterpret_cast<fd_set*>(mBuffer.data())->fd_count = 0;
}

void CorvaneIOSocket::HandleSet::add(SOCKET s) {
    const size_t needed = offsetof(fd_set, fd_array) + (mCount + 1) * sizeof(SOCKET);
    if (mBuffer.size() < needed)
        mBuffer.resize(std::max(needed, std::max(mBuffer.size() * 2, sizeof(fd_set))));
    fd_set* set = reinterpret_cast<fd_set*>(mBuffer.data());
    set->fd_array[mCount++] = s;
    set->fd_count = static_cast<u_int>(mCount);
}

// select leaves only the ready handles, with their count; sorted once, they
// are found without a walk through all of them for every socket.
void CorvaneIOSocket::HandleSet::sortReady() {
    if (mCount == 0)
        return;
    fd_set* set = reinterpret_cast<fd_set*>(mBuffer.data());
    std::sort(set->fd_array, set->fd_array + set->fd_count);
}

bool CorvaneIOSocket::HandleSet::contains(SOCKET s) const {
    if (mCount == 0)
        return false;
    const fd_set* set = reinterpret_cast<const fd_set*>(mBuffer.data());
    return std::binary_search(set->fd_array, set->fd_array + set->fd_count, s);
}

fd_set* CorvaneIOSocket::HandleSet::get() {
    return mCount ? reinterpret_cast<fd_set*>(mBuffer.data()) : nullptr;
}

// --- Construction and destruction --------------------------------------------

CorvaneIOSocket::CorvaneIOSocket() {
    trace("CorvaneIOSocket ctor called\n");
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);

    mCommandSocket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in local = loopback(0);
    int length = sizeof local;
    if (mCommandSocket != INVALID_SOCKET &&
        ::bind(mCommandSocket, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        getsockname(mCommandSocket, reinterpret_cast<sockaddr*>(&local), &length) == 0)
        mCommandLocalPort = ntohs(local.sin_port);

    // The wake socket: any thread wakes the worker's wait with a datagram.
    mWakeSocket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    SOCKET sender = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in wakeAddress = loopback(0);
    length = sizeof wakeAddress;
    if (mWakeSocket != INVALID_SOCKET &&
        ::bind(mWakeSocket, reinterpret_cast<sockaddr*>(&wakeAddress), sizeof wakeAddress) == 0)
        getsockname(mWakeSocket, reinterpret_cast<sockaddr*>(&wakeAddress), &length);
    if (mWakeSocket != INVALID_SOCKET)
        setNonBlocking(mWakeSocket);
    mWaker = std::make_shared<Waker>(sender, wakeAddress);

    mWorkerReady = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    try {
        mWorkerRunning = true;
        mWorkerThread = std::thread([this] { workerThread(); });
    } catch (...) {
        mWorkerRunning = false;
    }
    if (mWorkerThread.joinable() && WaitForSingleObject(mWorkerReady, INFINITE) != WAIT_OBJECT_0)
        trace("WaitForSingleEvent returned an error\n");

    // Only a listener that our own worker reported ready gets our commands:
    // after a failed set-up another program may own the port.
    bool up = false;
    if (mListening && mCommandSocket != INVALID_SOCKET && mCommandLocalPort != 0) {
        sockaddr_in worker = loopback(mPort);
        for (int attempt = 0; attempt < 3 && !up; ++attempt) {
            up = connect(mCommandSocket, reinterpret_cast<sockaddr*>(&worker), sizeof worker) == 0;
            if (!up)
                Sleep(50);
        }
    }
    if (!up && mCommandSocket != INVALID_SOCKET) {
        closesocket(mCommandSocket);
        mCommandSocket = INVALID_SOCKET;
    }
}

CorvaneIOSocket::~CorvaneIOSocket() {
    trace("CorvaneIOSocket dtor called\n");
    // Stop the worker without waiting for the network: it drops the commands
    // still queued and abandons connects in progress. Only shut down here;
    // handles are closed once the worker, which may be using them, has ended.
    mStopping = true;
    if (mWaker)
        mWaker->wake();
    if (mCommandSocket != INVALID_SOCKET)
        shutdown(mCommandSocket, SD_BOTH);
    if (mWorkerThread.joinable())
        mWorkerThread.join();
    // The resolver drops the look-ups still queued; one already inside the
    // system resolver is the only wait left.
    {
        std::lock_guard<FB::SlimLock> guard(mResolveLock);
        mResolverStop = true;
    }
    mResolveWake.notify_all();
    for (std::thread& resolver : mResolverThreads)
        resolver.join();

    {
        std::lock_guard<std::mutex> guard(mTableLock);
        for (auto& entry : mSockets) {
            ClientSocketInfo& info = entry.second;
            if (info.sock != INVALID_SOCKET)
                closesocket(info.sock);
            info.sock = INVALID_SOCKET;
            info.isOpen = false;
        }
        if (mListenSocket != INVALID_SOCKET)
            closesocket(mListenSocket);
        mListenSocket = INVALID_SOCKET;
        if (mCommandServerSocket != INVALID_SOCKET)
            closesocket(mCommandServerSocket);
        mCommandServerSocket = INVALID_SOCKET;
    }
    if (mCommandSocket != INVALID_SOCKET)
        closesocket(mCommandSocket);
    if (mWakeSocket != INVALID_SOCKET)
        closesocket(mWakeSocket);
    if (mWaker)
        mWaker->close();
    WSACleanup();
    if (mWorkerReady)
        CloseHandle(mWorkerReady);
}

// --- The operations, on the main thread ---------------------------------------

// Writes one command with its NUL, whole or not at all as far as the worker
// can tell: a write that fails part-way shuts the connection down, so the
// worker never reads half a command as a whole one.
bool CorvaneIOSocket::writeCommand(const std::string& command, int& code) {
    if (mCommandSocket == INVALID_SOCKET || mCommandBroken || !mWorkerRunning) {
        code = WSAENOTCONN;
        return false;
    }
    const char* data = command.c_str();
    const size_t total = command.size() + 1;
    size_t sent = 0;
    while (sent < total) {
        const int n = socketSystemCalls.send(mCommandSocket, data + sent,
                                             static_cast<int>(std::min<size_t>(total - sent, 1 << 20)), 0);
        if (n == SOCKET_ERROR) {
            code = WSAGetLastError();
            trace("Didn't write all the expected bytes to internal socket.\n");
            if (sent > 0) {
                mCommandBroken = true;
                shutdown(mCommandSocket, SD_SEND);
            }
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

void CorvaneIOSocket::openSocket(const std::string& host, unsigned int port, const FB::JSObjectPtr& callback,
                                 int dataMode, char start, char end) {
    const uint32_t id = mNextSocketId++;
    ClientSocketInfo info;
    info.id = id;
    info.callback = callback;
    info.ownerCallback = callback;
    info.dataMode = dataMode;
    info.startDelimiter = start;
    info.endDelimiter = end;
    if (start != 0 && end == 0) {
        FB::invokeAsync(callback, "error",
                        FB::VariantList{static_cast<int>(id), "Using a start delimiter requires explicit end delimiter"});
        return;
    }
    {
        std::lock_guard<std::mutex> guard(mTableLock);
        mSockets[id] = info;
    }
    // "open/%d/%s/%d/%c/%c": a delimiter of 0 is written as a NUL and ends
    // the command there.
    std::string command = "open/" + std::to_string(static_cast<int>(id)) + "/" + host + "/" +
                          std::to_string(static_cast<int>(port)) + "/" + std::string(1, start) + "/" +
                          std::string(1, end);
    if (command.size() > 2047) {
        FB::invokeAsync(callback, "error",
                        FB::VariantList{static_cast<int>(id), "open failed. Address is too long for internal buffer"});
        return;
    }
    // A "/" or a NUL in the host would change which host or port the
    // command names: no such name can be looked up.
    if (host.find('/') != std::string::npos || host.find('\0') != std::string::npos) {
        FB::invokeAsync(callback, "error", FB::VariantList{-1, kLookupFailed, static_cast<unsigned int>(WSAHOST_NOT_FOUND)});
        return;
    }
    command.resize(std::strlen(command.c_str()));
    int code = 0;
    if (!writeCommand(command, code))
        FB::invokeAsync(callback, "error", FB::VariantList{-1, kConnectFailed, static_cast<unsigned int>(code)});
}

// The record's current callback and whether it is open; false for an id
// that was never given out.
bool CorvaneIOSocket::lookUp(unsigned int id, FB::JSObjectPtr& callback, bool& open, const char* unknownTrace) {
    std::lock_guard<std::mutex> guard(mTableLock);
    auto it = mSockets.find(id);
    if (it == mSockets.end()) {
        trace(unknownTrace);
        return false;
    }
    callback = it->second.callback;
    open = it->second.isOpen;
    return true;
}

void CorvaneIOSocket::closeSocket(unsigned int id) {
    FB::JSObjectPtr callback;
    bool open = false;
    if (!lookUp(id, callback, open, "closeSocket called with invalid socketId\n"))
        return;
    if (!open) {
        FB::invokeAsync(callback, "error",
                        FB::VariantList{static_cast<int>(id), "closeSocket called with socketId that was already closed"});
        return;
    }
    int code = 0;
    if (!writeCommand("close/" + std::to_string(static_cast<int>(id)), code)) {
        closeUnserved(id);
        FB::invokeAsync(callback, "connectionClosed",
                        FB::VariantList{static_cast<int>(id), static_cast<unsigned int>(code)});
    }
}

// A close whose command cannot reach the worker closes the record all the
// same. The handle is the worker's while it runs: it closes the handle at
// its next pass (or on its way out); once it has ended, it is closed here.
void CorvaneIOSocket::closeUnserved(uint32_t id) {
    {
        std::lock_guard<std::mutex> guard(mTableLock);
        ClientSocketInfo& info = mSockets[id];
        info.isOpen = false;
        dropPending(info.pending);
        if (!mWorkerRunning && info.sock != INVALID_SOCKET) {
            closesocket(info.sock);
            info.sock = INVALID_SOCKET;
        }
    }
    mPageClosedUnserved = true;
    mWaker->wake();
}

void CorvaneIOSocket::writeString(unsigned int id, const std::string& text) {
    writeToSocket(id, "writeString", text);
}

void CorvaneIOSocket::writeData(unsigned int id, const std::string& byteList) {
    // The list is read by the worker, which answers a bad one.
    writeToSocket(id, "writeData", byteList);
}

// "writeString/%d/%s" and "writeData/%d/%s": "%s" carries the payload up to
// its first NUL. Both answer a closed record with the same text.
void CorvaneIOSocket::writeToSocket(unsigned int id, const char* keyword, const std::string& payload) {
    FB::JSObjectPtr callback;
    bool open = false;
    if (!lookUp(id, callback, open, "writeString called with invalid socketId\n"))
        return;
    if (!open) {
        FB::invokeAsync(callback, "error", FB::VariantList{static_cast<int>(id), kAlreadyClosedWrite});
        return;
    }
    std::string command = std::string(keyword) + "/" + std::to_string(static_cast<int>(id)) + "/";
    command.append(payload.c_str(), std::strlen(payload.c_str()));
    int code = 0;
    if (!writeCommand(command, code))
        FB::invokeAsync(callback, "error", FB::VariantList{static_cast<int>(id), kSendFailed});
}

void CorvaneIOSocket::hijack(unsigned int id, const FB::JSObjectPtr& callback) {
    std::lock_guard<std::mutex> guard(mTableLock);
    auto it = mSockets.find(id);
    if (it == mSockets.end()) {
        trace("hijack called on invalid socket id\n");
        return;
    }
    it->second.callback = callback;
}

void CorvaneIOSocket::release(unsigned int id) {
    std::lock_guard<std::mutex> guard(mTableLock);
    auto it = mSockets.find(id);
    if (it == mSockets.end()) {
        trace("Release called on invalid socket id\n");
        return;
    }
    it->second.callback = it->second.ownerCallback;
}

// --- Events --------------------------------------------------------------------

FB::JSObjectPtr CorvaneIOSocket::callbackOf(uint32_t id) {
    std::lock_guard<std::mutex> guard(mTableLock);
    auto it = mSockets.find(id);
    return it == mSockets.end() ? FB::JSObjectPtr() : it->second.callback;
}

void CorvaneIOSocket::event(uint32_t id, std::string name, FB::VariantList args) {
    FB::invokeAsync(callbackOf(id), std::move(name), std::move(args));
}

// The messages of one receive go to the main thread as one call, and count
// against the socket's bound until the page has taken each.
void CorvaneIOSocket::deliver(uint32_t id, Messages messages) {
    if (messages.empty())
        return;
    FB::JSObjectPtr callback = callbackOf(id);
    if (!callback)
        return;
    FB::BrowserHostPtr host = callback->getHost();
    if (!host)
        return;
    auto side = mWorkerSides.find(id);
    std::shared_ptr<std::atomic<size_t>> undelivered =
        side != mWorkerSides.end() ? side->second.undelivered : std::make_shared<std::atomic<size_t>>(0);
    undelivered->fetch_add(Delivery::cost(messages));
    // Refused, the delivery lets its bytes go again as it is dropped.
    host->ScheduleOnMainThread(Delivery(id, std::move(callback), std::move(messages), std::move(undelivered), mWaker));
}

// --- The worker ------------------------------------------------------------------

void CorvaneIOSocket::workerThread() {
    try {
        if (acceptCommandConnection())
            serve();
    } catch (...) {
        trace("CorvaneIOSocket worker stopped by an unexpected failure\n");
    }
    if (!mStopping)
        answerWhatIsLeft();
    // Every way out: nothing more is served. The worker's own sockets are
    // closed here; the records' sockets by the destructor.
    for (auto& entry : mWorkerSides)
        if (entry.second.trying != INVALID_SOCKET)
            closesocket(entry.second.trying);
    mWorkerSides.clear();
    std::lock_guard<std::mutex> guard(mTableLock);
    mWorkerRunning = false;
    // Records the page closed while their close could not reach the worker.
    for (auto& entry : mSockets)
        if (!entry.second.isOpen && entry.second.sock != INVALID_SOCKET) {
            closesocket(entry.second.sock);
            entry.second.sock = INVALID_SOCKET;
        }
    if (mCommandServerSocket != INVALID_SOCKET)
        closesocket(mCommandServerSocket);
    mCommandServerSocket = INVALID_SOCKET;
    if (mListenSocket != INVALID_SOCKET)
        closesocket(mListenSocket);
    mListenSocket = INVALID_SOCKET;
}

// The worker ends while the page is still there (its wait failed, the
// command stream broke): what it was still to answer is answered now. Queued
// writes fail, a queued close is carried out, a connect in progress fails,
// and so do look-ups, finished or still with the resolvers.
void CorvaneIOSocket::answerWhatIsLeft() noexcept {
    try {
        std::deque<Lookup> resolved;
        {
            std::lock_guard<FB::SlimLock> guard(mResolveLock);
            mWorkerGone = true;
            resolved.swap(mResolved);
        }
        for (const Lookup& lookup : resolved)
            answerUnconnected(lookup);
        for (auto it = mWorkerSides.begin(); it != mWorkerSides.end();) {
            const uint32_t id = it->first;
            WorkerSide& side = it->second;
            ++it; // closing erases only this socket's side
            if (side.connecting) {
                event(id, "error", FB::VariantList{-1, kConnectFailed, static_cast<unsigned int>(WSAENOTCONN)});
                continue;
            }
            if (side.closeQueued)
                closeQueuedNow(id, side);
            else
                failWritesBeforeClose(id, side);
        }
    } catch (...) {
        // Short of memory: what cannot be answered is dropped.
    }
}

bool CorvaneIOSocket::acceptCommandConnection() {
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    {
        std::lock_guard<std::mutex> guard(mTableLock);
        mListenSocket = listener;
    }
    while (listener != INVALID_SOCKET) {
        sockaddr_in address = loopback(mPort);
        if (socketSystemCalls.bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            if (socketSystemCalls.listen(listener, 1) == 0) {
                mListening = true;
                break;
            }
            // Another socket bound the same port at the same moment and
            // listens on it first: the port is taken after all. A bound
            // socket cannot be bound again, so the search goes on with a
            // new one.
            if (WSAGetLastError() != WSAEADDRINUSE || mPort >= 65535)
                break;
            closesocket(listener);
            listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            std::lock_guard<std::mutex> guard(mTableLock);
            mListenSocket = listener;
        } else if (WSAGetLastError() != WSAEADDRINUSE || mPort >= 65535) {
            break;
        }
        ++mPort;
    }
    // A connection that is reset between the wait and the accept must not
    // leave the worker blocked in accept.
    if (mListening)
        setNonBlocking(listener);
    SetEvent(mWorkerReady);
    if (!mListening)
        return false;

    for (;;) {
        mReadSet.clear();
        mReadSet.add(listener);
        if (mWakeSocket != INVALID_SOCKET)
            mReadSet.add(mWakeSocket);
        if (socketSystemCalls.select(0, mReadSet.get(), nullptr, nullptr, nullptr) == SOCKET_ERROR || mStopping)
            return false;
        mReadSet.sortReady();
        if (!mReadSet.contains(listener))
            continue; // only woken
        sockaddr_in peer{};
        int length = sizeof peer;
        SOCKET accepted = accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
        if (accepted == INVALID_SOCKET && WSAGetLastError() == WSAEWOULDBLOCK)
            continue;
        if (accepted == INVALID_SOCKET) {
            trace("failed to accept internal connection on socket server\n");
            return false;
        }
        if (peer.sin_family != AF_INET || peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK) ||
            ntohs(peer.sin_port) != mCommandLocalPort) {
            closesocket(accepted);
            continue;
        }
        std::lock_guard<std::mutex> guard(mTableLock);
        mCommandServerSocket = accepted;
        closesocket(mListenSocket);
        mListenSocket = INVALID_SOCKET;
        return true;
    }
}

void CorvaneIOSocket::rebuildReadSet() {
    mReadSet.clear();
    mWriteSet.clear();
    mExceptSet.clear();
    mReadSet.add(mCommandServerSocket);
    if (mWakeSocket != INVALID_SOCKET)
        mReadSet.add(mWakeSocket);
    std::lock_guard<std::mutex> guard(mTableLock);
    for (auto& entry : mWorkerSides) {
        WorkerSide& side = entry.second;
        if (side.connecting) {
            mWriteSet.add(side.trying);
            mExceptSet.add(side.trying);
            continue;
        }
        // A record the page closed while its close could not reach the
        // worker is not watched; closeWhatThePageClosed answers what it
        // still holds and closes its handle.
        const ClientSocketInfo& info = mSockets[entry.first];
        if (!info.isOpen)
            continue;
        if (!side.peerDone && side.undelivered->load() <= kUndeliveredBound)
            mReadSet.add(info.sock);
        if (!side.outgoing.empty())
            mWriteSet.add(info.sock);
    }
}

void CorvaneIOSocket::serve() {
    std::vector<char> commandBuffer(64 * 1024);
    std::vector<Watched> watched;
    while (!mStopping) {
        closeWhatThePageClosed();
        rebuildReadSet();
        noteWatched(watched);
        timeval wait{};
        if (socketSystemCalls.select(0, mReadSet.get(), mWriteSet.get(), mExceptSet.get(), closeWait(wait)) ==
            SOCKET_ERROR) {
            trace("CorvaneIOSocket worker: select failed\n");
            return;
        }
        if (mStopping)
            return;
        mReadSet.sortReady();
        mWriteSet.sortReady();
        mExceptSet.sortReady();
        if (mReadSet.contains(mWakeSocket) && !connectResolvedLookups())
            return;
        if (mReadSet.contains(mCommandServerSocket) && !receiveCommands(commandBuffer))
            return;
        for (const Watched& w : watched) {
            if (mStopping)
                return;
            serveWatched(w);
        }
        closeOverdue();
    }
}

// The wait lasts until the first queued close is due, or without a limit
// when none is queued.
timeval* CorvaneIOSocket::closeWait(timeval& wait) {
    bool any = false;
    std::chrono::steady_clock::time_point first;
    for (const auto& entry : mWorkerSides)
        if (entry.second.closeQueued && (!any || entry.second.closeDeadline < first)) {
            first = entry.second.closeDeadline;
            any = true;
        }
    if (!any)
        return nullptr;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(first - std::chrono::steady_clock::now());
    const long long us = std::max<long long>(0, left.count());
    wait.tv_sec = static_cast<long>(us / 1000000);
    wait.tv_usec = static_cast<long>(us % 1000000);
    return &wait;
}

// Queued closes whose bound has passed are carried out now.
void CorvaneIOSocket::closeOverdue() {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = mWorkerSides.begin(); it != mWorkerSides.end();) {
        const uint32_t id = it->first;
        WorkerSide& side = it->second;
        ++it; // closing erases only this socket's side
        if (side.closeQueued && side.closeDeadline <= now)
            closeQueuedNow(id, side);
    }
}

// A queued close carried out at once: the writes ahead of it fail, and the
// socket closes as if they had gone out.
void CorvaneIOSocket::closeQueuedNow(uint32_t id, WorkerSide& side) {
    failWritesBeforeClose(id, side);
    if (!side.outgoing.empty())
        side.outgoing.pop_front(); // the close itself
    closeNow(id);
}

// Records that the page closed while their close could not reach the worker:
// their handles are closed, and what was queued for them is answered.
void CorvaneIOSocket::closeWhatThePageClosed() {
    if (!mPageClosedUnserved.exchange(false))
        return;
    for (auto it = mWorkerSides.begin(); it != mWorkerSides.end();) {
        bool closed = false;
        {
            std::lock_guard<std::mutex> guard(mTableLock);
            ClientSocketInfo& info = mSockets[it->first];
            if (!it->second.connecting && !info.isOpen) {
                if (info.sock != INVALID_SOCKET)
                    closesocket(info.sock);
                info.sock = INVALID_SOCKET;
                closed = true;
            }
        }
        if (!closed) {
            ++it;
            continue;
        }
        failWrites(it->first, it->second);
        it = mWorkerSides.erase(it);
    }
}

// The sockets of this pass's wait, each with the handle it was watched by.
void CorvaneIOSocket::noteWatched(std::vector<Watched>& watched) {
    watched.clear();
    std::lock_guard<std::mutex> guard(mTableLock);
    for (auto& entry : mWorkerSides)
        watched.push_back({entry.first, entry.second.connecting ? entry.second.trying : mSockets[entry.first].sock,
                           entry.second.connecting});
}

// Woken: connects the look-ups that the resolvers have finished. False when
// the worker is to stop.
bool CorvaneIOSocket::connectResolvedLookups() {
    char drain[64];
    while (recv(mWakeSocket, drain, sizeof drain, 0) > 0) {
    }
    std::deque<Lookup> resolved;
    {
        std::lock_guard<FB::SlimLock> guard(mResolveLock);
        resolved.swap(mResolved);
    }
    for (Lookup& lookup : resolved) {
        if (mStopping)
            return false;
        connectResolved(lookup);
    }
    return true;
}

// Receives on the command connection and carries out every command that is
// complete. False when the connection has ended or the worker is to stop.
bool CorvaneIOSocket::receiveCommands(std::vector<char>& buffer) {
    // Room for what one receive brings comes first: received command bytes
    // are never lost, the receive waits for memory instead.
    try {
        mCommandBuffer.reserve(mCommandBuffer.size() + buffer.size());
    } catch (const std::bad_alloc&) {
        return true;
    }
    const int n = recv(mCommandServerSocket, buffer.data(), static_cast<int>(buffer.size()), 0);
    if (n <= 0 && !nothingToRead(n))
        return false; // the main thread closed its end
    if (n > 0)
        mCommandBuffer.append(buffer.data(), static_cast<size_t>(n));
    size_t begin = 0;
    for (;;) {
        const size_t end = mCommandBuffer.find('\0', std::max(begin, mCommandScanned));
        if (end == std::string::npos)
            break;
        if (mStopping)
            return false;
        try {
            processCommand(std::string(mCommandBuffer, begin, end - begin));
        } catch (...) {
            answerFailedCommand(mCommandBuffer.c_str() + begin);
        }
        begin = end + 1;
    }
    mCommandBuffer.erase(0, begin);
    mCommandScanned = mCommandBuffer.size();
    return true;
}

// One watched socket after the wait: its connect's outcome, or its queued
// writes and its received data.
void CorvaneIOSocket::serveWatched(const Watched& w) {
    auto side = mWorkerSides.find(w.id);
    if (side == mWorkerSides.end())
        return;
    if (w.connecting) {
        if (side->second.connecting && side->second.trying == w.sock &&
            (mWriteSet.contains(w.sock) || mExceptSet.contains(w.sock)))
            finishConnect(w.id, side->second, !mExceptSet.contains(w.sock));
        return;
    }
    {
        // A command of this pass may have closed the socket.
        std::lock_guard<std::mutex> guard(mTableLock);
        const ClientSocketInfo& info = mSockets[w.id];
        if (!info.isOpen || info.sock != w.sock)
            return;
    }
    if (mWriteSet.contains(w.sock)) {
        flush(w.id, side->second, w.sock);
        if (mWorkerSides.find(w.id) == mWorkerSides.end())
            return; // a queued close was carried out
    }
    if (mReadSet.contains(w.sock))
        for (int k = 0; k < 8 && clientReceive(w.id, w.sock); ++k) {}
}

// --- Commands ------------------------------------------------------------------------

void CorvaneIOSocket::processCommand(std::string command) {
    const size_t first = command.find('/');
    if (first == std::string::npos)
        return;
    const std::string keyword = command.substr(0, first);
    const size_t second = command.find('/', first + 1);
    const std::string idField =
        command.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    // The payload is taken out of the command, which is not used after it.
    std::string payload;
    if (second != std::string::npos) {
        command.erase(0, second + 1);
        payload = std::move(command);
    }
    char* endOfNumber = nullptr;
    const long long number = std::strtoll(idField.c_str(), &endOfNumber, 10);
    if (endOfNumber == idField.c_str())
        return;
    const uint32_t id = static_cast<uint32_t>(number);
    {
        std::lock_guard<std::mutex> guard(mTableLock);
        if (mSockets.find(id) == mSockets.end())
            return;
    }
    if (keyword == "open") {
        openCommand(id, payload);
    } else if (keyword == "close") {
        closeCommand(id);
    } else if (keyword == "writeString") {
        queueWrite(id, std::move(payload));
    } else if (keyword == "writeData") {
        unsigned char* bytes = nullptr;
        int count = 0;
        try {
            count = decimalListToBytes(payload, bytes);
        } catch (const std::invalid_argument&) {
            event(id, "error", FB::VariantList{static_cast<int>(id), "Fail. Incorrect input parameter"});
            return;
        } catch (const std::out_of_range&) {
            event(id, "error", FB::VariantList{static_cast<int>(id), "Fail. Incorrect input parameter"});
            return;
        }
        std::unique_ptr<unsigned char[]> owned(bytes);
        queueWrite(id, std::string(reinterpret_cast<const char*>(owned.get()), static_cast<size_t>(count)));
    }
}

// A command that failed on the way (an allocation, in taking it from the
// buffer or inside it) is answered as its own failure, read in place, and
// the worker goes on with the next. A close is carried out at once all the
// same, so that the record is closed as the page is told.
void CorvaneIOSocket::answerFailedCommand(const char* command) noexcept {
    try {
        const char* slash = std::strchr(command, '/');
        if (slash == nullptr)
            return;
        char* endOfNumber = nullptr;
        const long long number = std::strtoll(slash + 1, &endOfNumber, 10);
        if (endOfNumber == slash + 1)
            return;
        const uint32_t id = static_cast<uint32_t>(number);
        const auto is = [&](const char* keyword) {
            return std::strlen(keyword) == static_cast<size_t>(slash - command) &&
                   std::strncmp(command, keyword, slash - command) == 0;
        };
        {
            std::lock_guard<std::mutex> guard(mTableLock);
            if (mSockets.find(id) == mSockets.end())
                return;
        }
        if (is("open"))
            event(id, "error", FB::VariantList{-1, kConnectFailed, static_cast<unsigned int>(WSAENOBUFS)});
        else if (is("close"))
            closeNow(id);
        else if (is("writeString") || is("writeData"))
            event(id, "error", FB::VariantList{static_cast<int>(id), kSendFailed});
    } catch (...) {
        // Still short of memory: the answer is dropped.
    }
}

void CorvaneIOSocket::openCommand(uint32_t id, const std::string& payload) {
    Lookup lookup;
    lookup.id = id;
    const size_t slash = payload.find('/');
    lookup.host = payload.substr(0, slash);
    if (slash != std::string::npos) {
        const size_t next = payload.find('/', slash + 1);
        lookup.portText = payload.substr(slash + 1, next == std::string::npos ? std::string::npos : next - slash - 1);
    }
    // A numeric address is what the resolver would answer for it: it is
    // connected at once, never behind names that wait for a resolver.
    uint32_t address = 0;
    uint16_t port = 0;
    if (dottedAddress(lookup.host, address) && decimalPort(lookup.portText, port)) {
        lookup.addresses.emplace_back(address, port);
        connectResolved(lookup);
        return;
    }
    // Names are looked up on threads of their own, a new one whenever every
    // one is busy, up to kResolvers inside the system resolver at once; more
    // wait in mLookups for a free one. A slow resolver holds up no socket.
    // Without any such thread the look-up runs here.
    bool queued = false;
    {
        std::lock_guard<FB::SlimLock> guard(mResolveLock);
        try {
            if (mIdleResolvers == 0 && mResolverThreads.size() < kResolvers)
                mResolverThreads.emplace_back([this] { resolverThread(); });
        } catch (...) {
        }
        if (!mResolverThreads.empty()) {
            mLookups.push_back(lookup);
            queued = true;
        }
    }
    if (queued) {
        mResolveWake.notify_one();
        return;
    }
    resolve(lookup);
    connectResolved(lookup);
}

void CorvaneIOSocket::resolve(Lookup& lookup) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    lookup.result = socketSystemCalls.getaddrinfo(lookup.host.c_str(), lookup.portText.c_str(), &hints, &list);
    if (lookup.result != 0)
        return;
    for (addrinfo* a = list; a; a = a->ai_next)
        if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in))
            lookup.addresses.emplace_back(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr,
                                          reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_port);
    freeaddrinfo(list);
}

void CorvaneIOSocket::resolverThread() {
    try {
        serveLookups();
    } catch (...) {
        trace("CorvaneIOSocket resolver stopped by an unexpected failure\n");
    }
}

void CorvaneIOSocket::serveLookups() {
    std::unique_lock<FB::SlimLock> guard(mResolveLock);
    for (;;) {
        ++mIdleResolvers;
        mResolveWake.wait(guard, [this] { return mResolverStop || !mLookups.empty(); });
        --mIdleResolvers;
        if (mResolverStop)
            return;
        Lookup lookup = std::move(mLookups.front());
        mLookups.pop_front();
        guard.unlock();
        try {
            resolve(lookup);
        } catch (...) {
            lookup.result = WSANO_RECOVERY;
        }
        guard.lock();
        if (mWorkerGone) {
            // No worker will connect it: the page is answered from here.
            guard.unlock();
            answerUnconnected(lookup);
            guard.lock();
            continue;
        }
        try {
            mResolved.push_back(std::move(lookup));
        } catch (...) {
            // The outcome cannot be handed to the worker (the queue is left
            // as it was): the page learns of a failed look-up from here, and
            // this thread goes on with the next one.
            guard.unlock();
            try {
                if (!mStopping)
                    event(lookup.id, "error",
                          FB::VariantList{-1, kLookupFailed, static_cast<unsigned int>(WSANO_RECOVERY)});
            } catch (...) {
            }
            guard.lock();
            continue;
        }
        mWaker->wake();
    }
}

// A finished look-up that no worker will connect: its failure, or a connect
// that cannot be made.
void CorvaneIOSocket::answerUnconnected(const Lookup& lookup) noexcept {
    try {
        if (lookup.result != 0)
            event(lookup.id, "error", FB::VariantList{-1, kLookupFailed, static_cast<unsigned int>(lookup.result)});
        else
            event(lookup.id, "error", FB::VariantList{-1, kConnectFailed, static_cast<unsigned int>(WSAENOTCONN)});
    } catch (...) {
        // Short of memory: the answer is dropped.
    }
}

// The worker's side of a finished look-up: the connects, in the order of
// the addresses.
void CorvaneIOSocket::connectResolved(Lookup& lookup) {
    const uint32_t id = lookup.id;
    if (lookup.result != 0) {
        event(id, "error", FB::VariantList{-1, kLookupFailed, static_cast<unsigned int>(lookup.result)});
        return;
    }
    WorkerSide side;
    side.host = std::move(lookup.host);
    side.portText = std::move(lookup.portText);
    side.addresses = std::move(lookup.addresses);
    auto placed = mWorkerSides.emplace(id, std::move(side));
    if (!placed.second)
        return; // the page's ids are never reused; a repeated open is not ours
    tryConnect(id, placed.first->second, WSAHOST_NOT_FOUND);
}

// Starts connects through the remaining addresses until one is in progress
// or done; the wait loop watches one in progress for its outcome.
void CorvaneIOSocket::tryConnect(uint32_t id, WorkerSide& side, int lastCode) {
    while (side.nextAddress < side.addresses.size()) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = side.addresses[side.nextAddress].first;
        address.sin_port = side.addresses[side.nextAddress].second;
        ++side.nextAddress;
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (s == INVALID_SOCKET) {
            lastCode = WSAGetLastError();
            continue;
        }
        setNonBlocking(s);
        if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            side.trying = s;
            finishConnect(id, side, true);
            return;
        }
        const int code = WSAGetLastError();
        if (code == WSAEWOULDBLOCK || code == WSAEINPROGRESS) {
            side.connecting = true;
            side.trying = s;
            return;
        }
        closesocket(s);
        lastCode = code;
    }
    mWorkerSides.erase(id);
    event(id, "error", FB::VariantList{-1, kConnectFailed, static_cast<unsigned int>(lastCode)});
}

void CorvaneIOSocket::finishConnect(uint32_t id, WorkerSide& side, bool writable) {
    SOCKET s = side.trying;
    int code = 0;
    int length = sizeof code;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &length) != 0)
        code = WSAGetLastError();
    if (!writable && code == 0)
        code = WSAECONNREFUSED;
    side.connecting = false;
    side.trying = INVALID_SOCKET;
    if (code != 0) {
        closesocket(s);
        tryConnect(id, side, code);
        return;
    }
    const std::string host = side.host, portText = side.portText;
    {
        std::lock_guard<std::mutex> guard(mTableLock);
        ClientSocketInfo& info = mSockets[id];
        info.sock = s;
        info.isOpen = true;
    }
    event(id, "connected", FB::VariantList{static_cast<int>(id), host, portText});
}

void CorvaneIOSocket::closeCommand(uint32_t id) {
    // Writes that the socket has not taken yet go out before the close, as
    // the page wrote them; the close waits behind them in the queue.
    auto side = mWorkerSides.find(id);
    // It waits kCloseBound at the most: a peer that does not read cannot
    // hold it.
    if (side != mWorkerSides.end() && !side->second.connecting && !side->second.outgoing.empty()) {
        side->second.outgoing.push_back(Outgoing{std::string(), 0, true});
        if (!side->second.closeQueued) {
            side->second.closeQueued = true;
            side->second.closeDeadline = std::chrono::steady_clock::now() + kCloseBound;
        }
        return;
    }
    closeNow(id);
}

void CorvaneIOSocket::closeNow(uint32_t id) {
    int result = SOCKET_ERROR;
    int code = WSAENOTSOCK;
    {
        std::lock_guard<std::mutex> guard(mTableLock);
        ClientSocketInfo& info = mSockets[id];
        if (info.sock != INVALID_SOCKET) {
            result = closesocket(info.sock);
            if (result != 0)
                code = WSAGetLastError();
        }
        info.sock = INVALID_SOCKET;
        info.isOpen = false;
        dropPending(info.pending);
    }
    if (result == 0)
        event(id, "connectionClosed", FB::VariantList{static_cast<int>(id)});
    else
        event(id, "connectionClosed", FB::VariantList{static_cast<int>(id), static_cast<unsigned int>(code)});
    // What the page queued after this close meets a closed socket.
    auto side = mWorkerSides.find(id);
    if (side != mWorkerSides.end()) {
        failWrites(id, side->second);
        if (!side->second.connecting)
            mWorkerSides.erase(side);
    }
}

void CorvaneIOSocket::queueWrite(uint32_t id, std::string bytes) {
    SOCKET h = INVALID_SOCKET;
    {
        std::lock_guard<std::mutex> guard(mTableLock);
        const ClientSocketInfo& info = mSockets[id];
        if (info.isOpen)
            h = info.sock;
    }
    auto side = mWorkerSides.find(id);
    if (h == INVALID_SOCKET || side == mWorkerSides.end() || side->second.connecting) {
        event(id, "error", FB::VariantList{static_cast<int>(id), kSendFailed});
        return;
    }
    const bool idle = side->second.outgoing.empty();
    side->second.outgoing.push_back(Outgoing{std::move(bytes), 0});
    if (idle)
        flush(id, side->second, h);
}

// Hands queued bytes to the system as far as it takes them, in order; a
// write is answered once all of it has gone. A close reached in the queue,
// or the end of the queue after the peer's end, closes the socket (and its
// side is gone on return).
void CorvaneIOSocket::flush(uint32_t id, WorkerSide& side, SOCKET h) {
    while (!side.outgoing.empty()) {
        Outgoing& front = side.outgoing.front();
        if (front.close) {
            side.outgoing.pop_front();
            closeNow(id);
            return;
        }
        while (front.sent < front.bytes.size()) {
            const int n = send(h, front.bytes.data() + front.sent,
                               static_cast<int>(std::min<size_t>(front.bytes.size() - front.sent, 1 << 20)), 0);
            if (n == SOCKET_ERROR) {
                if (WSAGetLastError() == WSAEWOULDBLOCK)
                    return;
                // This write and the ones up to a close fail; the socket
                // stays open for that close.
                failWritesBeforeClose(id, side);
                break;
            }
            front.sent += static_cast<size_t>(n);
        }
        if (side.outgoing.empty() || side.outgoing.front().close)
            continue;
        const unsigned int total = static_cast<unsigned int>(front.bytes.size());
        side.outgoing.pop_front();
        event(id, "dataWritten", FB::VariantList{static_cast<int>(id), total});
    }
    if (side.peerDone)
        closeFromWorker(id, h, side);
}

// Answers, in order, the writes queued ahead of the next close (all of them
// when no close is queued): none of them will go out.
void CorvaneIOSocket::failWritesBeforeClose(uint32_t id, WorkerSide& side) {
    while (!side.outgoing.empty() && !side.outgoing.front().close) {
        side.outgoing.pop_front();
        event(id, "error", FB::VariantList{static_cast<int>(id), kSendFailed});
    }
}

// Answers everything queued for a socket that is closed: a write failed, a
// close found no socket left to close.
void CorvaneIOSocket::failWrites(uint32_t id, WorkerSide& side) {
    std::deque<Outgoing> queued;
    queued.swap(side.outgoing);
    for (const Outgoing& entry : queued) {
        if (entry.close)
            event(id, "connectionClosed", FB::VariantList{static_cast<int>(id), static_cast<unsigned int>(WSAENOTSOCK)});
        else
            event(id, "error", FB::VariantList{static_cast<int>(id), kSendFailed});
    }
}

// --- Receiving ------------------------------------------------------------------------

void CorvaneIOSocket::frame(std::string& pending, const char* chunk, size_t length, char start, char end,
                            Messages& messages) {
    const char* const stop = chunk + length;
    // Where the next message begins in the chunk; once none can, stop.
    const char* from = chunk;
    // After a message has ended at e: the next one begins at the first start
    // delimiter from e on (the end delimiter may also be the next start),
    // or right after e when there is no start delimiter.
    auto nextBegin = [&](const char* e) { return start != 0 ? std::find(e, stop, start) : e + 1; };
    if (!pending.empty()) {
        // The message under way may end at the chunk's first byte.
        const char* e = std::find(chunk, stop, end);
        if (e == stop) {
            pending.append(chunk, length);
            return;
        }
        pending.append(chunk, static_cast<size_t>(e + 1 - chunk));
        messages.add(std::move(pending));
        pending.clear();
        from = nextBegin(e);
    } else if (start != 0) {
        from = std::find(chunk, stop, start);
        if (from != chunk && length != 0)
            trace("Warning, discarding whole/part of read buffer due to lack of matching start delim\n");
    }
    while (from != stop) {
        // A message's first character never ends it.
        const char* e = std::find(from + 1, stop, end);
        if (e == stop)
            break;
        messages.add(from, static_cast<size_t>(e + 1 - from));
        from = nextBegin(e);
    }
    pending.assign(from, static_cast<size_t>(stop - from));
}

// Cuts what one receive brought into the messages for the page, by the
// record's mode. False when the record no longer holds h (a command closed
// it); overflow is set when a delimited message has passed the pending bound.
bool CorvaneIOSocket::cutMessages(uint32_t id, SOCKET h, const char* buffer, size_t n, Messages& messages,
                                  bool& overflow) {
    int dataMode = 0;
    {
        std::lock_guard<std::mutex> guard(mTableLock);
        ClientSocketInfo& info = mSockets[id];
        if (!info.isOpen || info.sock != h)
            return false;
        dataMode = info.dataMode;
        if (dataMode == 0) {
            const size_t cut = std::find(buffer, buffer + n, '\0') - buffer;
            if (info.endDelimiter == 0) {
                // Unframed text: hold back a character that the next
                // receive completes. After a NUL nothing completes it.
                std::string text = std::move(info.pending);
                info.pending.clear();
                text.append(buffer, cut);
                const bool cutShort = cut < n;
                const size_t hold = cutShort ? 0 : incompleteUtf8Tail(text);
                info.pending.assign(text, text.size() - hold, hold);
                text.resize(text.size() - hold);
                if (!text.empty() || cutShort)
                    messages.add(std::move(text));
            } else {
                frame(info.pending, buffer, cut, info.startDelimiter, info.endDelimiter, messages);
                overflow = info.pending.size() > kPendingBound;
            }
        }
    }
    if (dataMode != 0)
        messages.add(bytesToDecimalList(reinterpret_cast<const unsigned char*>(buffer), static_cast<int>(n)));
    return true;
}

bool CorvaneIOSocket::clientReceive(uint32_t id, SOCKET h) {
    char buffer[4096];
    const int n = socketSystemCalls.recv(h, buffer, sizeof buffer, 0);
    if (nothingToRead(n))
        return false;
    auto side = mWorkerSides.find(id);
    if (side == mWorkerSides.end())
        return false;
    if (n == 0 && !side->second.outgoing.empty()) {
        // The peer may still read what the page wrote before its end.
        side->second.peerDone = true;
        return false;
    }
    if (n <= 0) {
        closeFromWorker(id, h, side->second);
        return false;
    }
    bool overflow = false;
    try {
        Messages messages;
        if (!cutMessages(id, h, buffer, static_cast<size_t>(n), messages, overflow))
            return false;
        deliver(id, std::move(messages));
    } catch (const std::bad_alloc&) {
        // What this receive needs cannot be had: the socket ends as one whose
        // peer sent more than can be held, and the others are served on.
        overflow = true;
    }
    if (overflow) {
        {
            std::lock_guard<std::mutex> guard(mTableLock);
            auto record = mSockets.find(id);
            if (record != mSockets.end() && record->second.sock == h) {
                dropPending(record->second.pending);
                closesocket(h);
                record->second.sock = INVALID_SOCKET;
                record->second.isOpen = false;
            }
        }
        try {
            event(id, "error", FB::VariantList{static_cast<int>(id), kTooMuchData, kPendingBound});
            failWrites(id, side->second);
        } catch (...) {
            // Still short of memory: what cannot be answered is dropped.
        }
        mWorkerSides.erase(side);
        return false;
    }
    return n == static_cast<int>(sizeof buffer);
}

// The peer closed the connection or a receive failed.
void CorvaneIOSocket::closeFromWorker(uint32_t id, SOCKET h, WorkerSide& side) {
    std::string tail;
    {
        std::lock_guard<std::mutex> guard(mTableLock);
        ClientSocketInfo& info = mSockets[id];
        if (!info.isOpen || info.sock != h)
            return;
        closesocket(h);
        info.sock = INVALID_SOCKET;
        info.isOpen = false;
        // A held-back character start that never got completed still reaches
        // the page; an unfinished delimited message does not.
        if (info.dataMode == 0 && info.endDelimiter == 0)
            tail.swap(info.pending);
        dropPending(info.pending);
    }
    if (!tail.empty()) {
        Messages last;
        last.add(std::move(tail));
        deliver(id, std::move(last));
    }
    // The writes ahead of a close of the page fail before the socket's end
    // is told; that close and what follows it meet the closed socket.
    failWritesBeforeClose(id, side);
    event(id, "connectionClosed", FB::VariantList{static_cast<int>(id)});
    failWrites(id, side);
    mWorkerSides.erase(id);
}
