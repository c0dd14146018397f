// The far end of the serial tests' COM ports: pseudo-terminal pairs made by a
// small Unix helper (pty_peer.py), which Wine starts as a Unix program. The
// helper links each pair's slave into the prefix as dosdevices/<name>, so
// the plug-in opens it as \\.\<NAME>, and drives the master on our commands,
// sent over a connection on 127.0.0.1. Ending the connection undoes
// everything the helper made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test {

class PtyPeer {
public:
    // Starts the helper and waits for it to connect (up to a minute).
    PtyPeer();
    ~PtyPeer();
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    // Empty when the helper runs; otherwise why it does not.
    const std::string& failure() const { return mFailure; }

    // One command line, its answer line ("error ..." when it failed).
    std::string command(const std::string& line);

    // A port named name ("com20"), as a new pseudo-terminal pair.
    bool open(const std::string& name);
    bool close(const std::string& name);
    bool send(const std::string& name, const std::vector<uint8_t>& bytes);
    // The bytes one by one, intervalMs apart, in the background.
    bool paced(const std::string& name, int intervalMs, const std::vector<uint8_t>& bytes);
    // Bytes read from the port until count came or quietMs passed without one.
    std::vector<uint8_t> recv(const std::string& name, size_t count, int quietMs);
    // "baud databits parity(N/O/E/M/S) stopbits" as the terminal has them.
    std::string attrs(const std::string& name);
    // Whether something has the port open.
    bool isOpen(const std::string& name);
    // Closes the far end for good: the port's reads and writes then fail.
    bool hangup(const std::string& name);
    // A steady stream into the port, 0..255 over and over, about one byte a
    // millisecond; streamOff gives the number of bytes sent.
    bool streamOn(const std::string& name);
    // The same stream as fast as the port takes it: bytes always wait.
    bool floodOn(const std::string& name);
    long long streamOff(const std::string& name);
    // Reads and counts everything the port sends, in the background.
    bool sinkOn(const std::string& name);
    long long sinkCount(const std::string& name);
    long long sinkOff(const std::string& name);
    // Sends back everything the port sends, in the background; echoOff
    // gives the number of bytes echoed.
    bool echoOn(const std::string& name);
    long long echoOff(const std::string& name);

private:
    uintptr_t mSocket;
    std::string mFailure;
    std::string mPending;
};

std::string hex(const std::vector<uint8_t>& bytes);

} // namespace test
