// CorvaneIOSocket against real peers on 127.0.0.1: the worker's listener and
// its command connection, the six operations with their answers, the command
// stream, connects, the three delivery forms and delimiter framing, several
// sockets at once, peers that stall, the bounds, and teardown.
//
// The worker's wait goes through a hook of the tests (see WorkerHook) that
// passes straight through unless a test holds the worker at its next wait,
// counts its passes, or makes one wait fail.
#include "tests/socket/TcpPeer.h"

#include <psapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "socket/CorvaneIOSocket.h"
#include "tests/support/HeapBlocks.h"
#include "tests/support/InProcessHost.h"
#include "tests/support/Threads.h"

using namespace std::chrono_literals;
using test::events::Event;
using test::InProcessHost;
using test::events::nextEvent;
using test::Listener;
using test::Peer;
using Texts = std::vector<std::string>;

namespace {

// ---- the worker's wait, as the tests see it -----------------------------------

struct WorkerHook {
    static inline std::mutex lock;
    static inline std::condition_variable changed;
    static inline bool held = false;
    // Hold until the worker is woken through its wake socket (the destructor
    // does that) instead of until released.
    static inline bool holdUntilWoken = false;
    static inline int atGate = 0;
    static inline std::atomic<int> entries{0};
    static inline std::atomic<bool> inSelect{false};
    static inline std::atomic<bool> failNext{false};
    // The next wait returns at once with every socket it watches for reading
    // reported readable, as a wait may report a readiness that does not last.
    static inline std::atomic<bool> spuriousNext{false};
    // The worker's first allocation after the next wait fails.
    static inline std::atomic<bool> failAllocationAfterNext{false};

    static bool wokenThroughDatagram(fd_set* read) {
        if (!read)
            return false;
        fd_set copy;
        FD_ZERO(&copy);
        for (u_int i = 0; i < read->fd_count && i < FD_SETSIZE; ++i) {
            int type = 0, length = sizeof type;
            if (getsockopt(read->fd_array[i], SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) == 0 &&
                type == SOCK_DGRAM)
                FD_SET(read->fd_array[i], &copy);
        }
        timeval none{0, 0};
        return copy.fd_count && ::select(0, &copy, nullptr, nullptr, &none) > 0;
    }

    // How many handles the latest wait watches for reading.
    static inline std::atomic<int> watchedForReading{0};

    static int WINAPI select(int n, fd_set* r, fd_set* w, fd_set* e, timeval* t) {
        test::heap::failNextAllocation() = false;
        ++entries;
        watchedForReading = r ? static_cast<int>(r->fd_count) : 0;
        {
            std::unique_lock<std::mutex> guard(lock);
            ++atGate;
            changed.notify_all();
            while (held) {
                if (holdUntilWoken && wokenThroughDatagram(r))
                    break;
                changed.wait_for(guard, 5ms);
            }
            --atGate;
        }
        if (failNext.exchange(false)) {
            WSASetLastError(WSAENOTSOCK);
            return SOCKET_ERROR;
        }
        if (spuriousNext.exchange(false)) {
            for (fd_set* set : {w, e})
                if (set)
                    set->fd_count = 0;
            return r ? static_cast<int>(r->fd_count) : 0;
        }
        inSelect = true;
        const int result = ::select(n, r, w, e, t);
        inSelect = false;
        test::heap::failNextAllocation() = failAllocationAfterNext.exchange(false);
        return result;
    }

    static void reset() {
        std::lock_guard<std::mutex> guard(lock);
        held = false;
        holdUntilWoken = false;
        failNext = false;
        spuriousNext = false;
        failAllocationAfterNext = false;
        changed.notify_all();
    }
    static void hold(bool untilWoken = false) {
        std::lock_guard<std::mutex> guard(lock);
        held = true;
        holdUntilWoken = untilWoken;
    }
    static void releaseWorker() {
        std::lock_guard<std::mutex> guard(lock);
        held = false;
        changed.notify_all();
    }
    static bool waitAtGate() {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, 20s, [] { return atGate > 0; });
    }
};

// Waits, without pumping, until the condition holds or the time-out passes.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The worker is blocked in its wait; once it has been through one more pass
// it has served whatever arrived meanwhile.
int idleWorker() {
    EXPECT_TRUE(waitFor([] { return WorkerHook::inSelect.load(); }));
    return WorkerHook::entries.load();
}
void waitForPassAfter(int entries) {
    EXPECT_TRUE(waitFor([&] { return WorkerHook::entries.load() > entries; }));
}

// Restores the system-call table when a test ends (after its component).
struct SeamGuard {
    SocketSystemCalls saved = socketSystemCalls;
    ~SeamGuard() {
        WorkerHook::reset();
        socketSystemCalls = saved;
    }
};

// ---- events -----------------------------------------------------------------

std::string id(uint32_t value) {
    return std::to_string(value);
}

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

std::string pattern(size_t size, unsigned seed = 1) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return out;
}

// ---- the fixture ------------------------------------------------------------

class SocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        socketSystemCalls.select = &WorkerHook::select;
        host = InProcessHost::create();
        callback = host->makeCallback();
        component = std::make_unique<CorvaneIOSocket>();
        ASSERT_TRUE(component->connected());
        ASSERT_TRUE(listener.valid());
    }
    void TearDown() override {
        WorkerHook::reset();
        component.reset();
    }

    struct Connection {
        uint32_t id = 0;
        Peer peer;
    };

    // Opens a socket to the fixture's listener and accepts its peer.
    Connection open(int dataMode = 0, char start = 0, char end = 0,
                    const std::shared_ptr<test::RecordingCallback>& to = nullptr) {
        auto& cb = to ? to : callback;
        component->openSocket("127.0.0.1", static_cast<unsigned>(listener.port()), cb, dataMode, start, end);
        Event connected = nextEvent(*cb);
        Connection c;
        EXPECT_EQ(connected.method, "connected") << connected;
        if (connected.method != "connected" || connected.args.size() != 3)
            return c;
        EXPECT_EQ(connected.args[1], "127.0.0.1");
        EXPECT_EQ(connected.args[2], std::to_string(listener.port()));
        c.id = static_cast<uint32_t>(std::stoul(connected.args[0]));
        c.peer = listener.accept();
        EXPECT_TRUE(c.peer.valid());
        return c;
    }

    // The texts of "dataRead" events of one socket until they add up to
    // size bytes; any other event ends the collection.
    std::string received(uint32_t socketId, size_t size, test::RecordingCallback* cb = nullptr) {
        cb = cb ? cb : callback.get();
        std::string all;
        while (all.size() < size) {
            Event e = nextEvent(*cb);
            if (e.method != "dataRead" || e.args.size() != 2 || e.args[0] != id(socketId)) {
                ADD_FAILURE() << "after " << all.size() << " bytes: " << e;
                break;
            }
            all += e.args[1];
        }
        return all;
    }

    // Stops the worker at its next wait: an empty write to an open socket
    // takes it through one more pass to the gate.
    bool holdWorker(uint32_t openId, bool untilWoken = false) {
        WorkerHook::hold(untilWoken);
        component->writeString(openId, "");
        Event written = nextEvent(*callback);
        EXPECT_EQ(written, (Event{"dataWritten", {id(openId), "0"}}));
        return written.method == "dataWritten" && WorkerHook::waitAtGate();
    }

    // Sends on the peer and waits until the worker has served it.
    void sendServed(Peer& peer, const std::string& data) {
        const int entries = idleWorker();
        ASSERT_TRUE(peer.sendAll(data));
        waitForPassAfter(entries);
    }

    test::WinsockSession winsock;
    SeamGuard seams;
    std::shared_ptr<InProcessHost> host;
    std::shared_ptr<test::RecordingCallback> callback;
    std::unique_ptr<CorvaneIOSocket> component;
    Listener listener;
};

bool noMoreEvents(test::RecordingCallback& cb, std::chrono::milliseconds span = 200ms) {
    auto call = cb.next(span);
    if (call)
        ADD_FAILURE() << "unexpected " << Event{call->method, call->texts()};
    return !call;
}

// The answers to a run of writes of one socket: the counts of those answered
// "dataWritten", then how many failed after them. Any other answer, or a
// "dataWritten" after a failure, is a test failure.
struct WriteAnswers {
    std::vector<std::string> written;
    size_t failed = 0;
};
WriteAnswers writeAnswers(test::RecordingCallback& cb, uint32_t socketId, size_t writes) {
    WriteAnswers out;
    const std::string i = id(socketId);
    for (size_t k = 0; k < writes; ++k) {
        const Event e = nextEvent(cb);
        if (out.failed == 0 && e.method == "dataWritten" && e.args.size() == 2 && e.args[0] == i) {
            out.written.push_back(e.args[1]);
        } else if (e == (Event{"error", {i, "send failed to write all the bytes"}})) {
            ++out.failed;
        } else {
            ADD_FAILURE() << "answer " << k << " of " << writes << ": " << e;
            break;
        }
    }
    return out;
}

// ---- the worker's listener and the command connection ------------------------

