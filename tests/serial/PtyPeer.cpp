/*
 * Keeps one TCP connection on the loopback address to the helper process and turns each port
 * operation into one text line sent and one answer line read. The constructor listens, starts the
 * helper with the port number and keeps the connection it accepts. The other operations go through
 * command(), which shares the socket and the unread text in mPending without a lock, so calls must
 * come from one thread at a time. When the start failed, command() answers with an error text,
 * which the callers turn into false, zero or an empty result.
 */
#include "tests/serial/PtyPeer.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdlib>
#include <string>

#ifndef CORVANE_PTY_PEER_SCRIPT
#error "CORVANE_PTY_PEER_SCRIPT must name the helper script (a Unix path)"
#endif
#ifndef CORVANE_WINE_DOSDEVICES
#error "CORVANE_WINE_DOSDEVICES must name the prefix's dosdevices folder (a Unix path)"
#endif

namespace test {

namespace {

// Widens byte by byte without decoding, so the text must be plain ASCII.
std::wstring widen(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

// Two digits make one byte: "0aff" gives 10 and 255. A single digit left at the end is dropped.
std::vector<uint8_t> unhex(const std::string& text) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
    return bytes;
}

} // namespace

// High half first, in lower case: 0x5a is split into 5 and 10 and gives "5a".
std::string hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Each early return leaves mSocket invalid and the reason in mFailure. The object still exists
// then, so the destructor's WSACleanup balances WSAStartup on these paths too.
PtyPeer::PtyPeer() : mSocket(INVALID_SOCKET) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The port stays 0, so bind picks a free one, and getsockname writes it back here for the
    // helper's command line.
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (listener == INVALID_SOCKET || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        mFailure = "no listening socket for the helper";
        if (listener != INVALID_SOCKET)
            closesocket(listener);
        return;
    }

    // Wine runs a Unix program as it is; its handle cannot be waited for,
    // so the helper's connection is what tells that it runs.
    std::wstring commandLine = L"/usr/bin/python3 " + widen(CORVANE_PTY_PEER_SCRIPT) + L" " +
                               std::to_wstring(ntohs(address.sin_port)) + L" " + widen(CORVANE_WINE_DOSDEVICES);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(L"Z:\\usr\\bin\\python3", &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        mFailure = "the helper did not start: error " + std::to_string(GetLastError());
        closesocket(listener);
        return;
    }
    // What Wine hands back for a Unix program is not a handle of ours to
    // close: it may name another object of this process.

    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(listener, &ready);
    timeval wait = {60, 0};
    // 1 means a connection is waiting, so accept below does not block; 0 means the minute ran out.
    // Winsock ignores the first argument.
    const int selected = select(0, &ready, nullptr, nullptr, &wait);
    if (selected != 1) {
        mFailure = "the helper did not connect (" + std::to_string(selected) + ", error " +
                   std::to_string(WSAGetLastError()) + ")";
        closesocket(listener);
        return;
    }
    SOCKET connection = accept(listener, nullptr, nullptr);
    closesocket(listener);
    if (connection == INVALID_SOCKET) {
        mFailure = "the helper's connection failed";
        return;
    }
    // Commands are short lines that each wait for an answer, so they must not be held back to be
    // merged with later data.
    BOOL noDelay = TRUE;
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    mSocket = connection;
}

PtyPeer::~PtyPeer() {
    if (mSocket != INVALID_SOCKET) {
        // The helper closes its ports and removes its links when it sees the
        // end of the connection; wait for its side to close.
        shutdown(mSocket, SD_SEND);
        char buffer[256];
        // Winsock takes this time-out as a DWORD in milliseconds. It bounds each recv below, so a
        // helper that hangs cannot block the destructor forever.
        DWORD timeout = 10000;
        setsockopt(mSocket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
        while (::recv(mSocket, buffer, sizeof buffer, 0) > 0) {
        }
        closesocket(mSocket);
    }
    WSACleanup();
}

std::string PtyPeer::command(const std::string& line) {
    if (mSocket == INVALID_SOCKET)
        return "error " + mFailure;
    const std::string out = line + "\n";
    // send may take only part of the line, so the loop goes on from the first byte not yet sent.
    for (size_t sent = 0; sent < out.size();) {
        const int n = ::send(mSocket, out.data() + sent, static_cast<int>(out.size() - sent), 0);
        if (n <= 0)
            return "error the helper's connection broke";
        sent += static_cast<size_t>(n);
    }
    // Looks in mPending before reading, as one recv can bring part of a line or more than one.
    // With "ok\n1" pending, "ok" is returned and "1" stays for the next call.
    for (;;) {
        const size_t end = mPending.find('\n');
        if (end != std::string::npos) {
            std::string answer = mPending.substr(0, end);
            mPending.erase(0, end + 1);
            return answer;
        }
        char buffer[4096];
        // The prefix is needed because the member recv hides the Winsock function. No time-out is
        // set here, so the call waits until the helper answers or the connection ends.
        const int n = ::recv(mSocket, buffer, sizeof buffer, 0);
        if (n <= 0)
            return "error the helper's connection broke";
        mPending.append(buffer, static_cast<size_t>(n));
    }
}

bool PtyPeer::open(const std::string& name) {
    return command("open " + name) == "ok";
}

bool PtyPeer::close(const std::string& name) {
    return command("close " + name) == "ok";
}

// For com20 and the bytes 0x41 0x0d the line is "send com20 410d".
bool PtyPeer::send(const std::string& name, const std::vector<uint8_t>& bytes) {
    return command("send " + name + " " + hex(bytes)) == "ok";
}

bool PtyPeer::paced(const std::string& name, int intervalMs, const std::vector<uint8_t>& bytes) {
    return command("paced " + name + " " + std::to_string(intervalMs) + " " + hex(bytes)) == "ok";
}

std::vector<uint8_t> PtyPeer::recv(const std::string& name, size_t count, int quietMs) {
    const std::string answer = command("recv " + name + " " + std::to_string(count) + " " + std::to_string(quietMs));
    // Data comes after a '=', so "=410d" gives two bytes. An error gives the same empty result as
    // a quiet port.
    if (answer.empty() || answer[0] != '=')
        return {};
    return unhex(answer.substr(1));
}

// The answer is passed on as it is, error text included.
std::string PtyPeer::attrs(const std::string& name) {
    return command("attrs " + name);
}

bool PtyPeer::isOpen(const std::string& name) {
    return command("isopen " + name) == "1";
}

bool PtyPeer::hangup(const std::string& name) {
    return command("hangup " + name) == "ok";
}

bool PtyPeer::streamOn(const std::string& name) {
    return command("stream " + name + " on") == "ok";
}

bool PtyPeer::floodOn(const std::string& name) {
    return command("stream " + name + " flood") == "ok";
}

// atoll gives 0 for text that does not start with a number, so 0 can mean an error as well as no
// bytes. The other counts below work the same way.
long long PtyPeer::streamOff(const std::string& name) {
    return std::atoll(command("stream " + name + " off").c_str());
}

bool PtyPeer::sinkOn(const std::string& name) {
    return command("sink " + name + " on") == "ok";
}

long long PtyPeer::sinkCount(const std::string& name) {
    return std::atoll(command("sink " + name + " count").c_str());
}

long long PtyPeer::sinkOff(const std::string& name) {
    return std::atoll(command("sink " + name + " off").c_str());
}

bool PtyPeer::echoOn(const std::string& name) {
    return command("echo " + name + " on") == "ok";
}

long long PtyPeer::echoOff(const std::string& name) {
    return std::atoll(command("echo " + name + " off").c_str());
}

} // namespace test
