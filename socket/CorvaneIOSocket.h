// CorvaneIOSocket: the page's TCP client connections.
//
// The six operations run on the browser's main thread. They keep the socket
// table and turn every network action into a text command written to the
// command connection, a loopback TCP connection inside the component. One
// worker thread does all network I/O: it reads the commands, resolves and
// connects, sends, closes, and waits with select on the command connection
// and on every open client socket. The worker never blocks on a client
// socket: connects, sends and receives are all non-blocking, so one stalled
// peer holds up nothing else.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/JSObject.h"
#include "framework/SlimLock.h"

// The system calls of the worker's set-up, wait and receives from client
// sockets, and the main thread's send of a command, reached through this
// table so that a test can force what cannot be produced from outside: a
// set-up failure, a foreign connection that arrives first, a held wait, a
// slow name look-up, a receive that reports a reset, a command whose write
// fails part-way.
// Defaults to the real Winsock functions.
// Winsock's own types, declared here so that users of this header need not
// order <winsock2.h> before <windows.h>.
struct sockaddr;
struct fd_set;
struct timeval;
struct addrinfo;
using SOCKET_HANDLE = std::uintptr_t; // SOCKET

struct SocketSystemCalls {
    int(WINAPI* bind)(SOCKET_HANDLE, const sockaddr*, int);
    int(WINAPI* listen)(SOCKET_HANDLE, int);
    int(WINAPI* select)(int, fd_set*, fd_set*, fd_set*, timeval*);
    int(WINAPI* getaddrinfo)(const char*, const char*, const addrinfo*, addrinfo**);
    int(WINAPI* send)(SOCKET_HANDLE, const char*, int, int);
    int(WINAPI* recv)(SOCKET_HANDLE, char*, int, int);
};
extern SocketSystemCalls socketSystemCalls;

class CorvaneIOSocket {
public:
    // Received bytes of one socket that may wait for the main thread; above
    // it the worker stops reading that socket until the page has caught up.
    static constexpr size_t kUndeliveredBound = 1024 * 1024;
    // What one waiting "dataRead" is counted beside its text, so that a
    // stream of tiny messages is held to that bound too.
    static constexpr size_t kEventCost = 256;
    // The longest delimited message that may wait for its end delimiter.
    static constexpr uint32_t kPendingBound = 1024 * 1024;
    // How long a close of the page waits for the writes before it to go
    // out. Then each write not yet taken whole by the system fails and the
    // socket closes all the same, whatever the peer does.
    static constexpr std::chrono::seconds kCloseBound{5};
    // The most name look-ups inside the system resolver at once; more wait
    // for a free place. Numeric addresses are not looked up.
    static constexpr size_t kResolvers = 8;
    // kNoSocket.
    static constexpr SOCKET_HANDLE kNoSocket = ~SOCKET_HANDLE(0);

    struct ClientSocketInfo {
        // isOpen false with sock still set: the page closed the socket while
        // its close could not reach the worker, which closes the handle.
        bool isOpen = false;
        SOCKET_HANDLE sock = kNoSocket;
        uint32_t id = 0;
        FB::JSObjectPtr callback;
        FB::JSObjectPtr ownerCallback;
        int dataMode = 0;
        char startDelimiter = 0;
        char endDelimiter = 0;
        // Framed text mode: the message begun but not yet ended. Unframed
        // text mode: the start of a UTF-8 character that the next receive
        // completes.
        std::string pending;
    };

    CorvaneIOSocket();
    CorvaneIOSocket(const CorvaneIOSocket&) = delete;
    CorvaneIOSocket& operator=(const CorvaneIOSocket&) = delete;
    virtual ~CorvaneIOSocket();

    void openSocket(const std::string& host, unsigned int port, const FB::JSObjectPtr& callback, int dataMode,
                    char start, char end);
    void closeSocket(unsigned int id);
    void writeString(unsigned int id, const std::string& text);
    void writeData(unsigned int id, const std::string& byteList);
    void hijack(unsigned int id, const FB::JSObjectPtr& callback);
    void release(unsigned int id);

    // The port of the worker's loopback listener, and whether the command
    // connection is up.
    int listenPort() const { return mPort; }
    bool connected() const { return mCommandSocket != kNoSocket && mWorkerRunning.load(); }

    // The messages that one receive brings the page, one after the other in
    // one text: message i ends where ends[i] says.
    struct Messages {
        std::string text;
        std::vector<size_t> ends;
        // The first message is moved in whole.
        void add(std::string message);
        void add(const char* data, size_t length);
        bool empty() const { return ends.empty(); }
    };

    // Cuts received text at delimiters: the message begun in pending is
    // completed from the chunk, the messages that begin in the chunk are
    // cut from it by offset, and what remains unfinished becomes pending.
    // Looks for the end delimiter only in the chunk.
    static void frame(std::string& pending, const char* chunk, size_t length, char start, char end,
                      Messages& messages);

private:
    // Growable handle set in the layout that select reads (a count, then the
    // handles), so that any number of sockets can be watched.
    class HandleSet {
    public:
        void clear();
        void add(SOCKET_HANDLE s);
        // After the wait: sorts the ready handles for contains().
        void sortReady();
        bool contains(SOCKET_HANDLE s) const;
        fd_set* get();
        bool empty() const { return mCount == 0; }

    private:
        std::vector<unsigned char> mBuffer;
        size_t mCount = 0;
    };

    // One write of the page that waits until the socket has taken it, or a
    // close of the page that waits for the writes before it.
    struct Outgoing {
        std::string bytes;
        size_t sent = 0;
        bool close = false;
    };