TEST(SocketWorker, SearchesOnPastATakenPort4712AndStillServes) {
    test::WinsockSession winsock;
    auto host = InProcessHost::create();
    auto callback = host->makeCallback();
    Listener peers;
    // Whoever holds 4712 (another test run's component, or this test), the
    // component must end up on another port and work. When another holder
    // lets 4712 go between our try and the component's, try again.
    for (int attempt = 0; attempt < 20; ++attempt) {
        Listener own4712("127.0.0.1", 1, 4712);
        CorvaneIOSocket component;
        if (!own4712.valid() && component.listenPort() == 4712)
            continue;
        ASSERT_TRUE(component.connected());
        EXPECT_GT(component.listenPort(), 4712);
        component.openSocket("127.0.0.1", static_cast<unsigned>(peers.port()), callback, 0, 0, 0);
        EXPECT_EQ(nextEvent(*callback).method, "connected");
        Peer peer = peers.accept();
        ASSERT_TRUE(peer.sendAll("ping"));
        EXPECT_EQ(nextEvent(*callback), (Event{"dataRead", {"0", "ping"}}));
        if (own4712.valid()) {
            EXPECT_FALSE(own4712.pendingConnection(0ms)) << "a command connection reached another listener";
        }
        return;
    }
    FAIL() << "4712 was never held while a component was made";
}

// The component's first socket connects to a peer of the test, and a write
// reaches it.
void expectServesItsOwn(CorvaneIOSocket& component, const std::shared_ptr<test::RecordingCallback>& callback) {
    Listener peers;
    component.openSocket("127.0.0.1", static_cast<unsigned>(peers.port()), callback, 0, 0, 0);
    EXPECT_EQ(nextEvent(*callback).method, "connected");
    Peer peer = peers.accept();
    component.writeString(0, "own");
    EXPECT_EQ(nextEvent(*callback), (Event{"dataWritten", {"0", "3"}}));
    EXPECT_EQ(peer.receive(3), "own");
}

Peer intruder;
int WINAPI listenThenIntrude(SOCKET s, int backlog) {
    const int result = ::listen(s, backlog);
    sockaddr_in a{};
    int length = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    intruder = Peer::connectTo("127.0.0.1", ntohs(a.sin_port));
    return result;
}

TEST(SocketWorker, TurnsAwayAForeignConnectionThatComesFirstAndTakesItsOwn) {
    test::WinsockSession winsock;
    SeamGuard seams;
    socketSystemCalls.listen = &listenThenIntrude;
    auto host = InProcessHost::create();
    auto callback = host->makeCallback();
    {
        CorvaneIOSocket component;
        ASSERT_TRUE(intruder.valid()) << "the foreign connection did not get in first";
        EXPECT_TRUE(intruder.closedWithin()) << "the foreign connection was kept";
        ASSERT_TRUE(component.connected());
        expectServesItsOwn(component, callback);
    }
    intruder.close();
}

// The first port the listener binds is taken by another program that bound
// it at the same moment and listens first: the listen fails as in use. (Two
// processes race so under Wine; one process cannot, hence the seam.)
int takenPort = 0;
int WINAPI listenFindsThePortTaken(SOCKET s, int backlog) {
    if (takenPort != 0)
        return ::listen(s, backlog);
    sockaddr_in a{};
    int length = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    takenPort = ntohs(a.sin_port);
    WSASetLastError(WSAEADDRINUSE);
    return SOCKET_ERROR;
}

TEST(SocketWorker, APortTakenBetweenBindAndListenIsPassedBy) {
    test::WinsockSession winsock;
    SeamGuard seams;
    socketSystemCalls.listen = &listenFindsThePortTaken;
    auto host = InProcessHost::create();
    auto callback = host->makeCallback();
    CorvaneIOSocket component;
    ASSERT_NE(takenPort, 0);
    ASSERT_TRUE(component.connected());
    EXPECT_GT(component.listenPort(), takenPort);
    expectServesItsOwn(component, callback);
}

// The listener's binds fail: every port below failPort is in use, and
// failPort itself fails with failCode.
int lastPortTried = 0;
int failPort = 0;
int failCode = 0;
int WINAPI portsTaken(SOCKET, const sockaddr* address, int) {
    lastPortTried = ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    WSASetLastError(lastPortTried < failPort ? WSAEADDRINUSE : failCode);
    return SOCKET_ERROR;
}

