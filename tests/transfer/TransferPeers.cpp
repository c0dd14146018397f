#include "tests/transfer/TransferPeers.h"

#include <windows.h>

#include <atomic>
#include <fstream>
#include <map>

namespace test {

namespace {

std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

} // namespace

std::string onZ(const std::string& path) {
    std::string out = "Z:" + path;
    for (char& c : out)
        if (c == '/')
            c = '\\';
    return out;
}

const TransferPeers& TransferPeers::get() {
    static const TransferPeers peers = [] {
        TransferPeers p;
        std::ifstream in(CORVANE_TRANSFER_PEERS_FILE);
        std::map<std::string, std::string> values;
        std::string line;
        while (std::getline(in, line)) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos)
                values[line.substr(0, eq)] = line.substr(eq + 1);
        }
        auto number = [&](const char* name) { return values.count(name) ? std::stoi(values[name]) : 0; };
        p.http = number("http");
        p.https = number("https");
        p.httpsUntrusted = number("https_untrusted");
        p.ftp = number("ftp");
        p.ftpRoot = onZ(values["ftp_root"]);
        p.control = onZ(values["control"]);
        return p;
    }();
    return peers;
}

std::wstring TransferPeers::http_(const std::string& path) const {
    return L"http://127.0.0.1:" + std::to_wstring(http) + L"/" + widen(path);
}

std::wstring TransferPeers::https_(const std::string& path, bool trusted) const {
    return L"https://localhost:" + std::to_wstring(trusted ? https : httpsUntrusted) + L"/" + widen(path);
}

std::wstring TransferPeers::ftp_(const std::string& path, const std::string& login) const {
    return L"ftp://" + widen(login.empty() ? "" : login + "@") + L"127.0.0.1:" + std::to_wstring(ftp) + L"/" +
           widen(path);
}

std::string TransferPeers::newKey() {
    static std::atomic<int> next{0};
    return "k" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(next++);
}

void TransferPeers::release(const std::string& key) const { writeFile(control + "\\" + key, {}); }

bool TransferPeers::waiting(const std::string& key) const { return fileExists(control + "\\" + key + ".waiting"); }

std::vector<unsigned char> asciiBytes(size_t n, size_t offset) {
    std::vector<unsigned char> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<unsigned char>('a' + (i + offset) % 26);
    return out;
}

std::vector<unsigned char> binaryBytes(size_t n) {
    std::vector<unsigned char> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<unsigned char>(i % 251);
    return out;
}

std::vector<unsigned char> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool writeFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

bool fileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

} // namespace test