    // What the worker alone keeps for a socket beside its record.
    struct WorkerSide {
        // A connect in progress: the addresses not yet tried, the socket of
        // the current try, the host and port texts of the command.
        bool connecting = false;
        // IPv4 addresses and ports, in network byte order.
        std::vector<std::pair<uint32_t, uint16_t>> addresses;
        size_t nextAddress = 0;
        SOCKET_HANDLE trying = kNoSocket;
        std::string host, portText;
        std::deque<Outgoing> outgoing;
        // A close of the page waits in outgoing: it is carried out by
        // closeDeadline at the latest.
        bool closeQueued = false;
        std::chrono::steady_clock::time_point closeDeadline;
        // The peer ended its sending while writes were queued: the socket is
        // read no more and closes once they have gone.
        bool peerDone = false;
        // Bytes handed to the main thread in "dataRead" events and not yet
        // taken by the page; shared with the queued deliveries.
        std::shared_ptr<std::atomic<size_t>> undelivered = std::make_shared<std::atomic<size_t>>(0);
    };

    class Waker;
    class Delivery;

    // A socket in one wait of the worker, with the handle it is watched by.
    struct Watched {
        uint32_t id;
        SOCKET_HANDLE sock;
        bool connecting;
    };

    // A name look-up, and its outcome.
    struct Lookup {
        uint32_t id = 0;
        std::string host, portText;
        int result = 0;
        std::vector<std::pair<uint32_t, uint16_t>> addresses;
    };

    bool writeCommand(const std::string& command, int& code);
    void closeUnserved(uint32_t id);
    bool lookUp(unsigned int id, FB::JSObjectPtr& callback, bool& open, const char* unknownTrace);
    void writeToSocket(unsigned int id, const char* keyword, const std::string& payload);
    void workerThread();
    bool acceptCommandConnection();
    void serve();
    void rebuildReadSet();
    void noteWatched(std::vector<Watched>& watched);
    bool connectResolvedLookups();
    bool receiveCommands(std::vector<char>& buffer);
    void serveWatched(const Watched& w);
    void processCommand(std::string command);
    void answerFailedCommand(const char* command) noexcept;
    void closeWhatThePageClosed();
    void answerWhatIsLeft() noexcept;
    void openCommand(uint32_t id, const std::string& payload);
    void resolverThread();
    void serveLookups();
    static void resolve(Lookup& lookup);
    void connectResolved(Lookup& lookup);
    void answerUnconnected(const Lookup& lookup) noexcept;
    void tryConnect(uint32_t id, WorkerSide& side, int lastCode);
    void finishConnect(uint32_t id, WorkerSide& side, bool writable);
    void closeCommand(uint32_t id);
    void closeNow(uint32_t id);
    void queueWrite(uint32_t id, std::string bytes);
    void flush(uint32_t id, WorkerSide& side, SOCKET_HANDLE h);
    void failWrites(uint32_t id, WorkerSide& side);
    void failWritesBeforeClose(uint32_t id, WorkerSide& side);
    timeval* closeWait(timeval& wait);
    void closeOverdue();
    void closeQueuedNow(uint32_t id, WorkerSide& side);
    bool cutMessages(uint32_t id, SOCKET_HANDLE h, const char* buffer, size_t n, Messages& messages, bool& overflow);
    bool clientReceive(uint32_t id, SOCKET_HANDLE h);
    void closeFromWorker(uint32_t id, SOCKET_HANDLE h, WorkerSide& side);
    void deliver(uint32_t id, Messages messages);
    FB::JSObjectPtr callbackOf(uint32_t id);
    void event(uint32_t id, std::string name, FB::VariantList args);

    std::map<uint32_t, ClientSocketInfo> mSockets;
    uint32_t mNextSocketId = 0;
    std::thread mWorkerThread;
    SOCKET_HANDLE mCommandServerSocket = kNoSocket;
    SOCKET_HANDLE mCommandSocket = kNoSocket;
    HandleSet mReadSet, mWriteSet, mExceptSet;
    int mPort = 4712;
    HANDLE mWorkerReady = nullptr;
    SOCKET_HANDLE mListenSocket = kNoSocket;
    uint16_t mCommandLocalPort = 0;
    std::mutex mTableLock;

    // Set by the worker before it signals mWorkerReady: the listener is up.
    bool mListening = false;
    // The worker serves commands; false once it has ended for any reason.
    std::atomic<bool> mWorkerRunning{false};
    // Set by the destructor: the worker drops what is queued and ends.
    std::atomic<bool> mStopping{false};
    // A command was written only in part: the stream is out of step.
    bool mCommandBroken = false;
    // The page closed a record whose close could not reach the worker.
    std::atomic<bool> mPageClosedUnserved{false};
    // Wakes the worker's wait from any thread (a datagram to wakeSocket).
    SOCKET_HANDLE mWakeSocket = kNoSocket;
    std::shared_ptr<Waker> mWaker;

    // The worker's own: its sockets' state, and the command bytes received
    // that do not yet end a command.
    std::map<uint32_t, WorkerSide> mWorkerSides;
    std::string mCommandBuffer;
    size_t mCommandScanned = 0;

    // The resolver threads, started as look-ups need them, and their queues.
    std::vector<std::thread> mResolverThreads;
    size_t mIdleResolvers = 0;
    FB::SlimLock mResolveLock;
    FB::SlimCondition mResolveWake;
    std::deque<Lookup> mLookups;
    std::deque<Lookup> mResolved;
    bool mResolverStop = false;
    // The worker has ended while the page is there: the resolvers answer
    // their look-ups themselves.
    bool mWorkerGone = false;
};