TEST(SocketWorker, AfterAFailedSetUpThereIsNoCommandConnectionAndEveryCommandIsAnswered) {
    test::WinsockSession winsock;
    SeamGuard seams;
    socketSystemCalls.bind = &portsTaken;
    // A program of its own listens where the search ends; it must get
    // nothing from us.
    Listener at65535("127.0.0.1", 1, 65535);
    Listener somewhere;
    struct Row {
        const char* name;
        Listener& holder;
        int code;
    } rows[] = {
        {"every port from 4712 up in use", at65535, WSAEADDRINUSE},
        {"another failure at a port in use", somewhere, WSAEACCES},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        failPort = row.code == WSAEADDRINUSE ? 65535 : row.holder.port();
        failCode = row.code;
        auto host = InProcessHost::create();
        auto callback = host->makeCallback();
        Listener peers;
        const auto start = std::chrono::steady_clock::now();
        {
            CorvaneIOSocket component;
            EXPECT_EQ(lastPortTried, failPort);
            EXPECT_FALSE(component.connected());
            if (row.holder.valid()) {
                EXPECT_FALSE(row.holder.pendingConnection(100ms)) << "commands would reach another program";
            }
            component.openSocket("127.0.0.1", static_cast<unsigned>(peers.port()), callback, 0, 0, 0);
            EXPECT_EQ(nextEvent(*callback), (Event{"error", {"-1", "Connect failed.", "10057"}}));
            component.writeString(0, "x");
            EXPECT_EQ(nextEvent(*callback),
                      (Event{"error", {"0", "writeString called on socketId that was already closed"}}));
            EXPECT_FALSE(peers.pendingConnection(0ms));
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
}

TEST_F(SocketTest, AFailedWaitEndsTheWorkerAndLaterCommandsAreAnswered) {
    Connection c = open();
    WorkerHook::failNext = true;
    // Wake the worker so that it waits again, and fails.
    component->writeString(c.id, "");
    EXPECT_EQ(nextEvent(*callback), (Event{"dataWritten", {id(c.id), "0"}}));
    ASSERT_TRUE(waitFor([&] { return !component->connected(); }));
    component->writeString(c.id, "late");
    EXPECT_EQ(nextEvent(*callback), (Event{"error", {id(c.id), "send failed to write all the bytes"}}));
    component->closeSocket(c.id);
    EXPECT_EQ(nextEvent(*callback), (Event{"connectionClosed", {id(c.id), "10057"}}));
    component->openSocket("127.0.0.1", static_cast<unsigned>(listener.port()), callback, 0, 0, 0);
    EXPECT_EQ(nextEvent(*callback), (Event{"error", {"-1", "Connect failed.", "10057"}}));
    EXPECT_EQ(c.peer.receive(4, 200ms), "");
    // The close that could not reach the worker closed the record.
    EXPECT_TRUE(c.peer.closedWithin());
    component->writeString(c.id, "later");
    EXPECT_EQ(nextEvent(*callback), (Event{"error", {id(c.id), "writeString called on socketId that was already closed"}}));
    component->closeSocket(c.id);
    EXPECT_EQ(nextEvent(*callback), (Event{"error", {id(c.id), "closeSocket called with socketId that was already closed"}}));
}

// The main thread's sends of commands: once armed, the next command's first
// send goes through and the one after it fails, so that the command is
// written only in part.
struct CommandSend {
    static inline std::atomic<int> armed{0};
    static int WINAPI send(SOCKET s, const char* data, int length, int flags) {
        if (armed.load() == 1) {
            armed = 2;
            return ::send(s, data, length, flags);
        }
        if (armed.load() == 2) {
            armed = 0;
            WSASetLastError(WSAENOBUFS);
            return SOCKET_ERROR;
        }
        return ::send(s, data, length, flags);
    }
};

TEST_F(SocketTest, ACommandThatFailsOnTheWayIsAnsweredAndTheNextOnesAreToo) {
    enum Failure { cutWrite, unsentClose, allocation };
    struct Row {
        const char* name;
        Failure failure;
    } rows[] = {
        {"a write command written only in part", cutWrite},
        {"a close command that cannot be written at all", unsentClose},
        {"an allocation that fails inside a command", allocation},
    };
    socketSystemCalls.send = &CommandSend::send;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        component = std::make_unique<CorvaneIOSocket>();
        ASSERT_TRUE(component->connected());
        Connection c = open();
        Connection other = open();
        const std::string i = id(c.id);
        if (row.failure == cutWrite) {
            // A peer that does not read holds writes and a close in the queue.
            auto stalledEvents = host->makeCallback();
            Connection stalled = open(0, 0, 0, stalledEvents);
            const size_t writes = 100;
            for (size_t k = 0; k < writes; ++k)
                component->writeString(stalled.id, pattern(64 * 1024));
            component->closeSocket(stalled.id);
            CommandSend::armed = 1;
            component->writeString(c.id, pattern(3 * 1024 * 1024));
            EXPECT_EQ(nextEvent(*callback), (Event{"error", {i, "send failed to write all the bytes"}}));
            // The stream is out of step: nothing more is carried out, and
            // every command is answered at once.
            component->writeString(other.id, "x");
            EXPECT_EQ(nextEvent(*callback), (Event{"error", {id(other.id), "send failed to write all the bytes"}}));
            component->closeSocket(c.id);
            EXPECT_EQ(nextEvent(*callback), (Event{"connectionClosed", {i, "10057"}}));
            // The worker, ending, answered what it held.
            const WriteAnswers answers = writeAnswers(*stalledEvents, stalled.id, writes);
            EXPECT_EQ(answers.written.size() + answers.failed, writes);
            EXPECT_GE(answers.failed, 1u) << "the peer's buffers took every write; the test proves nothing";
            EXPECT_EQ(nextEvent(*stalledEvents), (Event{"connectionClosed", {id(stalled.id)}}));
            EXPECT_TRUE(stalled.peer.closedWithin());
        } else if (row.failure == unsentClose) {
            CommandSend::armed = 2;
            component->closeSocket(c.id);
            EXPECT_EQ(nextEvent(*callback), (Event{"connectionClosed", {i, "10055"}}));
        } else {
            idleWorker();
            WorkerHook::failAllocationAfterNext = true;
            component->writeString(c.id, "longer than a short text holds");
            EXPECT_EQ(nextEvent(*callback), (Event{"error", {i, "send failed to write all the bytes"}}));
            component->writeString(c.id, "next");
            EXPECT_EQ(nextEvent(*callback), (Event{"dataWritten", {i, "4"}}));
            EXPECT_EQ(c.peer.receive(5, 200ms), "next");
            component->closeSocket(c.id);
            EXPECT_EQ(nextEvent(*callback), (Event{"connectionClosed", {i}}));
        }
        // The record is closed as the page was told, and so is the socket.
        component->writeString(c.id, "x");
        EXPECT_EQ(nextEvent(*callback), (Event{"error", {i, "writeString called on socketId that was already closed"}}));
        component->closeSocket(c.id);
        EXPECT_EQ(nextEvent(*callback), (Event{"error", {i, "closeSocket called with socketId that was already closed"}}));
        EXPECT_TRUE(c.peer.closedWithin());
        if (row.failure != cutWrite) {
            component->writeString(other.id, "x");
            EXPECT_EQ(nextEvent(*callback), (Event{"dataWritten", {id(other.id), "1"}}));
            EXPECT_EQ(other.peer.receive(1), "x");
            EXPECT_TRUE(component->connected());
        }
        EXPECT_TRUE(noMoreEvents(*callback));
        component.reset(); // before the peers close: no event of this row is left
    }
}

TEST_F(SocketTest, AReadinessThatDoesNotLastEndsNothing) {
    // The wait reports the command connection and the client socket readable
    // while neither has anything to read.
    Connection c = open();
    ASSERT_TRUE(holdWorker(c.id));
    WorkerHook::spuriousNext = true;
    WorkerHook::releaseWorker();
    ASSERT_TRUE(waitFor([] { return !WorkerHook::spuriousNext.load(); }));
    component->writeString(c.id, "after");
    EXPECT_EQ(nextEvent(*callback), (Event{"dataWritten", {id(c.id), "5"}}));
    EXPECT_EQ(c.peer.receive(5), "after");
    ASSERT_TRUE(c.peer.sendAll("in"));
    EXPECT_EQ(nextEvent(*callback), (Event{"dataRead", {id(c.id), "in"}}));
    EXPECT_TRUE(component->connected());
    EXPECT_TRUE(noMoreEvents(*callback));
}

// ---- ids, refusals and "already closed" ----------------------------------------

TEST_F(SocketTest, IdsCountEveryCallAndRefusalsUseTheirId) {
    // 0: refused for its delimiters; the id stays used and unknown.
    component->openSocket("127.0.0.1", static_cast<unsigned>(listener.port()), callback, 0, '<', 0);
    EXPECT_EQ(nextEvent(*callback), (Event{"error", {"0", "Using a start delimiter requires explicit end delimiter"}}));
    component->closeSocket(0);
    component->writeString(0, "x");
    component->hijack(0, host->makeCallback());
    component->release(0);
    EXPECT_TRUE(noMoreEvents(*callback));

    // 1: connects, with only an end delimiter.
    Connection one = open(0, 0, '>');
    EXPECT_EQ(one.id, 1u);

    // 2: an open command over 2047 characters.
    component->openSocket(std::string(2100, 'h'), 80, callback, 0, 0, 0);
    EXPECT_EQ(nextEvent(*callback), (Event{"error", {"2", "open failed. Address is too long for internal buffer"}}));
    component->writeString(2, "x");
    EXPECT_EQ(nextEvent(*callback), (Event{"error", {"2", "writeString called on socketId that was already closed"}}));

    // 3, 4: a host with "/" or a NUL would name another host or port.
    for (const std::string& host : {std::string("127.0.0.1/") + std::to_string(listener.port()),
                                    std::string("127.0.0.1") + '\0' + "x"}) {
        component->openSocket(host, static_cast<unsigned>(listener.port()), callback, 0, 0, 0);
        EXPECT_EQ(nextEvent(*callback), (Event{"error", {"-1", "Address lookup failure", "11001"}}));
    }
    EXPECT_FALSE(listener.pendingConnection(200ms)) << "a refused host was connected";

    // 5: the next id after all of them; ids never given out answer nothing.
    Connection five = open();
    EXPECT_EQ(five.id, 5u);
    for (uint32_t unknown : {6u, 99u}) {
        component->closeSocket(unknown);
        component->writeString(unknown, "x");
        component->writeData(unknown, "1");
        component->hijack(unknown, callback);
        component->release(unknown);
    }
    EXPECT_TRUE(noMoreEvents(*callback));
}

// The types of a call's arguments: ids are numbers, counts and codes
// unsigned numbers, the rest texts.
std::string typesOf(const test::Call& call) {
    std::string out = call.method + "(";
    for (size_t i = 0; i < call.args.size(); ++i) {
        const FB::variant& v = call.args[i];
        out += i ? "," : "";
        out += v.is_of_type<int>() ? "int" : v.is_of_type<unsigned int>() ? "unsigned" : v.is_of_type<std::string>() ? "text" : "other";
    }
    return out + ")";
}

TEST_F(SocketTest, EventArgumentsHaveTheirTypes) {
    Connection c = open();
    EXPECT_EQ(typesOf(callback->calls().back()), "connected(int,text,text)");
    const std::vector<std::pair<std::function<void()>, std::string>> rows = {
        {[&] { component->writeString(c.id, "abc"); }, "dataWritten(int,unsigned)"},
        {[&] { c.peer.sendAll("in"); }, "dataRead(int,text)"},
        {[&] { component->writeData(c.id, "1,x"); }, "error(int,text)"},
        {[&] { component->openSocket("127.0.0.1", 1, callback, 0, 0, 0); }, "error(int,text,unsigned)"},
        {[&] { component->writeString(1, "x"); }, "error(int,text)"},
        {[&] { component->closeSocket(c.id); component->closeSocket(c.id); }, "connectionClosed(int)"},
        {[] {}, "connectionClosed(int,unsigned)"},
    };
    for (const auto& row : rows) {
        row.first();
        auto call = callback->next();
        ASSERT_TRUE(call) << row.second;
        EXPECT_EQ(typesOf(*call), row.second);
    }
    Connection list = open(1);
    ASSERT_TRUE(list.peer.sendAll("A"));
    auto call = callback->next();
    ASSERT_TRUE(call);
    EXPECT_EQ(typesOf(*call), "dataRead(int,text)");
    list.peer.close();
    call = callback->next();
    ASSERT_TRUE(call);
    EXPECT_EQ(typesOf(*call), "connectionClosed(int)");
}

TEST_F(SocketTest, WritesBeforeConnectedAndAfterThePeerClosedAnswerAlreadyClosed) {
    // Hold the worker so that the open command is not carried out yet.
    Connection first = open();
    ASSERT_TRUE(holdWorker(first.id));
    component->openSocket("127.0.0.1", static_cast<unsigned>(listener.port()), callback, 0, 0, 0);
    component->writeString(1, "early");
    component->writeData(1, "1,2");
    component->closeSocket(1);
    const std::string closedWrite = "writeString called on socketId that was already closed";
    EXPECT_EQ(nextEvent(*callback), (Event{"error", {"1", closedWrite}}));
    EXPECT_EQ(nextEvent(*callback), (Event{"error", {"1", closedWrite}}));
    EXPECT_EQ(nextEvent(*callback), (Event{"error", {"1", "closeSocket called with socketId that was already closed"}}));
    WorkerHook::releaseWorker();
    EXPECT_EQ(nextEvent(*callback), (Event{"connected", {"1", "127.0.0.1", std::to_string(listener.port())}}));
    Peer second = listener.accept();
    EXPECT_EQ(second.receive(1, 200ms), "") << "a write before \"connected\" was sent";

    second.close();
    EXPECT_EQ(nextEvent(*callback), (Event{"connectionClosed", {"1"}}));
    EXPECT_TRUE(noMoreEvents(*callback));
    component->writeString(1, "late");
    EXPECT_EQ(nextEvent(*callback), (Event{"error", {"1", closedWrite}}));
    component->closeSocket(1);
    EXPECT_EQ(nextEvent(*callback), (Event{"error", {"1", "closeSocket called with socketId that was already closed"}}));

    component->closeSocket(first.id);
    EXPECT_EQ(nextEvent(*callback), (Event{"connectionClosed", {id(first.id)}}));
    EXPECT_TRUE(first.peer.closedWithin());
}

TEST_F(SocketTest, ASecondCloseBeforeTheFirstIsCarriedOutAnswersWithTheCode) {
    Connection c = open();
    ASSERT_TRUE(holdWorker(c.id));
    component->closeSocket(c.id);
    component->closeSocket(c.id);
    WorkerHook::releaseWorker();
    EXPECT_EQ(nextEvent(*callback), (Event{"connectionClosed", {id(c.id)}}));
    EXPECT_EQ(nextEvent(*callback), (Event{"connectionClosed", {id(c.id), "10038"}}));
}

// ---- commands and writes ----------------------------------------------------------

TEST_F(SocketTest, WritesSendTheirBytesAndAnswerTheirCounts) {
    Connection c = open();
    struct Row {
        bool data;
        std::string input;
        std::string sent;
        Event answer;
    };
    const std::string i = id(c.id);
    const std::vector<Row> rows = {
        {false, "a/b/", "a/b/", {"dataWritten", {i, "4"}}},
        {false, "", "", {"dataWritten", {i, "0"}}},
        {false, std::string("ab") + '\0' + "cd", "ab", {"dataWritten", {i, "2"}}},
        {true, "72,105,10", "Hi\n", {"dataWritten", {i, "3"}}},
        {true, "", "", {"dataWritten", {i, "0"}}},
        {true, "256,-1", bytes({0, 255}), {"dataWritten", {i, "2"}}},
        {true, "1,x,3", "", {"error", {i, "Fail. Incorrect input parameter"}}},
        {true, "1,99999999999", "", {"error", {i, "Fail. Incorrect input parameter"}}},
    };
    for (const Row& row : rows) {
        if (row.data)
            component->writeData(c.id, row.input);
        else
            component->writeString(c.id, row.input);
        EXPECT_EQ(nextEvent(*callback), row.answer) << row.input;
        EXPECT_EQ(c.peer.receive(row.sent.size()), row.sent) << row.input;
    }
    EXPECT_EQ(c.peer.receive(1, 100ms), "");
}

TEST_F(SocketTest, CommandsSplitAcrossReceivesAndSeveralInOneReceiveAreAllCarriedOut) {
    Connection c = open();
    // A long command spans many receives of the command connection.
    const std::string big = pattern(100000);
    component->writeString(c.id, big);
    EXPECT_EQ(nextEvent(*callback), (Event{"dataWritten", {id(c.id), "100000"}}));
    EXPECT_EQ(c.peer.receive(big.size()), big);

    // Commands written while the worker is held arrive together.
    ASSERT_TRUE(holdWorker(c.id));
    for (const char* part : {"one,", "two,", "three"})
        component->writeString(c.id, part);
    component->writeData(c.id, "33");
    WorkerHook::releaseWorker();
    for (const char* count : {"4", "4", "5", "1"})
        EXPECT_EQ(nextEvent(*callback), (Event{"dataWritten", {id(c.id), count}}));
    EXPECT_EQ(c.peer.receive(14), "one,two,three!");
}

// ---- connects ---------------------------------------------------------------------

TEST_F(SocketTest, LookUpFailureAndRefusedConnectAnswerWithTheirCodes) {
    component->openSocket("no-such-host.invalid", 80, callback, 0, 0, 0);
    Event lookup = nextEvent(*callback);
    ASSERT_EQ(lookup.method, "error");
    ASSERT_EQ(lookup.args.size(), 3u);
    EXPECT_EQ(lookup.args[0], "-1");
    EXPECT_EQ(lookup.args[1], "Address lookup failure");
    EXPECT_TRUE(lookup.args[2] == "11001" || lookup.args[2] == "11002" || lookup.args[2] == "11003") << lookup;

    Listener closed;
    const int port = closed.port();
    closed.close();
    component->openSocket("127.0.0.1", static_cast<unsigned>(port), callback, 0, 0, 0);
    EXPECT_EQ(nextEvent(*callback), (Event{"error", {"-1", "Connect failed.", "10061"}}));
    component->writeString(1, "x");
    EXPECT_EQ(nextEvent(*callback), (Event{"error", {"1", "writeString called on socketId that was already closed"}}));
    // The failures left the worker serving.
    open();
}

// A look-up of slow.test waits until the test lets it go, then fails. So does
// one of unrecorded.test, which also has the resolver thread's next
// allocation fail: the one that would record the outcome for the worker.
struct SlowResolver {
    static inline std::mutex lock;
    static inline std::condition_variable changed;
    static inline bool released = false;
    static inline int waiting = 0;
    static inline std::atomic<int> returned{0};
    static int WINAPI getaddrinfo(const char* host, const char* port, const addrinfo* hints, addrinfo** out) {
        test::heap::failNextAllocation() = false;
        const std::string name(host);
        if (name != "slow.test" && name != "unrecorded.test")
            return ::getaddrinfo(host, port, hints, out);
        std::unique_lock<std::mutex> guard(lock);
        ++waiting;
        changed.notify_all();
        changed.wait(guard, [] { return released; });
        --waiting;
        ++returned;
        test::heap::failNextAllocation() = name == "unrecorded.test";
        return WSAHOST_NOT_FOUND;
    }
    static void release() {
        {
            std::lock_guard<std::mutex> guard(lock);
            released = true;
        }
        changed.notify_all();
    }
    // Puts the hook in place with nothing held, and lets held look-ups go
    // however the test ends, before the component's teardown waits for them.
    struct Installed {
        Installed() {
            socketSystemCalls.getaddrinfo = &SlowResolver::getaddrinfo;
            released = false;
            waiting = 0;
            returned = 0;
        }
        ~Installed() { release(); }
    };
    static bool waitUntilWaiting(int count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, 20s, [count] { return waiting == count; });
    }
};

