// The servers of the transfer tests and benchmarks (peers.py), as a Windows
// program of the build sees them: their ports, the FTP server's root and
// the control folder through which a test lets a stalled server go on.
#pragma once

#include <string>
#include <vector>

namespace test {

struct TransferPeers {
    int http = 0;
    int https = 0;          // a certificate for localhost that the test CA signed
    int httpsUntrusted = 0; // a certificate for localhost that no one vouches for
    int ftp = 0;
    std::string ftpRoot; // Windows paths
    std::string control;

    // Read once from the file that the fixture wrote; ok() is false when it
    // is missing.
    static const TransferPeers& get();
    bool ok() const { return http != 0 && ftp != 0; }

    std::wstring http_(const std::string& path) const; // http://127.0.0.1:port/path
    std::wstring https_(const std::string& path, bool trusted = true) const; // https://localhost:port/path
    std::wstring ftp_(const std::string& path, const std::string& login = "") const;

    // A key of its own for each stall, and its release.
    static std::string newKey();
    void release(const std::string& key) const;
    // True once the server waits for key.
    bool waiting(const std::string& key) const;
};

// The servers' contents: n bytes of "abc...z" repeated, or bytes i % 251.
std::vector<unsigned char> asciiBytes(size_t n, size_t offset = 0);
std::vector<unsigned char> binaryBytes(size_t n);

// A Linux path as a Windows program under Wine sees it.
std::string onZ(const std::string& path);

// A file's whole content; empty when it cannot be read.
std::vector<unsigned char> readFile(const std::string& path);
bool writeFile(const std::string& path, const std::vector<unsigned char>& bytes);
bool fileExists(const std::string& path);

} // namespace test
