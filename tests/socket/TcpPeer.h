// Real TCP peers on the loopback interface for the socket tests: a listener
// on a port the system picks, and the accepted (or connected) peer end with
// blocking helpers that wait against deadlines.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <string>

namespace test {

struct WinsockSession {
    WinsockSession() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~WinsockSession() { WSACleanup(); }
};

inline sockaddr_in ipv4(const char* address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// Waits until s is readable (or writable), up to the time-out.
inline bool ready(SOCKET s, bool forWrite, std::chrono::milliseconds timeout) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{static_cast<long>(timeout.count() / 1000), static_cast<long>((timeout.count() % 1000) * 1000)};
    return select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr, &tv) == 1;
}

// One end of a TCP connection, closed with the object.
class Peer {
public:
    explicit Peer(SOCKET s = INVALID_SOCKET) : m_sock(s) {}
    Peer(Peer&& o) noexcept : m_sock(o.m_sock) { o.m_sock = INVALID_SOCKET; }
    Peer& operator=(Peer&& o) noexcept {
        close();
        m_sock = o.m_sock;
        o.m_sock = INVALID_SOCKET;
        return *this;
    }
    ~Peer() { close(); }

    static Peer connectTo(const char* address, int port) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a = ipv4(address, port);
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            closesocket(s);
            return Peer();
        }
        return Peer(s);
    }

    bool valid() const { return m_sock != INVALID_SOCKET; }
    SOCKET handle() const { return m_sock; }
    void close() {
        if (m_sock != INVALID_SOCKET)
            closesocket(m_sock);
        m_sock = INVALID_SOCKET;
    }

    bool sendAll(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            int n = send(m_sock, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // Exactly count bytes, or what arrived before the time-out or the end.
    std::string receive(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char buffer[65536];
        while (out.size() < count) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !ready(m_sock, false, left))
                break;
            int n = recv(m_sock, buffer, static_cast<int>(std::min<size_t>(sizeof buffer, count - out.size())), 0);
            if (n <= 0)
                break;
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }

    // True once the other end has closed (a receive gives 0 or fails);
    // bytes that arrive meanwhile are skipped.
    bool closedWithin(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char buffer[4096];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !ready(m_sock, false, left))
                return false;
            if (recv(m_sock, buffer, sizeof buffer, 0) <= 0)
                return true;
        }
    }

    // Nothing arrives (and the connection stays up) for that long.
    bool silentFor(std::chrono::milliseconds span) { return !ready(m_sock, false, span); }

private:
    SOCKET m_sock;
};

// A listener on address at a port that the system picks.
class Listener {
public:
    explicit Listener(const char* address = "127.0.0.1", int backlog = SOMAXCONN, int port = 0) {
        m_sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a = ipv4(address, port);
        if (bind(m_sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_sock, backlog) != 0) {
            closesocket(m_sock);
            m_sock = INVALID_SOCKET;
            return;
        }
        int length = sizeof a;
        getsockname(m_sock, reinterpret_cast<sockaddr*>(&a), &length);
        m_port = ntohs(a.sin_port);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener() { close(); }

    bool valid() const { return m_sock != INVALID_SOCKET; }
    int port() const { return m_port; }
    SOCKET handle() const { return m_sock; }
    void close() {
        if (m_sock != INVALID_SOCKET)
            closesocket(m_sock);
        m_sock = INVALID_SOCKET;
    }

    // The next connection, or an invalid peer after the time-out.
    Peer accept(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        if (!ready(m_sock, false, timeout))
            return Peer();
        return Peer(::accept(m_sock, nullptr, nullptr));
    }
    bool pendingConnection(std::chrono::milliseconds timeout) { return ready(m_sock, false, timeout); }

private:
    SOCKET m_sock = INVALID_SOCKET;
    int m_port = 0;
};

} // namespace test