TEST_F(SocketTest, ASlowLookUpHoldsUpNothingElse) {
    SlowResolver::Installed slowResolver;
    component->openSocket("slow.test", 80, callback, 0, 0, 0);
    ASSERT_TRUE(SlowResolver::waitUntilWaiting(1));
    // Another socket connects, sends and receives meanwhile.
    Connection c = open();
    EXPECT_EQ(c.id, 1u);
    component->writeString(c.id, "x");
    EXPECT_EQ(nextEvent(*callback), (Event{"dataWritten", {"1", "1"}}));
    ASSERT_TRUE(c.peer.sendAll("y"));
    EXPECT_EQ(nextEvent(*callback), (Event{"dataRead", {"1", "y"}}));
    component->openSocket("127.0.0.1", static_cast<unsigned>(listener.port()), callback, 0, 0, 0);
    SlowResolver::release();
    // The numeric address is not looked up: its "connected" and the slow
    // look-up's failure come in either order.
    const Event first = nextEvent(*callback);
    const Event second = nextEvent(*callback);
    const Event failed{"error", {"-1", "Address lookup failure", "11001"}};
    EXPECT_TRUE((first == failed && second.method == "connected") || (first.method == "connected" && second == failed))
        << first << " then " << second;
}

TEST_F(SocketTest, ANumericAddressIsConnectedAtOnceWhileLookUpsFillTheResolver) {
    SlowResolver::Installed slowResolver;
    // Every place inside the resolver is taken, and one more look-up waits
    // for a free place.
    const int lookups = static_cast<int>(CorvaneIOSocket::kResolvers) + 1;
    for (int i = 0; i < lookups; ++i)
        component->openSocket("slow.test", 80, callback, 0, 0, 0);
    ASSERT_TRUE(SlowResolver::waitUntilWaiting(static_cast<int>(CorvaneIOSocket::kResolvers)));
    Connection c = open();
    EXPECT_EQ(c.id, static_cast<uint32_t>(lookups));
    component->writeString(c.id, "x");
    EXPECT_EQ(nextEvent(*callback), (Event{"dataWritten", {id(c.id), "1"}}));
    EXPECT_EQ(c.peer.receive(1), "x");
    {
        std::lock_guard<std::mutex> guard(SlowResolver::lock);
        EXPECT_EQ(SlowResolver::waiting, static_cast<int>(CorvaneIOSocket::kResolvers))
            << "more look-ups than places inside the resolver";
    }
    SlowResolver::release();
    for (int i = 0; i < lookups; ++i)
        EXPECT_EQ(nextEvent(*callback), (Event{"error", {"-1", "Address lookup failure", "11001"}}));
    EXPECT_TRUE(noMoreEvents(*callback));
}

TEST_F(SocketTest, ALookUpWhoseOutcomeCannotBeRecordedIsAnsweredAsFailed) {
    SlowResolver::Installed slowResolver;
    Connection c = open();
    const int lookups = 40;
    for (int i = 0; i < lookups; ++i)
        component->openSocket("unrecorded.test", 80, callback, 0, 0, 0);
    // The empty write follows the opens: once it is answered, every look-up
    // has been handed to the resolvers. The worker is then held, so the
    // outcomes pile up for it until recording one needs memory.
    component->writeString(c.id, "");
    EXPECT_EQ(nextEvent(*callback), (Event{"dataWritten", {id(c.id), "0"}}));
    ASSERT_TRUE(holdWorker(c.id));
    SlowResolver::release();
    ASSERT_TRUE(waitFor([&] { return SlowResolver::returned.load() == lookups; }));
    EXPECT_EQ(nextEvent(*callback), (Event{"error", {"-1", "Address lookup failure", "11003"}}))
        << "no outcome failed to be recorded";
    WorkerHook::releaseWorker();
    for (int i = 1; i < lookups; ++i) {
        const Event e = nextEvent(*callback);
        EXPECT_TRUE(e == (Event{"error", {"-1", "Address lookup failure", "11001"}}) ||
                    e == (Event{"error", {"-1", "Address lookup failure", "11003"}}))
            << e;
    }
    EXPECT_TRUE(noMoreEvents(*callback));
    // The resolvers and the worker serve on.
    Connection d = open();
    EXPECT_EQ(d.id, static_cast<uint32_t>(lookups + 1));
    ASSERT_TRUE(d.peer.sendAll("on"));
    EXPECT_EQ(nextEvent(*callback), (Event{"dataRead", {id(d.id), "on"}}));
}

TEST_F(SocketTest, ALookUpThatEndsAfterTheWorkerHasEndedIsAnswered) {
    SlowResolver::Installed slowResolver;
    Connection c = open();
    component->openSocket("slow.test", 80, callback, 0, 0, 0);
    ASSERT_TRUE(SlowResolver::waitUntilWaiting(1));
    // The worker's next wait fails and it ends.
    WorkerHook::failNext = true;
    component->writeString(c.id, "");
    EXPECT_EQ(nextEvent(*callback), (Event{"dataWritten", {id(c.id), "0"}}));
    ASSERT_TRUE(waitFor([&] { return !component->connected(); }));
    SlowResolver::release();
    EXPECT_EQ(nextEvent(*callback), (Event{"error", {"-1", "Address lookup failure", "11001"}}));
    EXPECT_TRUE(noMoreEvents(*callback));
}

// The test run's hosts file names corvane-multihome.test with two loopback
// addresses (scripts/test.sh); whichever the resolver gives first refuses.
TEST_F(SocketTest, AHostWithSeveralAddressesIsConnectedPastOneThatRefuses) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    std::vector<std::string> addresses;
    if (getaddrinfo("corvane-multihome.test", "80", &hints, &list) == 0) {
        for (addrinfo* a = list; a; a = a->ai_next) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
            addresses.push_back(text);
        }
        freeaddrinfo(list);
    }
    if (addresses.size() < 2)
        GTEST_SKIP() << "corvane-multihome.test does not resolve to two addresses here (run through scripts/test.sh)";
    ASSERT_NE(addresses[0], addresses[1]);
    Listener second(addresses[1].c_str());
    ASSERT_TRUE(second.valid());
    {
        // Nothing listens on the first address at that port.
        Peer probe = Peer::connectTo(addresses[0].c_str(), second.port());
        ASSERT_FALSE(probe.valid());
    }
    component->openSocket("corvane-multihome.test", static_cast<unsigned>(second.port()), callback, 0, 0, 0);
    EXPECT_EQ(nextEvent(*callback),
              (Event{"connected", {"0", "corvane-multihome.test", std::to_string(second.port())}}));
    Peer peer = second.accept();
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(peer.sendAll("hi"));
    EXPECT_EQ(nextEvent(*callback), (Event{"dataRead", {"0", "hi"}}));
}

// ---- delivery forms and framing -----------------------------------------------------

TEST_F(SocketTest, TheThreeDeliveryFormsWithNulBytes) {
    struct Row {
        const char* name;
        int mode;
        char start, end;
        std::string sent;
        Texts delivered;
    };
    const std::vector<Row> rows = {
        {"byte list", 1, 0, 0, bytes({72, 105, 0, 10}), {"72,105,0,10"}},
        {"byte list ignores delimiters", 7, '<', '>', "<a>", {"60,97,62"}},
        {"text cut at NUL", 0, 0, 0, std::string("ab") + '\0' + "cd", {"ab"}},
        {"text starting with NUL", 0, 0, 0, std::string(1, '\0') + "cd", {""}},
        {"framed cut at NUL", 0, '<', '>', std::string("<ab><c") + '\0' + "d>", {"<ab>"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Connection c = open(row.mode, row.start, row.end);
        ASSERT_TRUE(c.peer.sendAll(row.sent));
        for (const std::string& text : row.delivered)
            EXPECT_EQ(nextEvent(*callback), (Event{"dataRead", {id(c.id), text}}));
        EXPECT_TRUE(noMoreEvents(*callback, 100ms));
        c.peer.close();
        EXPECT_EQ(nextEvent(*callback), (Event{"connectionClosed", {id(c.id)}}));
    }
}

// The messages one after the other, as texts of their own.
Texts texts(const CorvaneIOSocket::Messages& messages) {
    Texts out;
    size_t begin = 0;
    for (size_t end : messages.ends) {
        out.push_back(messages.text.substr(begin, end - begin));
        begin = end;
    }
    EXPECT_EQ(begin, messages.text.size());
    return out;
}

TEST(SocketFraming, EveryCaseCutsItsMessages) {
    struct Row {
        const char* name;
        char start, end;
        Texts chunks;
        Texts messages;
        std::string pending;
    };
    const std::vector<Row> rows = {
        {"start and end, text around discarded", '<', '>', {"xx<ab", "c>yy<d>"}, {"<abc>", "<d>"}, ""},
        {"no start delimiter in a first chunk", '<', '>', {"abc"}, {}, ""},
        {"a later chunk is appended without looking for the start", '<', '>', {"<a", "b<c>"}, {"<ab<c>"}, ""},
        {"the same start and end", '|', '|', {"|a|b|"}, {"|a|", "|b|"}, "|"},
        {"end only", 0, '\n', {"a\nb\nc", "d\n"}, {"a\n", "b\n", "cd\n"}, ""},
        {"end only, left pending", 0, '\n', {"a\nb\nc"}, {"a\n", "b\n"}, "c"},
        {"the first character never ends a message", 0, ';', {";x;"}, {";x;"}, ""},
        {"an end delimiter first in a later chunk", 0, ';', {"a", ";b"}, {"a;"}, "b"},
        {"a message straddling two chunks", '[', ']', {"[abc", "def]"}, {"[abcdef]"}, ""},
        {"several messages in one chunk", '<', '>', {"<1><2><3>"}, {"<1>", "<2>", "<3>"}, ""},
        {"a later chunk's first byte ends one message and starts the next", '|', '|', {"|a", "|b|c"},
         {"|a|", "|b|"}, "|c"},
        {"text after a straddling message is discarded up to the next start", '<', '>', {"<a", "b>zz<c><d"},
         {"<ab>", "<c>"}, "<d"},
        {"no start delimiter after a straddling message", '<', '>', {"<a", "b>zz", "<c>"}, {"<ab>", "<c>"}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string pending;
        CorvaneIOSocket::Messages messages;
        for (const std::string& chunk : row.chunks)
            CorvaneIOSocket::frame(pending, chunk.data(), chunk.size(), row.start, row.end, messages);
        EXPECT_EQ(texts(messages), row.messages);
        EXPECT_EQ(pending, row.pending);
    }
}

TEST_F(SocketTest, AMessageStraddlingTwoReceivesArrivesWhole) {
    Connection c = open(0, '<', '>');
    sendServed(c.peer, "junk<first half, ");
    EXPECT_TRUE(noMoreEvents(*callback, 50ms));
    ASSERT_TRUE(c.peer.sendAll("second half>tail<"));
    EXPECT_EQ(nextEvent(*callback), (Event{"dataRead", {id(c.id), "<first half, second half>"}}));
    sendServed(c.peer, "x>");
    EXPECT_EQ(nextEvent(*callback), (Event{"dataRead", {id(c.id), "<x>"}}));
}

TEST_F(SocketTest, AUtf8CharacterSplitBetweenReceivesArrivesWhole) {
    Connection c = open();
    sendServed(c.peer, "price: \xE2\x82");
    EXPECT_EQ(nextEvent(*callback), (Event{"dataRead", {id(c.id), "price: "}}));
    sendServed(c.peer, "\xAC");
    EXPECT_EQ(nextEvent(*callback), (Event{"dataRead", {id(c.id), "\xE2\x82\xAC"}}));
    // Invalid bytes are delivered as they are; the event still arrives.
    sendServed(c.peer, "\xFF\xFE ok");
    EXPECT_EQ(nextEvent(*callback), (Event{"dataRead", {id(c.id), "\xFF\xFE ok"}}));
    // A character start left at the peer's close still reaches the page.
    sendServed(c.peer, "\xF0\x9F");
    c.peer.close();
    EXPECT_EQ(nextEvent(*callback), (Event{"dataRead", {id(c.id), "\xF0\x9F"}}));
    EXPECT_EQ(nextEvent(*callback), (Event{"connectionClosed", {id(c.id)}}));
}

TEST_F(SocketTest, ABurstWellOver4096BytesArrivesWholeInAllThreeForms) {
    const std::string burst = pattern(50000);
    {
        Connection text = open();
        ASSERT_TRUE(text.peer.sendAll(burst));
        EXPECT_EQ(received(text.id, burst.size()), burst);
        text.peer.close();
        EXPECT_EQ(nextEvent(*callback), (Event{"connectionClosed", {id(text.id)}}));
    }
    {
        Connection list = open(1);
        ASSERT_TRUE(list.peer.sendAll(burst));
        std::string expected;
        for (size_t i = 0; i < burst.size(); ++i)
            expected += (i ? "," : "") + std::to_string(static_cast<unsigned char>(burst[i]));
        // Each event is a whole list; joined with "," they give the burst.
        std::string joined;
        while (joined.size() < expected.size()) {
            Event e = nextEvent(*callback);
            ASSERT_EQ(e.method, "dataRead") << e;
            joined += (joined.empty() ? "" : ",") + e.args[1];
        }
        EXPECT_EQ(joined, expected);
        list.peer.close();
        EXPECT_EQ(nextEvent(*callback), (Event{"connectionClosed", {id(list.id)}}));
    }
    {
        Connection framed = open(0, '<', '>');
        std::string sent;
        Texts messages;
        for (size_t size : {1u, 4094u, 4095u, 4096u, 9000u, 3u}) {
            messages.push_back("<" + pattern(size, static_cast<unsigned>(size)) + ">");
            sent += messages.back() + "--";
        }
        ASSERT_TRUE(framed.peer.sendAll(sent));
        for (const std::string& m : messages)
            EXPECT_EQ(nextEvent(*callback), (Event{"dataRead", {id(framed.id), m}}));
        framed.peer.close();
        EXPECT_EQ(nextEvent(*callback), (Event{"connectionClosed", {id(framed.id)}}));
    }
    // A receive that fills the buffer exactly is ordinary data.
    Connection exact = open();
    const std::string full = pattern(4096, 3);
    sendServed(exact.peer, full);
    EXPECT_EQ(received(exact.id, full.size()), full);
    exact.peer.sendAll("more");
    EXPECT_EQ(received(exact.id, 4), "more");
}

// ---- hijack and release -------------------------------------------------------------

TEST_F(SocketTest, HijackMovesTheEventsAndReleaseGivesThemBack) {
    Connection c = open();
    auto thief = host->makeCallback();
    component->release(c.id); // without a hijack: nothing changes
    sendServed(c.peer, "1");
    EXPECT_EQ(nextEvent(*callback), (Event{"dataRead", {id(c.id), "1"}}));
    component->hijack(c.id, thief);
    sendServed(c.peer, "2");
    EXPECT_EQ(nextEvent(*thief), (Event{"dataRead", {id(c.id), "2"}}));
    component->writeString(c.id, "w");
    EXPECT_EQ(nextEvent(*thief), (Event{"dataWritten", {id(c.id), "1"}}));
    component->release(c.id);
    sendServed(c.peer, "3");
    EXPECT_EQ(nextEvent(*callback), (Event{"dataRead", {id(c.id), "3"}}));
    EXPECT_TRUE(noMoreEvents(*thief, 50ms));
    // A null callback takes the events away: none is sent.
    component->hijack(c.id, nullptr);
    sendServed(c.peer, "4");
    component->release(c.id);
    sendServed(c.peer, "5");
    EXPECT_EQ(nextEvent(*callback), (Event{"dataRead", {id(c.id), "5"}}));
}

// ---- several sockets ------------------------------------------------------------------

TEST_F(SocketTest, TwoSocketsReadyInOnePassAreServedLowerIdFirst) {
    Connection low = open();
    Connection high = open();
    ASSERT_TRUE(holdWorker(low.id));
    // The higher id's data comes first; both are ready when the worker waits.
    ASSERT_TRUE(high.peer.sendAll("high"));
    ASSERT_TRUE(low.peer.sendAll("low"));
    ASSERT_TRUE(test::ready(high.peer.handle(), true, 1s));
    WorkerHook::releaseWorker();
    EXPECT_EQ(nextEvent(*callback), (Event{"dataRead", {id(low.id), "low"}}));
    EXPECT_EQ(nextEvent(*callback), (Event{"dataRead", {id(high.id), "high"}}));
}

TEST_F(SocketTest, AHundredSocketsAtOnceAreAllServed) {
    std::vector<Connection> all;
    for (int i = 0; i < 100; ++i)
        all.push_back(open());
    ASSERT_EQ(all.size(), 100u);
    for (Connection& c : all)
        ASSERT_TRUE(c.peer.sendAll("from " + id(c.id)));
    std::map<std::string, std::string> got;
    for (int i = 0; i < 100; ++i) {
        Event e = nextEvent(*callback);
        ASSERT_EQ(e.method, "dataRead") << e;
        got[e.args[0]] += e.args[1];
    }
    for (Connection& c : all)
        EXPECT_EQ(got[id(c.id)], "from " + id(c.id));
    for (Connection& c : all)
        component->writeString(c.id, "to " + id(c.id));
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(nextEvent(*callback).method, "dataWritten");
    for (Connection& c : all)
        EXPECT_EQ(c.peer.receive(3 + id(c.id).size()), "to " + id(c.id));
}

TEST_F(SocketTest, APeerThatNeverReadsHoldsUpNothingElse) {
    Connection stalled = open();
    Connection lively = open();
    const std::string big = pattern(32 * 1024 * 1024);
    const auto start = std::chrono::steady_clock::now();
    component->writeString(stalled.id, big);
    component->writeString(stalled.id, "end");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the main thread waited for the peer";
    // Echo on the other socket while the first one's bytes wait.
    for (int round = 0; round < 20; ++round) {
        component->writeString(lively.id, "ping");
        EXPECT_EQ(nextEvent(*callback), (Event{"dataWritten", {id(lively.id), "4"}}));
        ASSERT_EQ(lively.peer.receive(4), "ping");
        ASSERT_TRUE(lively.peer.sendAll("pong"));
        EXPECT_EQ(nextEvent(*callback), (Event{"dataRead", {id(lively.id), "pong"}}));
    }
    ASSERT_EQ(callback->count(), callback->calls().size());
    for (const auto& call : callback->calls())
        ASSERT_FALSE(call.method == "dataWritten" && call.texts()[0] == id(stalled.id))
            << "the peer's buffers took the whole write; the test proves nothing";
    // Once the peer reads, everything arrives in order, then the answers.
    EXPECT_EQ(stalled.peer.receive(big.size() + 3, 60s) == big + "end", true);
    EXPECT_EQ(nextEvent(*callback), (Event{"dataWritten", {id(stalled.id), std::to_string(big.size())}}));
    EXPECT_EQ(nextEvent(*callback), (Event{"dataWritten", {id(stalled.id), "3"}}));
}

TEST_F(SocketTest, WritesBeforeACloseGoOutFirstAndWhatFollowsTheCloseFails) {
    Connection c = open();
    // More than the system's buffers take, and far less than the peer reads
    // within the close's bound.
    const std::string big = pattern(8 * 1024 * 1024);
    component->writeString(c.id, big);
    component->writeString(c.id, "end");
    component->closeSocket(c.id);
    component->writeString(c.id, "late");
    component->closeSocket(c.id);
    // The peer reads only now: every byte written before the close, then
    // the end of the stream.
    EXPECT_EQ(c.peer.receive(big.size() + 3, 60s) == big + "end", true);
    EXPECT_TRUE(c.peer.closedWithin());
    const std::string i = id(c.id);
    EXPECT_EQ(nextEvent(*callback), (Event{"dataWritten", {i, std::to_string(big.size())}}));
    EXPECT_EQ(nextEvent(*callback), (Event{"dataWritten", {i, "3"}}));
    EXPECT_EQ(nextEvent(*callback), (Event{"connectionClosed", {i}}));
    EXPECT_EQ(nextEvent(*callback), (Event{"error", {i, "send failed to write all the bytes"}}));
    EXPECT_EQ(nextEvent(*callback), (Event{"connectionClosed", {i, "10038"}}));
    EXPECT_TRUE(noMoreEvents(*callback));
}

TEST_F(SocketTest, ACloseIsAnsweredWithinItsBoundWhateverThePeerDoes) {
    struct Row {
        const char* name;
        bool peerEndsSending;
        bool peerReads;
    } rows[] = {
        {"a peer that never reads", false, false},
        {"a peer that has ended its sending and never reads", true, false},
        {"a peer that reads", false, true},
    };
    const size_t writes = 100;
    const std::string block = pattern(64 * 1024);
    std::string all;
    for (size_t k = 0; k < writes; ++k)
        all += block;
    Connection other = open();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto cb = host->makeCallback();
        Connection c = open(0, 0, 0, cb);
        const std::string i = id(c.id);
        for (size_t k = 0; k < writes; ++k)
            component->writeString(c.id, block);
        // Commands are carried out in order: once the other socket's write
        // is answered, this socket's writes are queued.
        component->writeString(other.id, "x");
        EXPECT_EQ(nextEvent(*callback), (Event{"dataWritten", {id(other.id), "1"}}));
        if (row.peerEndsSending) {
            const int entries = idleWorker();
            ASSERT_EQ(shutdown(c.peer.handle(), SD_SEND), 0);
            waitForPassAfter(entries);
        }
        const auto start = std::chrono::steady_clock::now();
        component->closeSocket(c.id);
        component->writeString(c.id, "late");
        component->closeSocket(c.id);
        std::string got;
        if (row.peerReads)
            got = c.peer.receive(all.size(), 60s);
        const WriteAnswers answers = writeAnswers(*cb, c.id, writes);
        EXPECT_EQ(nextEvent(*cb), (Event{"connectionClosed", {i}}));
        if (!row.peerReads) {
            EXPECT_LT(std::chrono::steady_clock::now() - start, CorvaneIOSocket::kCloseBound + 10s);
        }
        EXPECT_EQ(nextEvent(*cb), (Event{"error", {i, "send failed to write all the bytes"}}));
        EXPECT_EQ(nextEvent(*cb), (Event{"connectionClosed", {i, "10038"}}));
        component->writeString(c.id, "later");
        EXPECT_EQ(nextEvent(*cb), (Event{"error", {i, "writeString called on socketId that was already closed"}}));
        component->closeSocket(c.id);
        EXPECT_EQ(nextEvent(*cb), (Event{"error", {i, "closeSocket called with socketId that was already closed"}}));
        EXPECT_TRUE(noMoreEvents(*cb, 50ms));

        EXPECT_EQ(answers.written.size() + answers.failed, writes);
        for (const std::string& count : answers.written)
            EXPECT_EQ(count, std::to_string(block.size()));
        if (row.peerReads) {
            EXPECT_EQ(answers.failed, 0u);
            EXPECT_EQ(got == all, true) << got.size() << " of " << all.size() << " bytes";
        } else {
            EXPECT_GE(answers.failed, 1u) << "the peer's buffers took every write; the test proves nothing";
            // What the system took before the close still reaches the peer.
            got = c.peer.receive(all.size(), 20s);
            EXPECT_GE(got.size(), answers.written.size() * block.size());
            EXPECT_EQ(got == all.substr(0, got.size()), true);
        }
        EXPECT_TRUE(c.peer.closedWithin());
    }
}

// The worker's receives on client sockets. Under Wine a receive on a socket
// whose peer has reset the connection reports its end, as a peer's close;
// Windows reports the reset. Armed with a socket's port, its receives fail so.
struct ResetReceive {
    static inline std::atomic<int> failFor{0};
    static int WINAPI recv(SOCKET s, char* data, int length, int flags) {
        sockaddr_in local{};
        int size = sizeof local;
        if (failFor != 0 && getsockname(s, reinterpret_cast<sockaddr*>(&local), &size) == 0 &&
            ntohs(local.sin_port) == failFor) {
            WSASetLastError(WSAECONNRESET);
            return SOCKET_ERROR;
        }
        return ::recv(s, data, length, flags);
    }
    // The port at the far end of a test's peer: the component's socket.
    static int portOfPeer(SOCKET peer) {
        sockaddr_in remote{};
        int size = sizeof remote;
        return getpeername(peer, reinterpret_cast<sockaddr*>(&remote), &size) == 0 ? ntohs(remote.sin_port) : -1;
    }
};

TEST_F(SocketTest, APeerThatResetsMidWriteFailsEveryUnsentWriteThenClosesOnce) {
    socketSystemCalls.recv = &ResetReceive::recv;
    ResetReceive::failFor = 0;
    struct Row {
        const char* name;
        bool receiveFirst;
    } rows[] = {
        {"a send notices the reset", false},
        {"a receive notices the reset while the writes wait", true},
    };
    Connection other = open();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto cb = host->makeCallback();
        Connection c = open(0, 0, 0, cb);
        const size_t writes = 32;
        const std::string block = pattern(1024 * 1024);
        for (size_t k = 0; k < writes; ++k)
            component->writeString(c.id, block);
        // Once the other socket's write is answered, every write is queued.
        component->writeString(other.id, "x");
        EXPECT_EQ(nextEvent(*callback), (Event{"dataWritten", {id(other.id), "1"}}));
        // The peer takes a part, then resets the connection.
        ASSERT_EQ(c.peer.receive(2 * block.size(), 60s).size(), 2 * block.size());
        if (row.receiveFirst) {
            // The worker's next pass receives before it sends: the wait
            // reports nothing writable, and the receive meets the reset.
            WorkerHook::hold();
            component->writeString(other.id, "x");
            ASSERT_TRUE(WorkerHook::waitAtGate());
            ResetReceive::failFor = ResetReceive::portOfPeer(c.peer.handle());
            WorkerHook::spuriousNext = true;
        }
        linger abortive{1, 0};
        ASSERT_EQ(setsockopt(c.peer.handle(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive),
                             sizeof abortive),
                  0);
        c.peer.close();
        WorkerHook::releaseWorker();
        const WriteAnswers answers = writeAnswers(*cb, c.id, writes);
        EXPECT_EQ(answers.written.size() + answers.failed, writes);
        EXPECT_GE(answers.failed, 1u) << "every write was reported as written";
        EXPECT_EQ(nextEvent(*cb), (Event{"connectionClosed", {id(c.id)}}));
        EXPECT_TRUE(noMoreEvents(*cb));
        ResetReceive::failFor = 0;
        if (row.receiveFirst)
            EXPECT_EQ(nextEvent(*callback), (Event{"dataWritten", {id(other.id), "1"}}));
        component->writeString(c.id, "x");
        EXPECT_EQ(nextEvent(*cb), (Event{"error", {id(c.id), "writeString called on socketId that was already closed"}}));
    }
}

TEST_F(SocketTest, WritesQueuedWhenThePeerEndsItsSendingStillGoOut) {
    Connection c = open();
    Connection other = open();
    const std::string big = pattern(32 * 1024 * 1024);
    component->writeString(c.id, big);
    // Commands are carried out in order: once the other socket's write is
    // answered, the big one waits in its queue.
    component->writeString(other.id, "x");
    EXPECT_EQ(nextEvent(*callback), (Event{"dataWritten", {id(other.id), "1"}}));
    // The peer is done sending but still reads.
    ASSERT_EQ(shutdown(c.peer.handle(), SD_SEND), 0);
    EXPECT_EQ(c.peer.receive(big.size(), 60s) == big, true);
    EXPECT_EQ(nextEvent(*callback), (Event{"dataWritten", {id(c.id), std::to_string(big.size())}}));
    EXPECT_EQ(nextEvent(*callback), (Event{"connectionClosed", {id(c.id)}}));
    EXPECT_TRUE(c.peer.closedWithin());
}

// ---- bounds ----------------------------------------------------------------------------

TEST_F(SocketTest, AMessageOverThePendingBoundClosesTheSocket) {
    Connection c = open(0, '<', '>');
    ASSERT_TRUE(c.peer.sendAll("<ok>"));
    EXPECT_EQ(nextEvent(*callback), (Event{"dataRead", {id(c.id), "<ok>"}}));
    ASSERT_TRUE(c.peer.sendAll("<" + pattern(CorvaneIOSocket::kPendingBound + 10)));
    EXPECT_EQ(nextEvent(*callback),
              (Event{"error", {id(c.id), "Received more data than what the internal buffer can hold.",
                               std::to_string(CorvaneIOSocket::kPendingBound)}}));
    EXPECT_TRUE(c.peer.closedWithin());
    component->writeString(c.id, "x");
    EXPECT_EQ(nextEvent(*callback), (Event{"error", {id(c.id), "writeString called on socketId that was already closed"}}));
}

TEST_F(SocketTest, AReceiveThatCannotBeHeldEndsOnlyItsSocket) {
    struct Row {
        const char* name;
        int mode;
        char start, end;
    } rows[] = {
        {"text", 0, 0, 0},
        {"framed text", 0, '<', '>'},
        {"byte list", 1, 0, 0},
    };
    Connection other = open();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Connection c = open(row.mode, row.start, row.end);
        // Only this peer's bytes wake the worker, whose first allocation
        // for them then fails.
        idleWorker();
        WorkerHook::failAllocationAfterNext = true;
        ASSERT_TRUE(c.peer.sendAll("<more than a short text holds>"));
        EXPECT_EQ(nextEvent(*callback),
                  (Event{"error", {id(c.id), "Received more data than what the internal buffer can hold.",
                                   std::to_string(CorvaneIOSocket::kPendingBound)}}));
        EXPECT_TRUE(c.peer.closedWithin());
        component->writeString(c.id, "x");
        EXPECT_EQ(nextEvent(*callback),
                  (Event{"error", {id(c.id), "writeString called on socketId that was already closed"}}));
        // The other socket is served on.
        ASSERT_TRUE(other.peer.sendAll("still"));
        EXPECT_EQ(nextEvent(*callback), (Event{"dataRead", {id(other.id), "still"}}));
        component->writeString(other.id, "here");
        EXPECT_EQ(nextEvent(*callback), (Event{"dataWritten", {id(other.id), "4"}}));
        EXPECT_EQ(other.peer.receive(4), "here");
    }
    EXPECT_TRUE(component->connected());
    EXPECT_TRUE(noMoreEvents(*callback));
}

// The process's committed memory (Wine leaves PrivateUsage at 0).
size_t committedBytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return counters.PagefileUsage;
}

TEST_F(SocketTest, AClosedSocketKeepsNoUnfinishedMessage) {
    // Peers leave a message near the bound unfinished, or pass the bound;
    // the closed records must not hold those bytes for the component's life,
    // whoever closed them.
    const std::string unfinished = "<" + pattern(CorvaneIOSocket::kPendingBound - 16);
    const std::string tooLong = "<" + pattern(CorvaneIOSocket::kPendingBound + 16);
    enum End { peerCloses, pastTheBound, pageCloses };
    struct Row {
        const char* name;
        End end;
    } rows[] = {
        {"the peer closes", peerCloses},
        {"the peer passes the bound", pastTheBound},
        {"the page closes", pageCloses},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<Connection> all;
        for (int i = 0; i < 16; ++i)
            all.push_back(open(0, '<', '>'));
        const size_t before = committedBytes();
        for (Connection& c : all) {
            // The socket that passes the bound may be closed before the
            // peer's last bytes are taken.
            const bool sent = c.peer.sendAll(row.end == pastTheBound ? tooLong : unfinished);
            if (row.end != pastTheBound) {
                ASSERT_TRUE(sent);
            }
            if (row.end == peerCloses)
                c.peer.close();
        }
        if (row.end == pageCloses) {
            // Every unfinished message is held before the page closes.
            ASSERT_TRUE(waitFor([&] { return committedBytes() > before + all.size() * unfinished.size() * 3 / 4; }));
            for (Connection& c : all)
                component->closeSocket(c.id);
        }
        for (size_t i = 0; i < all.size(); ++i) {
            const std::string method = nextEvent(*callback).method;
            EXPECT_TRUE(method == "connectionClosed" || method == "error") << method;
        }
        const size_t after = committedBytes();
        EXPECT_LT(after, before + 8 * 1024 * 1024) << (after - before) / 1024 << " KiB still held";
    }
}

// A page of the socket tests whose "dataRead" runs what the test gives it.
struct ScriptedPage {
    std::shared_ptr<test::PageObject> object;
    std::vector<std::string> read;
    std::atomic<int> connected{0};
    uint32_t socketId = 0;
    std::atomic<int> closed{0};
    std::function<void(const std::string&)> onRead = [](const std::string&) {};

    explicit ScriptedPage(const std::shared_ptr<InProcessHost>& host) : object(host->makeObject()) {
        object->setMethod("dataRead", [this](const FB::VariantList& args) {
            read.push_back(args.at(1).cast<std::string>());
            onRead(read.back());
            return FB::variant();
        });
        object->setMethod("connected", [this](const FB::VariantList& args) {
            socketId = args.at(0).convert_cast<uint32_t>();
            ++connected;
            return FB::variant();
        });
        object->setMethod("connectionClosed", [this](const FB::VariantList&) {
            ++closed;
            return FB::variant();
        });
        object->setMethod("dataWritten", [](const FB::VariantList&) { return FB::variant(); });
    }
};

TEST_F(SocketTest, OneReceiveOfThreeMessagesWhoseFirstThrowsOrShutsTheHostDown) {
    struct Row {
        const char* name;
        bool shutDown; // else the page's first "dataRead" throws
        Texts delivered;
    } rows[] = {
        {"the first throws: the others still arrive, in order", false, {"<1>", "<2>", "<3>"}},
        {"the first shuts the host down: nothing more arrives", true, {"<1>"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        host = InProcessHost::create();
        ScriptedPage page(host);
        page.onRead = [&](const std::string& message) {
            if (message != "<1>")
                return;
            if (row.shutDown)
                host->shutdown();
            else
                throw FB::script_error("the page's handler failed");
        };
        component->openSocket("127.0.0.1", static_cast<unsigned>(listener.port()), page.object, 0, '<', '>');
        ASSERT_TRUE(host->pumpUntil([&] { return page.connected > 0; }));
        Peer peer = listener.accept();
        ASSERT_TRUE(peer.valid());
        // The three messages wait whole for the worker's next receive.
        WorkerHook::hold();
        component->writeString(page.socketId, "");
        ASSERT_TRUE(WorkerHook::waitAtGate());
        ASSERT_TRUE(peer.sendAll("<1><2><3>"));
        WorkerHook::releaseWorker();
        ASSERT_TRUE(host->pumpUntil([&] { return page.read.size() >= row.delivered.size(); }));
        // The page goes on getting its socket's events, or nothing at all.
        ASSERT_TRUE(peer.sendAll("<4>"));
        peer.close();
        if (!row.shutDown) {
            EXPECT_TRUE(host->pumpUntil([&] { return page.closed > 0; }));
            EXPECT_EQ(page.read, (Texts{"<1>", "<2>", "<3>", "<4>"}));
        } else {
            host->pumpUntil([] { return false; }, 200ms);
            EXPECT_EQ(page.read, row.delivered);
            EXPECT_EQ(page.closed, 0);
        }
    }
}

// The page does not take its events: sends block after block until the
// peer comes to a stop (or the cap is reached); the bytes sent go to sent.
const size_t kSendCap = 64 * 1024 * 1024;
void sendUntilStopped(Peer& peer, const std::string& block, std::string& sent) {
    u_long on = 1;
    ioctlsocket(peer.handle(), FIONBIO, &on);
    while (sent.size() < kSendCap) {
        int n = send(peer.handle(), block.data(), static_cast<int>(block.size()), 0);
        if (n == SOCKET_ERROR) {
            ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
            if (!test::ready(peer.handle(), true, 500ms))
                break;
            continue;
        }
        sent.append(block.data(), static_cast<size_t>(n));
    }
    EXPECT_LT(sent.size(), kSendCap) << "the worker read on while the page took nothing";
}

TEST_F(SocketTest, ReceivedDataWaitsInBoundedMemoryAndNothingIsDropped) {
    Connection c = open();
    std::string sent;
    sendUntilStopped(c.peer, pattern(64 * 1024, 5), sent);
    // The page catches up and gets every byte in order.
    EXPECT_EQ(received(c.id, sent.size()) == sent, true);
}

TEST_F(SocketTest, APageThatTakesNothingHoldsTheReadingWhichResumesAsItTakesItsMessages) {
    ScriptedPage page(host);
    component->openSocket("127.0.0.1", static_cast<unsigned>(listener.port()), page.object, 0, 0, '\n');
    ASSERT_TRUE(host->pumpUntil([&] { return page.connected > 0; }));
    Peer peer = listener.accept();
    ASSERT_TRUE(peer.valid());
    idleWorker();
    const int reading = WorkerHook::watchedForReading;
    // Far more 100-byte lines than the bound lets wait for the page, sent
    // from a thread of their own: its sends block once the worker stops.
    std::string lines;
    for (int i = 0; lines.size() < 8 * 1024 * 1024; ++i) {
        std::string line = std::to_string(i) + ":";
        lines += line + std::string(99 - line.size(), 'x') + "\n";
    }
    test::BackgroundThread sender([&](const std::atomic<bool>& stopSending) {
        u_long on = 1;
        ioctlsocket(peer.handle(), FIONBIO, &on);
        for (size_t sent = 0; sent < lines.size() && !stopSending;) {
            const int n = send(peer.handle(), lines.data() + sent, static_cast<int>(lines.size() - sent), 0);
            if (n > 0)
                sent += static_cast<size_t>(n);
            else if (WSAGetLastError() == WSAEWOULDBLOCK)
                test::ready(peer.handle(), true, 100ms);
            else
                return;
        }
    });

    // Without the page taking anything, the worker comes to wait without
    // the socket among the handles it reads.
    ASSERT_TRUE(waitFor([&] { return WorkerHook::inSelect && WorkerHook::watchedForReading == reading - 1; }, 60s));
    EXPECT_TRUE(page.read.empty());

    // The page takes what waits; well before the end of it the worker has
    // read again and queued more for the page.
    const size_t posted = host->postedCount();
    size_t taken = 0;
    bool waited = false, resumed = false;
    page.onRead = [&](const std::string& line) {
        taken += line.size();
        if (taken >= CorvaneIOSocket::kUndeliveredBound / 8 && !waited) {
            waited = true;
            resumed = waitFor([&] { return host->postedCount() > posted; });
        }
    };
    host->pump();
    EXPECT_TRUE(resumed) << "the worker read nothing more while the page took " << taken << " bytes";
    // And every line arrives, in order.
    page.onRead = [](const std::string&) {};
    ASSERT_TRUE(host->pumpUntil([&] { return page.read.size() * 100 >= lines.size(); }, 120s));
    std::string all;
    for (const std::string& line : page.read)
        all += line;
    EXPECT_EQ(all == lines, true);
}

TEST_F(SocketTest, ManySmallMessagesWaitInBoundedMemoryToo) {
    // Each tiny message is an event of its own that waits for the page; the
    // bound must hold for what those events take, not only for their text.
    Connection c = open(0, '<', '>');
    std::string block;
    for (int i = 0; i < 32 * 1024; ++i)
        block += "<>";
    std::string sent;
    sent.reserve(kSendCap);
    const size_t before = committedBytes();
    sendUntilStopped(c.peer, block, sent);
    const size_t after = committedBytes();
    EXPECT_LT(after, before + 16 * 1024 * 1024) << (after - before) / 1024 << " KiB for " << sent.size() << " bytes sent";
}

// ---- teardown --------------------------------------------------------------------------

TEST_F(SocketTest, DestructionClosesOpenSocketsWithoutEvents) {
    Connection a = open();
    Connection b = open(1);
    Connection stalled = open();
    component->writeString(stalled.id, pattern(16 * 1024 * 1024));
    const auto start = std::chrono::steady_clock::now();
    component.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(a.peer.closedWithin());
    EXPECT_TRUE(b.peer.closedWithin());
    EXPECT_TRUE(noMoreEvents(*callback));
}

TEST_F(SocketTest, DestructionAbandonsAConnectThatDoesNotComplete) {
    Listener full("127.0.0.1", 1);
    ASSERT_TRUE(full.valid());
    // Fill the backlog until a connect stays in progress.
    std::vector<Peer> fillers;
    bool stuck = false;
    for (int i = 0; i < 32 && !stuck; ++i) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        u_long on = 1;
        ioctlsocket(s, FIONBIO, &on);
        sockaddr_in a = test::ipv4("127.0.0.1", full.port());
        connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        stuck = !test::ready(s, true, 300ms);
        fillers.emplace_back(s);
    }
    ASSERT_TRUE(stuck) << "the listener's backlog never filled";
    component->openSocket("127.0.0.1", static_cast<unsigned>(full.port()), callback, 0, 0, 0);
    // The worker goes on serving while the connect is in progress.
    Connection other = open();
    EXPECT_EQ(other.id, 1u);
    const auto start = std::chrono::steady_clock::now();
    component.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(noMoreEvents(*callback));
}

TEST_F(SocketTest, DestructionDropsQueuedCommands) {
    Connection c = open();
    ASSERT_TRUE(holdWorker(c.id, true));
    for (int i = 0; i < 50; ++i)
        component->writeString(c.id, pattern(4000));
    component->openSocket("127.0.0.1", static_cast<unsigned>(listener.port()), callback, 0, 0, 0);
    const auto start = std::chrono::steady_clock::now();
    component.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(c.peer.receive(1, 500ms), "") << "a queued command was carried out";
    EXPECT_TRUE(c.peer.closedWithin());
    EXPECT_FALSE(listener.pendingConnection(0ms));
    EXPECT_TRUE(noMoreEvents(*callback));
}

TEST_F(SocketTest, EventsForAPageThatHasGoneAreDroppedAndTheWorkerGoesOn) {
    Connection c = open();
    host->shutdown();
    ASSERT_TRUE(c.peer.sendAll("lost"));
    component->writeString(c.id, "still sent");
    EXPECT_EQ(c.peer.receive(10), "still sent");
    c.peer.close();
    component.reset();
    EXPECT_EQ(callback->count(), 1u);
}

} // namespace
