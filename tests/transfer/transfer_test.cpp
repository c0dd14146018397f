// CorvaneIOFileTransfer against real servers on 127.0.0.1 (peers.py, started
// by the CTest fixture): ids and the start barrier, HTTP, HTTPS and FTP
// downloads in memory and through temporary files with both hand-overs,
// FTP uploads from data and from downloaded files, aborts, the failures
// that only the system-call table can bring about, and destruction while
// servers stall.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/InProcessHost.h"
#include "tests/support/Threads.h"
#include "tests/transfer/TransferPeers.h"
#include "transfer/CorvaneIOFileTransfer.h"
#include "transfer/TransferState.h"
#include "transfer/TransferSystem.h"
#include "util/CorvaneIOUtilities.h"

// The component's inside, for the tests.
struct TransferTestAccess {
    static std::timed_mutex& barrier(CorvaneIOFileTransfer& c) { return c.mState->mThreadLock; }
    static void setNextTransferId(CorvaneIOFileTransfer& c, int id) { c.mNextTransferId = id; }
    static void setNextFileId(CorvaneIOFileTransfer& c, int id) {
        std::lock_guard<std::mutex> guard(c.mState->mTempFilesLock);
        c.mState->mNextFileId = id;
    }
    static std::map<int, std::wstring> tempFiles(CorvaneIOFileTransfer& c) {
        std::lock_guard<std::mutex> guard(c.mState->mTempFilesLock);
        return c.mState->mTempFiles;
    }
    static size_t entries(CorvaneIOFileTransfer& c) {
        std::lock_guard<std::timed_mutex> guard(c.mState->mThreadLock);
        return c.mState->mTransfers.size();
    }
    // How long the transfer's thread has been in its current platform
    // call; zero while it is in none.
    static std::chrono::milliseconds blockedFor(CorvaneIOFileTransfer& c, int id) {
        std::shared_ptr<CorvaneIOFileTransfer::Transfer> t;
        {
            std::lock_guard<std::timed_mutex> guard(c.mState->mThreadLock);
            t = c.mState->mTransfers.at(id);
        }
        const long long since = t->blockedSince;
        if (since == 0)
            return std::chrono::milliseconds(0);
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration(now - since));
    }
    static bool allEnded(CorvaneIOFileTransfer& c) {
        std::lock_guard<std::timed_mutex> guard(c.mState->mThreadLock);
        for (const auto& entry : c.mState->mTransfers)
            if (!entry.second->ended)
                return false;
        return true;
    }
};

namespace {

using test::InProcessHost;
using test::TransferPeers;
using Strings = std::vector<std::string>;
using Bytes = std::vector<unsigned char>;
using std::chrono::milliseconds;
using std::chrono::seconds;

const TransferPeers& peers() { return TransferPeers::get(); }

std::string narrow(const std::wstring& w) {
    std::vector<unsigned char> bytes;
    wideToUtf8(w, bytes);
    return std::string(bytes.begin(), bytes.end());
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string byteList(const Bytes& b) { return bytesToDecimalList(b.data(), static_cast<int>(b.size())); }

// One event as text: "method(arg,arg,...)".
std::string show(const test::Call& call) {
    std::string out = call.method + "(";
    const Strings args = call.texts();
    for (size_t i = 0; i < args.size(); ++i)
        out += (i ? "," : "") + args[i];
    return out + ")";
}

bool isOutcome(const std::string& method) {
    return method == "downloadComplete" || method == "downloadAbort" || method == "uploadComplete" ||
           method == "uploadAbort" || method == "error";
}

std::string ev(const std::string& method, const Strings& args) {
    std::string out = method + "(";
    for (size_t i = 0; i < args.size(); ++i)
        out += (i ? "," : "") + args[i];
    return out + ")";
}
std::string num(long long v) { return std::to_string(v); }

// The progress events of a transfer of n bytes in chunks of 8192.
Strings progress(const char* method, int id, unsigned n) {
    Strings out;
    unsigned done = 0;
    do {
        done = std::min(n, done + 8192);
        out.push_back(ev(method, {num(id), num(done)}));
    } while (done < n);
    return out;
}

// Temporary files of ours in the temporary folder.
std::set<std::wstring> tempFilesOnDisk() {
    wchar_t folder[MAX_PATH + 1];
    GetTempPathW(MAX_PATH, folder);
    std::set<std::wstring> out;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((std::wstring(folder) + L"pmt*.tmp").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return out;
    do
        out.insert(std::wstring(folder) + data.cFileName);
    while (FindNextFileW(find, &data));
    FindClose(find);
    return out;
}

// The files of ours on disk now that were not there before. (Files of an
// earlier test may still be going: a component's last thread deletes them
// just after it has ended.)
std::set<std::wstring> newTempFiles(const std::set<std::wstring>& before) {
    std::set<std::wstring> out;
    for (const auto& f : tempFilesOnDisk())
        if (!before.count(f))
            out.insert(f);
    return out;
}

bool waitFor(const std::function<bool()>& condition, milliseconds timeout = seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

// Swaps entries of the system-call table for the test's duration.
struct Seam {
    Seam() = default;
    ~Seam() { transferSystem() = realTransferSystem(); }
    TransferSystem& operator*() { return transferSystem(); }
    TransferSystem* operator->() { return &transferSystem(); }
};

class TransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peers().ok()) << "no servers: run through CTest (its fixture starts them)";
        host = InProcessHost::create();
        callback = host->makeCallback();
        data = host->makeCallback();
        transfer = std::make_unique<CorvaneIOFileTransfer>();
    }
    void TearDown() override {
        transfer.reset();
        host.reset();
    }

    // The callback's next event, pumping the host meanwhile.
    std::optional<test::Call> nextCall(milliseconds timeout = seconds(60)) {
        auto call = callback->next(timeout);
        if (call)
            ++taken;
        return call;
    }

    // The events of one transfer up to its outcome, and after a
    // "downloadComplete" with a data callback, up to the hand-over or the
    // error that takes its place.
    Strings collect(bool withData = false, seconds timeout = seconds(60)) {
        Strings out;
        for (;;) {
            auto call = nextCall(timeout);
            if (!call) {
                out.push_back("<no event>");
                return out;
            }
            out.push_back(show(*call));
            if (!isOutcome(call->method))
                continue;
            if (call->method == "downloadComplete" && withData) {
                host->pumpUntil([&] { return data->count() > dataTaken || callback->count() > taken; }, timeout);
                if (callback->count() > taken)
                    out.push_back(show(*nextCall(milliseconds(0))));
            }
            return out;
        }
    }

    // The hand-over: (id, content) of the data callback's next call.
    std::optional<test::Call> handedOver() {
        auto calls = data->calls();
        if (calls.size() <= dataTaken)
            return std::nullopt;
        return calls[dataTaken++];
    }

    // Runs a download to its end: its id, its events, the content handed
    // over (if any).
    struct Result {
        int id;
        Strings events;
        std::optional<std::string> content;
    };
    Result download(const std::wstring& url, int mode, bool withData) {
        Result r;
        r.id = transfer->download(url, callback, withData ? data : nullptr, mode);
        r.events = collect(withData);
        if (auto call = handedOver()) {
            EXPECT_EQ(call->method, "");
            EXPECT_EQ(call->args.size(), 2u);
            EXPECT_EQ(call->args[0].convert_cast<int>(), r.id);
            r.content = mode == 0 ? narrow(call->args[1].convert_cast<std::wstring>())
                                  : call->args[1].convert_cast<std::string>();
        }
        return r;
    }

    std::shared_ptr<InProcessHost> host;
    std::shared_ptr<test::RecordingCallback> callback;
    std::shared_ptr<test::RecordingCallback> data;
    std::unique_ptr<CorvaneIOFileTransfer> transfer;
    size_t dataTaken = 0;
    size_t taken = 0;
};

// Drops the progress events, for long transfers whose progress is checked
// apart.
Strings withoutProgress(const Strings& events) {
    Strings out;
    for (const auto& e : events)
        if (e.rfind("downloadProgress", 0) != 0 && e.rfind("uploadProgress", 0) != 0)
            out.push_back(e);
    return out;
}

Strings concat(std::initializer_list<Strings> parts) {
    Strings out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// --- Ids and the start barrier ---------------------------------------------------

TEST_F(TransferTest, IdsCountAcrossDownloadsAndUploadsAndRefusalsTakeNone) {
    const std::wstring missing = peers().http_("status/404");
    EXPECT_EQ(transfer->download(missing, callback, nullptr, 0), 1000);
    EXPECT_EQ(collect(), Strings{"error(1000,HTTP error status,404)"});

    // The id comes back before any event of its transfer.
    EXPECT_EQ(transfer->uploadData(peers().http_("x"), L"", callback), 1001);
    EXPECT_EQ(callback->count(), taken);
    EXPECT_EQ(collect().back().substr(0, 41), "error(1001,Http upload not supported yet,");

    EXPECT_EQ(transfer->download(L"no scheme", callback, data, 1), -1);
    EXPECT_EQ(transfer->uploadData(L"", L"abc", callback), -1);
    EXPECT_EQ(transfer->uploadFileId(L"also bad", -1, callback), -1);
    EXPECT_EQ(transfer->uploadFileId(peers().ftp_("f"), 100, callback), -1);
    EXPECT_EQ(collect(), Strings{"error(-1,Failed to parse URL,no scheme)"});
    EXPECT_EQ(collect(), Strings{"error(-1,Failed to parse URL,)"});
    EXPECT_EQ(collect(), Strings{"error(-1,Unknown file id,-1)"});
    EXPECT_EQ(collect(), Strings{"error(-1,Unknown file id,100)"});

    EXPECT_EQ(transfer->download(missing, callback, nullptr, 0), 1002);
    EXPECT_EQ(collect(), Strings{"error(1002,HTTP error status,404)"});
}

TEST_F(TransferTest, ABarrierThatCannotBeTakenRefusesAndUsesItsId) {
    {
        std::unique_lock<std::timed_mutex> held(TransferTestAccess::barrier(*transfer));
        test::Threads t;
        int id = 0;
        t.list.emplace_back([&] { id = transfer->download(peers().http_("ascii/1"), callback, nullptr, 0); });
        t.join();
        EXPECT_EQ(id, -1);
    }
    EXPECT_EQ(collect(), Strings{"error(-1,Failed to aquire thread lock)"});
    EXPECT_EQ(transfer->download(peers().http_("status/500"), callback, nullptr, 0), 1001);
    EXPECT_EQ(collect(), Strings{"error(1001,HTTP error status,500)"});
}

TEST_F(TransferTest, TheIdCountersStopBeforeIntMax) {
    TransferTestAccess::setNextTransferId(*transfer, INT_MAX - 1);
    EXPECT_EQ(transfer->download(peers().http_("status/404"), callback, nullptr, 0), INT_MAX - 1);
    EXPECT_EQ(collect(), Strings{"error(" + num(INT_MAX - 1) + ",HTTP error status,404)"});
    EXPECT_EQ(transfer->download(peers().http_("status/404"), callback, nullptr, 0), -1);
    EXPECT_EQ(collect(), Strings{"error(-1,No transfer id left)"});

    auto other = std::make_unique<CorvaneIOFileTransfer>();
    std::swap(other, transfer);
    TransferTestAccess::setNextFileId(*transfer, INT_MAX);
    const auto before = tempFilesOnDisk();
    const int id = transfer->download(peers().http_("ascii/5"), callback, nullptr, 0);
    EXPECT_EQ(collect(), Strings{ev("error", {num(id), "No file id left"})});
    EXPECT_TRUE(newTempFiles(before).empty());
}

TEST_F(TransferTest, EndedTransfersLeaveTheTableAtTheNextStart) {
    for (int i = 0; i < 20; ++i) {
        transfer->download(peers().http_("ascii/3"), callback, nullptr, 0);
        collect();
    }
    ASSERT_TRUE(waitFor([&] { return TransferTestAccess::allEnded(*transfer); }));
    transfer->download(peers().http_("ascii/3"), callback, nullptr, 0);
    EXPECT_EQ(TransferTestAccess::entries(*transfer), 1u);
    collect();
    // Their temporary files stay addressable.
    EXPECT_EQ(TransferTestAccess::tempFiles(*transfer).size(), 21u);
}

// --- Downloads ---------------------------------------------------------------------

struct DownloadCase {
    const char* name;
    std::string path;
    int mode;
    bool withData;
    // Built from the id.
    std::function<Strings(int id, const std::wstring& url)> expected;
    std::optional<std::string> content;
};

std::string started(const std::wstring& url, int id, unsigned size) {
    return ev("downloadStarted", {narrow(url), num(id), num(size)});
}
std::string complete(int id, int fileId) { return ev("downloadComplete", {num(id), num(fileId)}); }

// A download refused for the answer's status.
std::function<Strings(int, const std::wstring&)> statusError(const std::string& status) {
    return [status](int id, const std::wstring&) { return Strings{ev("error", {num(id), "HTTP error status", status})}; };
}

class Downloads : public TransferTest, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(Downloads, ReportAndHandOverAsTheyShould) {
    const DownloadCase& c = GetParam();
    const std::wstring url = peers().http_(c.path);
    const Result r = download(url, c.mode, c.withData);
    EXPECT_EQ(r.id, 1000);
    EXPECT_EQ(r.events, c.expected(r.id, url));
    // Contents of megabytes are compared without printing them.
    ASSERT_EQ(r.content.has_value(), c.content.has_value());
    if (r.content) {
        EXPECT_EQ(r.content->size(), c.content->size());
        EXPECT_TRUE(*r.content == *c.content) << "the content differs";
    }
}

const unsigned kMiB4 = 4194304;

INSTANTIATE_TEST_SUITE_P(
    Http, Downloads,
    ::testing::Values(
        DownloadCase{"TenBytesInMemory", "ascii/10", 0, true,
                     [](int id, const std::wstring& u) {
                         return Strings{started(u, id, 10), ev("downloadProgress", {num(id), "10"}), complete(id, -1)};
                     },
                     std::string("abcdefghij")},
        DownloadCase{"FourMiBInMemory", "binary/4194304", 1, true,
                     [](int id, const std::wstring& u) {
                         return concat({{started(u, id, kMiB4)}, progress("downloadProgress", id, kMiB4),
                                        {complete(id, -1)}});
                     },
                     byteList(test::binaryBytes(kMiB4))},
        DownloadCase{"OneByteMoreGoesThroughAFile", "ascii/4194305", 0, true,
                     [](int id, const std::wstring& u) {
                         return concat({{started(u, id, kMiB4 + 1)}, progress("downloadProgress", id, kMiB4 + 1),
                                        {complete(id, 100)}});
                     },
                     text(test::asciiBytes(kMiB4 + 1))},
        DownloadCase{"OneByteMoreAsBytes", "binary/4194305", 1, true,
                     [](int id, const std::wstring& u) {
                         return concat({{started(u, id, kMiB4 + 1)}, progress("downloadProgress", id, kMiB4 + 1),
                                        {complete(id, 100)}});
                     },
                     byteList(test::binaryBytes(kMiB4 + 1))},
        DownloadCase{"WithoutDataCallbackThroughAFile", "ascii/10", 0, false,
                     [](int id, const std::wstring& u) {
                         return Strings{started(u, id, 10), ev("downloadProgress", {num(id), "10"}),
                                        complete(id, 100)};
                     },
                     std::nullopt},
        DownloadCase{"UnknownSizeThroughAFile", "nolength/20000", 0, true,
                     [](int id, const std::wstring& u) {
                         return Strings{started(u, id, 4294967295u), ev("downloadProgress", {num(id), "8192"}),
                                        ev("downloadProgress", {num(id), "16384"}),
                                        ev("downloadProgress", {num(id), "20000"}),
                                        ev("downloadProgress", {num(id), "20000"}), complete(id, 100)};
                     },
                     text(test::asciiBytes(20000))},
        DownloadCase{"SizeZeroAsText", "ascii/0", 0, true,
                     [](int id, const std::wstring& u) {
                         return Strings{started(u, id, 0), ev("downloadProgress", {num(id), "0"}), complete(id, -1)};
                     },
                     std::string()},
        DownloadCase{"SizeZeroAsBytes", "ascii/0", 1, true,
                     [](int id, const std::wstring& u) {
                         return Strings{started(u, id, 0), ev("downloadProgress", {num(id), "0"}), complete(id, -1)};
                     },
                     std::string()},
        DownloadCase{"OneChunk", "ascii/8192", 0, true,
                     [](int id, const std::wstring& u) {
                         return Strings{started(u, id, 8192), ev("downloadProgress", {num(id), "8192"}),
                                        complete(id, -1)};
                     },
                     text(test::asciiBytes(8192))},
        DownloadCase{"OneChunkAndOneByte", "binary/8193", 1, true,
                     [](int id, const std::wstring& u) {
                         return Strings{started(u, id, 8193), ev("downloadProgress", {num(id), "8192"}),
                                        ev("downloadProgress", {num(id), "8193"}), complete(id, -1)};
                     },
                     byteList(test::binaryBytes(8193))},
        DownloadCase{"ServerClosesEarly", "short/20000/10000", 0, true,
                     [](int id, const std::wstring& u) {
                         return Strings{started(u, id, 20000), ev("downloadProgress", {num(id), "8192"}),
                                        ev("downloadProgress", {num(id), "10000"}),
                                        ev("downloadProgress", {num(id), "10000"}),
                                        ev("error", {num(id), "Could not download the complete file", "0"})};
                     },
                     std::nullopt},
        DownloadCase{"ErrorStatus", "status/404", 0, true,
                     statusError("404"),
                     std::nullopt},
        // Redirects that the system does not follow are not the file.
        DownloadCase{"RedirectToAFileUrl", "redirect/302?file:///C:/windows/win.ini", 0, true,
                     statusError("302"),
                     std::nullopt},
        DownloadCase{"RedirectToGopher", "redirect/301?gopher://127.0.0.1/1x", 0, true,
                     statusError("301"),
                     std::nullopt},
        DownloadCase{"RedirectToFtp", "redirect/303?ftp://127.0.0.1/x.txt", 1, false,
                     statusError("303"),
                     std::nullopt},
        DownloadCase{"MultipleChoices", "redirect/300?/ascii/10", 0, true,
                     statusError("300"),
                     std::nullopt},
        DownloadCase{"FollowedRedirect", "redirect/302?/ascii/10", 0, true,
                     [](int id, const std::wstring& u) {
                         return Strings{started(u, id, 10), ev("downloadProgress", {num(id), "10"}), complete(id, -1)};
                     },
                     std::string("abcdefghij")},
        DownloadCase{"SizeOf4GiB", "length/4294967296", 0, true,
                     [](int id, const std::wstring&) { return Strings{ev("error", {num(id), "File too large"})}; },
                     std::nullopt},
        DownloadCase{"ALengthThatIsNoNumberIsUnknown", "length/x12", 0, true,
                     [](int id, const std::wstring& u) {
                         return Strings{started(u, id, 4294967295u), ev("downloadProgress", {num(id), "3"}),
                                        ev("downloadProgress", {num(id), "3"}), complete(id, 100)};
                     },
                     std::string("abc")},
        DownloadCase{"ALengthAboveIntMaxIsUnknown", "length/3000000000", 0, true,
                     [](int id, const std::wstring& u) {
                         return Strings{started(u, id, 4294967295u), ev("downloadProgress", {num(id), "3"}),
                                        ev("downloadProgress", {num(id), "3"}), complete(id, 100)};
                     },
                     std::string("abc")},
        DownloadCase{"ByteOrderMarkSkippedInMemory", "hex/EFBBBF41", 0, true,
                     [](int id, const std::wstring& u) {
                         return Strings{started(u, id, 4), ev("downloadProgress", {num(id), "4"}), complete(id, -1)};
                     },
                     std::string("A")},
        DownloadCase{"ByteOrderMarkSkippedInAFile", "hexclose/EFBBBF41", 0, true,
                     [](int id, const std::wstring& u) {
                         return Strings{started(u, id, 4294967295u), ev("downloadProgress", {num(id), "4"}),
                                        ev("downloadProgress", {num(id), "4"}), complete(id, 100)};
                     },
                     std::string("A")},
        DownloadCase{"AMarkAloneIsConvertedWhole", "hex/EFBBBF", 0, true,
                     [](int id, const std::wstring& u) {
                         return Strings{started(u, id, 3), ev("downloadProgress", {num(id), "3"}), complete(id, -1)};
                     },
                     std::string("\xEF\xBB\xBF")},
        DownloadCase{"ByteOrderMarkKeptAsBytes", "hex/EFBBBF41", 1, true,
                     [](int id, const std::wstring& u) {
                         return Strings{started(u, id, 4), ev("downloadProgress", {num(id), "4"}), complete(id, -1)};
                     },
                     std::string("239,187,191,65")},
        DownloadCase{"BadUtf8InMemory", "hex/41C328", 0, true,
                     [](int id, const std::wstring& u) {
                         return Strings{started(u, id, 3), ev("downloadProgress", {num(id), "3"}), complete(id, -1),
                                        ev("error", {num(id), "Failed to convert downloaded data to UTF-8"})};
                     },
                     std::nullopt},
        DownloadCase{"BadUtf8InAFile", "hexclose/41C328", 0, true,
                     [](int id, const std::wstring& u) {
                         return Strings{started(u, id, 4294967295u), ev("downloadProgress", {num(id), "3"}),
                                        ev("downloadProgress", {num(id), "3"}), complete(id, 100),
                                        ev("error", {num(id), "Failed to convert downloaded data to UTF-8"})};
                     },
                     std::nullopt},
        DownloadCase{"BadUtf8AsBytes", "hexclose/41C328", 1, true,
                     [](int id, const std::wstring& u) {
                         return Strings{started(u, id, 4294967295u), ev("downloadProgress", {num(id), "3"}),
                                        ev("downloadProgress", {num(id), "3"}), complete(id, 100)};
                     },
                     std::string("65,195,40")}),
    [](const ::testing::TestParamInfo<DownloadCase>& info) { return std::string(info.param.name); });

TEST_F(TransferTest, TheFileOfADownloadHoldsItsContent) {
    const Result r = download(peers().http_("binary/20000"), 0, false);
    ASSERT_EQ(r.events.back(), complete(r.id, 100));
    const auto files = TransferTestAccess::tempFiles(*transfer);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(test::readFile(narrow(files.at(100))), test::binaryBytes(20000));
    EXPECT_EQ(narrow(files.at(100)).find("pmt") != std::string::npos, true);
}

TEST_F(TransferTest, HttpsChecksTheCertificate) {
    ASSERT_NE(peers().https, 0) << "no HTTPS servers: the test CA is made by scripts/test.sh";
    const std::wstring trusted = peers().https_("ascii/10");
    Result r = download(trusted, 0, true);
    EXPECT_EQ(r.events, (Strings{started(trusted, r.id, 10), ev("downloadProgress", {num(r.id), "10"}),
                                 complete(r.id, -1)}));
    EXPECT_EQ(r.content, std::string("abcdefghij"));

    r = download(peers().https_("ascii/10", false), 0, true);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].rfind("error(" + num(r.id) + ",HttpSendRequest failed,", 0), 0u) << r.events[0];
    EXPECT_FALSE(r.content);
}

std::string percent(const std::wstring& url) {
    std::string out;
    for (char c : narrow(url)) {
        char hex[4];
        snprintf(hex, sizeof(hex), "%%%02X", static_cast<unsigned char>(c));
        out += isalnum(static_cast<unsigned char>(c)) ? std::string(1, c) : std::string(hex);
    }
    return out;
}

TEST_F(TransferTest, HttpsGoesOnOnlyOverHttps) {
    ASSERT_NE(peers().https, 0) << "no HTTPS servers: the test CA is made by scripts/test.sh";
    // To http: refused before anything is asked of the http server.
    const std::string key = TransferPeers::newKey();
    const std::wstring clear = peers().http_("stall/" + key + "/10/0");
    Result r = download(peers().https_("redirect/302?" + percent(clear)), 0, true);
    EXPECT_EQ(r.events, Strings{ev("error", {num(r.id), "HttpSendRequest failed", "12040"})});
    EXPECT_FALSE(r.content);
    EXPECT_FALSE(peers().waiting(key));
    // To another scheme: not followed.
    r = download(peers().https_("redirect/301?" + percent(peers().ftp_("x.bin"))), 0, true);
    EXPECT_EQ(r.events, Strings{ev("error", {num(r.id), "HTTP error status", "301"})});
    // Without end.
    r = download(peers().https_("loop"), 0, true);
    EXPECT_EQ(r.events, Strings{ev("error", {num(r.id), "HttpSendRequest failed", "12156"})});

    // To https, relative or whole: followed, and reported under the address
    // the page gave.
    for (const std::string& to : {std::string("/ascii/10"), percent(peers().https_("ascii/10"))}) {
        const std::wstring url = peers().https_("redirect/307?" + to);
        r = download(url, 0, true);
        EXPECT_EQ(r.events,
                  (Strings{started(url, r.id, 10), ev("downloadProgress", {num(r.id), "10"}), complete(r.id, -1)}));
        EXPECT_EQ(r.content, std::string("abcdefghij"));
    }
}

TEST_F(TransferTest, ATemporaryFolderThatCannotTakeAFileEndsTheDownload) {
    wchar_t tmp[MAX_PATH] = {}, temp[MAX_PATH] = {};
    GetEnvironmentVariableW(L"TMP", tmp, MAX_PATH);
    GetEnvironmentVariableW(L"TEMP", temp, MAX_PATH);
    SetEnvironmentVariableW(L"TMP", L"C:\\no\\such\\folder\\");
    SetEnvironmentVariableW(L"TEMP", L"C:\\no\\such\\folder\\");
    const Result r = download(peers().http_("ascii/10"), 0, false);
    SetEnvironmentVariableW(L"TMP", tmp[0] ? tmp : nullptr);
    SetEnvironmentVariableW(L"TEMP", temp[0] ? temp : nullptr);
    EXPECT_EQ(r.events, Strings{ev("error", {num(r.id), "Could not create tempfile"})});
}

// --- FTP ---------------------------------------------------------------------------

std::string ftpPath(const std::string& name) { return peers().ftpRoot + "\\" + name; }

// Wine's FtpGetFileSize answers 0 for every file; these answer the real size.
DWORD realSize = 0;
DWORD realSizeHigh = 0;
DWORD WINAPI sizeOfTheFile(HINTERNET, LPDWORD high) {
    if (high)
        *high = realSizeHigh;
    return realSize;
}

TEST_F(TransferTest, FtpDownloadsWithTheSizeTheServerGives) {
    const std::string name = "down-" + TransferPeers::newKey() + ".bin";
    ASSERT_TRUE(test::writeFile(ftpPath(name), test::binaryBytes(20000)));
    Seam seam;
    seam->ftpGetFileSize = &sizeOfTheFile;
    realSize = 20000;
    realSizeHigh = 0;

    // Anonymous, in memory.
    const std::wstring url = peers().ftp_(name);
    Result r = download(url, 1, true);
    EXPECT_EQ(r.events, concat({{started(url, r.id, 20000)}, progress("downloadProgress", r.id, 20000),
                                {complete(r.id, -1)}}));
    EXPECT_EQ(r.content, byteList(test::binaryBytes(20000)));

    // With a user name and password, to a file.
    const std::wstring login = peers().ftp_(name, "user:secret");
    r = download(login, 0, false);
    EXPECT_EQ(r.events.back(), complete(r.id, 100));
    EXPECT_EQ(test::readFile(narrow(TransferTestAccess::tempFiles(*transfer).at(100))), test::binaryBytes(20000));

    // A size of 4 GiB or more, also one whose low word reads as unknown.
    realSizeHigh = 1;
    for (DWORD low : {DWORD(20000), DWORD(0xFFFFFFFF)}) {
        realSize = low;
        r = download(url, 0, true);
        EXPECT_EQ(r.events, Strings{ev("error", {num(r.id), "File too large"})}) << low;
    }
}

// Every connect, with the user name and password it was given; "<none>"
// for a null pointer.
std::mutex connectsLock;
Strings connects;
std::string orNone(LPCWSTR text) { return text ? narrow(text) : "<none>"; }
HINTERNET WINAPI recordingConnect(HINTERNET session, LPCWSTR host, INTERNET_PORT port, LPCWSTR user,
                                  LPCWSTR password, DWORD service, DWORD flags, DWORD_PTR context) {
    {
        std::lock_guard<std::mutex> guard(connectsLock);
        connects.push_back(orNone(user) + ":" + orNone(password));
    }
    return realTransferSystem().internetConnect(session, host, port, user, password, service, flags, context);
}

TEST_F(TransferTest, AnEmptyUserNameAndPasswordReachTheConnectAsNone) {
    Seam seam;
    seam->internetConnect = &recordingConnect;
    connects.clear();
    const std::string name = "anon-" + TransferPeers::newKey();
    for (const std::wstring& url : {peers().ftp_(name), peers().ftp_(name, ":"), peers().ftp_(name, "user:secret")}) {
        const int id = transfer->uploadData(url, L"abc", callback);
        EXPECT_EQ(withoutProgress(collect()).back(), ev("uploadComplete", {num(id)})) << narrow(url);
    }
    const Result r = download(peers().http_("ascii/3"), 0, true);
    EXPECT_EQ(r.content, std::string("abc"));
    std::lock_guard<std::mutex> guard(connectsLock);
    EXPECT_EQ(connects, (Strings{"<none>:<none>", "<none>:<none>", "user:secret", "<none>:<none>"}));
}

TEST_F(TransferTest, FtpUnderWineTakesTheSizeItGivesAsZero) {
    const std::string name = "zero-" + TransferPeers::newKey() + ".bin";
    ASSERT_TRUE(test::writeFile(ftpPath(name), test::asciiBytes(100)));
    const std::wstring url = peers().ftp_(name);
    const Result r = download(url, 0, true);
    EXPECT_EQ(r.events, (Strings{started(url, r.id, 0), ev("downloadProgress", {num(r.id), "0"}), complete(r.id, -1)}));
    EXPECT_EQ(r.content, std::string());
}

TEST_F(TransferTest, FtpRefusalsEndInErrorsWithoutStarting) {
    struct Case {
        std::wstring url;
        std::string message;
    };
    const Case cases[] = {
        {peers().ftp_("x.bin", "user:wrong"), "InternetConnect failed"},
        {peers().ftp_("no-such-file.bin"), "FtpOpenFile failed"},
        {L"ftp://127.0.0.1:1/x.bin", "InternetConnect failed"},
    };
    for (const auto& c : cases) {
        const Result r = download(c.url, 0, true);
        ASSERT_EQ(r.events.size(), 1u) << narrow(c.url);
        EXPECT_EQ(r.events[0].rfind("error(" + num(r.id) + "," + c.message + ",", 0), 0u) << r.events[0];
    }
}

TEST_F(TransferTest, AnotherSchemeReachesTheConnectWithoutAService) {
    const Result r = download(L"file:///C:/windows/win.ini", 0, true);
    ASSERT_EQ(r.events.size(), 1u);
    const bool refused = r.events[0].rfind("error(" + num(r.id) + ",InternetConnect failed,", 0) == 0 ||
                         r.events[0].rfind("error(" + num(r.id) + ",FtpOpenFile failed,", 0) == 0;
    EXPECT_TRUE(refused) << r.events[0];
}

TEST_F(TransferTest, WithoutACallbackObjectNothingIsSentButTheContentIsHandedOver) {
    const size_t posted = host->postedCount();
    const int id = transfer->download(peers().http_("ascii/5"), nullptr, data, 0);
    ASSERT_TRUE(host->pumpUntil([&] { return data->count() == 1; }));
    EXPECT_EQ(narrow(data->calls()[0].args[1].convert_cast<std::wstring>()), "abcde");
    EXPECT_EQ(data->calls()[0].args[0].convert_cast<int>(), id);
    EXPECT_EQ(callback->count(), 0u);
    // Only the hand-over went to the main thread.
    EXPECT_EQ(host->postedCount(), posted + 1);
}

class Uploads : public TransferTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(Uploads, SendTheDataInChunks) {
    const unsigned n = GetParam();
    const std::string name = "up-" + TransferPeers::newKey() + ".txt";
    const Bytes content = test::asciiBytes(n);
    const std::wstring url = peers().ftp_(name, "user:secret");
    const int id = transfer->uploadData(url, std::wstring(content.begin(), content.end()), callback);
    EXPECT_EQ(collect(), concat({{ev("uploadStarted", {narrow(url), num(id), num(n)})},
                                 progress("uploadProgress", id, n), {ev("uploadComplete", {num(id)})}}));
    EXPECT_EQ(test::readFile(ftpPath(name)), content);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Uploads, ::testing::Values(0u, 8192u, 8193u, 100000u));

TEST_F(TransferTest, UploadsTextAsUtf8Anonymously) {
    const std::string name = "utf8-" + TransferPeers::newKey() + ".txt";
    const int id = transfer->uploadData(peers().ftp_(name), L"gr\u00FC\u00DF \U0001F600", callback);
    EXPECT_EQ(withoutProgress(collect()).back(), ev("uploadComplete", {num(id)}));
    EXPECT_EQ(text(test::readFile(ftpPath(name))), "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80");
}

TEST_F(TransferTest, UploadsADownloadedFileAgainAndAgain) {
    const Result r = download(peers().http_("binary/20000"), 0, false);
    ASSERT_EQ(r.events.back(), complete(r.id, 100));
    for (int i = 0; i < 2; ++i) {
        const std::string name = "again-" + TransferPeers::newKey() + ".bin";
        const std::wstring url = peers().ftp_(name, "user:secret");
        const int id = transfer->uploadFileId(url, 100, callback);
        EXPECT_EQ(collect(), concat({{ev("uploadStarted", {narrow(url), num(id), "20000"})},
                                     progress("uploadProgress", id, 20000), {ev("uploadComplete", {num(id)})}}));
        EXPECT_EQ(test::readFile(ftpPath(name)), test::binaryBytes(20000));
    }
}

TEST_F(TransferTest, AnEmptyDownloadedFileUploadsAsNoData) {
    const Result r = download(peers().http_("ascii/0"), 0, false);
    ASSERT_EQ(r.events.back(), complete(r.id, 100));
    const std::string name = "empty-" + TransferPeers::newKey();
    const std::wstring url = peers().ftp_(name, "user:secret");
    const int id = transfer->uploadFileId(url, 100, callback);
    EXPECT_EQ(collect(), (Strings{ev("uploadStarted", {narrow(url), num(id), "0"}), ev("uploadProgress", {num(id), "0"}),
                                  ev("uploadComplete", {num(id)})}));
    EXPECT_TRUE(test::fileExists(ftpPath(name)));
    EXPECT_TRUE(test::readFile(ftpPath(name)).empty());
}

TEST_F(TransferTest, UploadRefusals) {
    // An http URL: nothing leaves the machine.
    int id = transfer->uploadData(peers().http_("up"), L"abc", callback);
    Strings e = collect();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].rfind("error(" + num(id) + ",Http upload not supported yet,", 0), 0u) << e[0];

    // A refused log-in.
    id = transfer->uploadData(peers().ftp_("x", "user:wrong"), L"abc", callback);
    e = collect();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].rfind("error(" + num(id) + ",InternetConnect failed,", 0), 0u) << e[0];

    // A folder that does not exist.
    id = transfer->uploadData(peers().ftp_("no/such/dir/x", "user:secret"), L"abc", callback);
    e = collect();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].rfind("error(" + num(id) + ",FtpOpenFile failed,", 0), 0u) << e[0];
}

TEST_F(TransferTest, AFileStillOpenInItsDownloadCannotBeUploaded) {
    const std::string key = TransferPeers::newKey();
    const std::string name = "open-" + key + ".bin";
    ASSERT_TRUE(test::writeFile(ftpPath(name), test::asciiBytes(7)));
    const int down = transfer->download(peers().http_("stall/" + key + "/20000/100"), callback, nullptr, 0);
    auto first = nextCall(seconds(30));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->method, "downloadStarted");
    ASSERT_EQ(TransferTestAccess::tempFiles(*transfer).count(100), 1u);
    const int up = transfer->uploadFileId(peers().ftp_(name, "user:secret"), 100, callback);
    auto refused = nextCall(seconds(30));
    ASSERT_TRUE(refused);
    EXPECT_EQ(show(*refused).rfind("error(" + num(up) + ",Could not open the file,", 0), 0u) << show(*refused);
    // The server's file was not touched.
    EXPECT_EQ(test::readFile(ftpPath(name)), test::asciiBytes(7));
    peers().release(key);
    EXPECT_EQ(withoutProgress(collect()), Strings{complete(down, 100)});
}

// --- Aborts ------------------------------------------------------------------------

TEST_F(TransferTest, AnAbortBeforeTheLoopStillReadsOneChunk) {
    const std::string key = TransferPeers::newKey();
    const std::wstring url = peers().http_("stall/" + key + "/100000/0");
    const int id = transfer->download(url, callback, data, 0);
    transfer->abortAllTransfers();
    transfer->abortAllTransfers();
    ASSERT_TRUE(waitFor([&] { return peers().waiting(key); }));
    peers().release(key);
    EXPECT_EQ(collect(true), (Strings{started(url, id, 100000), ev("downloadProgress", {num(id), "8192"}),
                                      ev("downloadAbort", {num(id)})}));
    host->pump();
    EXPECT_EQ(data->count(), 0u);

    // A transfer started afterwards runs as usual.
    const Result r = download(peers().http_("ascii/3"), 0, true);
    EXPECT_EQ(r.events.back(), complete(r.id, -1));
}

// Aborts a transfer once its thread has been kept waiting by its server for
// a while; gives its events from then on up to its end. The server is
// released once the abort is in, and the thread has ended before they are
// given, so that any late event of it shows.
Strings abortWhenSilent(CorvaneIOFileTransfer& transfer, InProcessHost& host,
                        test::RecordingCallback& callback, int id, const std::string& key) {
    EXPECT_TRUE(waitFor([&] { return TransferTestAccess::blockedFor(transfer, id) >= milliseconds(300); }));
    host.pump();
    const size_t before = callback.count();
    transfer.abortAllTransfers();
    // Well before the server's own time-outs.
    const bool aborted = host.pumpUntil([&] { return callback.count() > before; }, seconds(20));
    peers().release(key);
    EXPECT_TRUE(aborted);
    EXPECT_TRUE(host.pumpUntil([&] { return TransferTestAccess::allEnded(transfer); }, seconds(60)));
    host.pump();
    Strings out;
    const auto calls = callback.calls();
    for (size_t i = before; i < calls.size(); ++i)
        out.push_back(show(calls[i]));
    return out;
}

TEST_F(TransferTest, AnAbortEndsADownloadWhoseServerWentSilentAfterItsHeaders) {
    const std::string key = TransferPeers::newKey();
    const int id = transfer->download(peers().http_("stall/" + key + "/100000/0"), callback, data, 0);
    auto first = nextCall(seconds(30));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->method, "downloadStarted");
    EXPECT_EQ(abortWhenSilent(*transfer, *host, *callback, id, key), Strings{ev("downloadAbort", {num(id)})});
    EXPECT_EQ(data->count(), 0u);
}

TEST_F(TransferTest, AnAbortEndsAnUploadWhoseServerStoppedReading) {
    const std::string key = TransferPeers::newKey();
    // More than the system's buffers on both sides take.
    const Bytes content = test::asciiBytes(24u << 20);
    const int id = transfer->uploadData(peers().ftp_("unread-" + key, "stallread:" + key),
                                        std::wstring(content.begin(), content.end()), callback);
    ASSERT_TRUE(waitFor([&] { return peers().waiting(key); }));
    const Strings after = abortWhenSilent(*transfer, *host, *callback, id, key);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back(), ev("uploadAbort", {num(id)}));
    // Only the progress of writes that were under way.
    EXPECT_EQ(withoutProgress(after), Strings{ev("uploadAbort", {num(id)})});
}

// The read seam sets the abort once the last chunk has come in.
CorvaneIOFileTransfer* abortTarget = nullptr;
DWORD abortAfter = 0;
DWORD readSoFar = 0;
BOOL WINAPI readThenAbort(HINTERNET h, LPVOID buffer, DWORD size, LPDWORD read) {
    const BOOL ok = realTransferSystem().internetReadFile(h, buffer, size, read);
    readSoFar += *read;
    if (readSoFar >= abortAfter)
        abortTarget->abortAllTransfers();
    return ok;
}

TEST_F(TransferTest, AnAbortAfterTheLastChunkWinsOverCompletion) {
    Seam seam;
    seam->internetReadFile = &readThenAbort;
    abortTarget = transfer.get();
    for (bool withData : {true, false}) {
        abortAfter = 10000;
        readSoFar = 0;
        const std::wstring url = peers().http_("ascii/10000");
        const Result r = download(url, 0, withData);
        EXPECT_EQ(r.events, (Strings{started(url, r.id, 10000), ev("downloadProgress", {num(r.id), "8192"}),
                                     ev("downloadProgress", {num(r.id), "10000"}), ev("downloadAbort", {num(r.id)})}));
        EXPECT_FALSE(r.content);
    }
}

TEST_F(TransferTest, AnUploadAbortedBeforeItsFirstChunkLeavesTheRemoteFile) {
    const std::string key = TransferPeers::newKey();
    const std::string name = "keep-" + key + ".txt";
    ASSERT_TRUE(test::writeFile(ftpPath(name), test::asciiBytes(50)));
    const int id = transfer->uploadData(peers().ftp_(name, "stall:" + key), L"new content", callback);
    ASSERT_TRUE(waitFor([&] { return peers().waiting(key); }));
    transfer->abortAllTransfers();
    peers().release(key);
    EXPECT_EQ(collect(), Strings{ev("uploadAbort", {num(id)})});
    EXPECT_EQ(test::readFile(ftpPath(name)), test::asciiBytes(50));
}

// --- Failures only the table brings about ------------------------------------------

HANDLE WINAPI openFailsForWriting(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD how,
                                  DWORD attributes, HANDLE templ) {
    if (access == GENERIC_WRITE) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return realTransferSystem().createFile(name, access, share, sa, how, attributes, templ);
}
HANDLE WINAPI reopenFails(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD how,
                          DWORD attributes, HANDLE templ) {
    if (access == GENERIC_READ && attributes == FILE_ATTRIBUTE_TEMPORARY) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    return realTransferSystem().createFile(name, access, share, sa, how, attributes, templ);
}
// The second read of a download fails, as one whose connection is reset.
std::atomic<int> reads{0};
BOOL WINAPI secondReadFails(HINTERNET h, LPVOID buffer, DWORD size, LPDWORD read) {
    if (++reads == 2) {
        *read = 0;
        SetLastError(ERROR_INTERNET_CONNECTION_RESET);
        return FALSE;
    }
    return realTransferSystem().internetReadFile(h, buffer, size, read);
}
BOOL WINAPI writeFails(HANDLE, LPCVOID, DWORD, LPDWORD written, LPOVERLAPPED) {
    *written = 0;
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
}
BOOL WINAPI writeShort(HANDLE h, LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED o) {
    const BOOL ok = realTransferSystem().writeFile(h, buffer, size / 2, written, o);
    SetLastError(ERROR_HANDLE_DISK_FULL);
    return ok;
}
DWORD WINAPI sizeFails(HANDLE, LPDWORD) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_FILE_SIZE;
}
DWORD WINAPI sizeOf4GiB(HANDLE h, LPDWORD high) {
    const DWORD low = realTransferSystem().getFileSize(h, high);
    if (high)
        *high = 1;
    return low;
}
BOOL WINAPI readBackShort(HANDLE h, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED o) {
    const BOOL ok = realTransferSystem().readFile(h, buffer, size > 1 ? size - 1 : size, read, o);
    SetLastError(ERROR_HANDLE_EOF);
    return ok;
}
BOOL WINAPI remoteCloseFails(HINTERNET h) {
    DWORD type = 0, length = sizeof(type);
    const bool file = InternetQueryOptionW(h, INTERNET_OPTION_HANDLE_TYPE, &type, &length) &&
                      type == INTERNET_HANDLE_TYPE_FTP_FILE;
    const BOOL ok = realTransferSystem().internetCloseHandle(h);
    if (!file)
        return ok;
    SetLastError(ERROR_INTERNET_EXTENDED_ERROR);
    return FALSE;
}

struct SeamCase {
    const char* name;
    std::function<void(TransferSystem&)> install;
    bool withData;
    // The events after "downloadStarted" and its progress.
    std::function<Strings(int id)> ending;
};

class SeamFailures : public TransferTest, public ::testing::WithParamInterface<SeamCase> {};

TEST_P(SeamFailures, EndTheDownloadInAnError) {
    Seam seam;
    GetParam().install(*seam);
    // Of unknown size, so that it goes through a file even with a data
    // callback.
    const Result r = download(peers().http_("nolength/10000"), 0, GetParam().withData);
    Strings rest = withoutProgress(r.events);
    if (!rest.empty() && rest[0].rfind("downloadStarted", 0) == 0)
        rest.erase(rest.begin());
    EXPECT_EQ(rest, GetParam().ending(r.id)) << ::testing::PrintToString(r.events);
    EXPECT_FALSE(r.content);
    // The file stays listed, to be deleted with the component.
    const auto files = TransferTestAccess::tempFiles(*transfer);
    ASSERT_EQ(files.size(), 1u);
    const std::string path = narrow(files.begin()->second);
    EXPECT_TRUE(test::fileExists(path));
    transfer.reset();
    EXPECT_TRUE(waitFor([&] { return !test::fileExists(path); }));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SeamFailures,
    ::testing::Values(
        SeamCase{"WriteOpen", [](TransferSystem& s) { s.createFile = &openFailsForWriting; }, false,
                 [](int id) { return Strings{ev("error", {num(id), "Could not open the tempfile", "5"})}; }},
        // Of unknown size too: the bytes before the failure are not the file.
        SeamCase{"FailedRead",
                 [](TransferSystem& s) {
                     reads = 0;
                     s.internetReadFile = &secondReadFails;
                 },
                 true,
                 [](int id) {
                     return Strings{ev("error", {num(id), "Could not download the complete file", "12031"})};
                 }},
        SeamCase{"FailedWrite", [](TransferSystem& s) { s.writeFile = &writeFails; }, false,
                 [](int id) { return Strings{ev("error", {num(id), "Could not write the tempfile", "112"})}; }},
        SeamCase{"ShortWrite", [](TransferSystem& s) { s.writeFile = &writeShort; }, false,
                 [](int id) { return Strings{ev("error", {num(id), "Could not write the tempfile", "39"})}; }},
        SeamCase{"Reopen", [](TransferSystem& s) { s.createFile = &reopenFails; }, true,
                 [](int id) {
                     return Strings{complete(id, 100), ev("error", {num(id), "Could not reopen the tempfile", "32"})};
                 }},
        SeamCase{"SizeQuery", [](TransferSystem& s) { s.getFileSize = &sizeFails; }, true,
                 [](int id) {
                     return Strings{complete(id, 100), ev("error", {num(id), "Could not read the tempfile size", "6"})};
                 }},
        SeamCase{"SizeWithHighWord", [](TransferSystem& s) { s.getFileSize = &sizeOf4GiB; }, true,
                 [](int id) {
                     return Strings{complete(id, 100), ev("error", {num(id), "Could not read the tempfile size", "0"})};
                 }},
        SeamCase{"ShortReadBack", [](TransferSystem& s) { s.readFile = &readBackShort; }, true,
                 [](int id) {
                     return Strings{complete(id, 100), ev("error", {num(id), "Could not read the tempfile", "38"})};
                 }}),
    [](const ::testing::TestParamInfo<SeamCase>& info) { return std::string(info.param.name); });

// Full chunks, without reading or writing anything.
BOOL WINAPI readFullChunk(HINTERNET, LPVOID, DWORD size, LPDWORD read) {
    *read = size;
    return TRUE;
}
BOOL WINAPI writeNothing(HANDLE, LPCVOID, DWORD size, LPDWORD written, LPOVERLAPPED) {
    *written = size;
    return TRUE;
}

TEST_F(TransferTest, ACountOfUnknownSizeStopsBefore4GiB) {
    Seam seam;
    seam->internetReadFile = &readFullChunk;
    seam->writeFile = &writeNothing;
    // Half a million progress events are counted, not kept.
    auto page = host->makeObject();
    size_t progressEvents = 0;
    std::string lastCount;
    Strings others;
    page->setMethod("downloadProgress", [&](const FB::VariantList& args) {
        ++progressEvents;
        lastCount = test::Call{"", args, {}}.texts().at(1);
        // A count that goes past the cap would go on for ever: stopped here,
        // it ends the test with its abort instead of the test's time-out.
        if (progressEvents == 524288u)
            transfer->abortAllTransfers();
        return FB::variant();
    });
    for (const char* method : {"downloadStarted", "downloadComplete", "downloadAbort", "error"})
        page->setMethod(method, [&others, method](const FB::VariantList& args) {
            others.push_back(show(test::Call{method, args, {}}));
            return FB::variant();
        });
    const std::wstring url = peers().http_("nolength/10");
    const int id = transfer->download(url, page, nullptr, 0);
    ASSERT_TRUE(host->pumpUntil([&] { return others.size() >= 2; }, seconds(120)));
    EXPECT_EQ(others, (Strings{started(url, id, 4294967295u), ev("error", {num(id), "File too large"})}));
    // The last count that fits below 4294967295 in whole chunks.
    EXPECT_EQ(progressEvents, 524287u);
    EXPECT_EQ(lastCount, "4294959104");
}

TEST_F(TransferTest, AnUploadWhoseStoredFileTheServerRefusesFails) {
    Seam seam;
    seam->internetCloseHandle = &remoteCloseFails;
    const std::wstring url = peers().ftp_("refused-" + TransferPeers::newKey(), "user:secret");
    const int id = transfer->uploadData(url, L"abc", callback);
    EXPECT_EQ(collect(), (Strings{ev("uploadStarted", {narrow(url), num(id), "3"}), ev("uploadProgress", {num(id), "3"}),
                                  ev("error", {num(id), "Failed to upload all the data.", "12003"})}));
}

TEST_F(TransferTest, AnUploadWhoseStoredFileTheServerAnswersWith451Fails) {
    const std::wstring url = peers().ftp_("refused-" + TransferPeers::newKey(), "refuse:any");
    const int id = transfer->uploadData(url, L"abc", callback);
    EXPECT_EQ(collect(), (Strings{ev("uploadStarted", {narrow(url), num(id), "3"}), ev("uploadProgress", {num(id), "3"}),
                                  ev("error", {num(id), "Failed to upload all the data.", "12003"})}));
}

TEST_F(TransferTest, UploadOfAFileOf4GiBIsRefused) {
    const Result r = download(peers().http_("ascii/10"), 0, false);
    ASSERT_EQ(r.events.back(), complete(r.id, 100));
    Seam seam;
    seam->getFileSize = &sizeOf4GiB;
    const std::string name = "big-" + TransferPeers::newKey();
    const int id = transfer->uploadFileId(peers().ftp_(name, "user:secret"), 100, callback);
    EXPECT_EQ(collect(), Strings{ev("error", {num(id), "File too large"})});
    EXPECT_FALSE(test::fileExists(ftpPath(name)));
}

// --- Memory --------------------------------------------------------------------------

// Holds the process's free address space in blocks of 2 MiB with holes of
// 2 MiB between them, while it lives: small allocations, thread stacks and
// WinINet go on, but no block of 4 MiB can be had.
class FragmentedAddressSpace {
public:
    FragmentedAddressSpace() {
        const SIZE_T block = 2u << 20;
        std::vector<void*> all;
        while (void* p = VirtualAlloc(nullptr, block, MEM_RESERVE, PAGE_NOACCESS))
            all.push_back(p);
        for (size_t i = 0; i < all.size(); ++i) {
            if (i % 2)
                VirtualFree(all[i], 0, MEM_RELEASE);
            else
                mHeld.push_back(all[i]);
        }
        refill();
    }
    // Cuts each free region of 4 MiB or more that has opened meanwhile (a
    // thread of an earlier test that ends gives its stack back, next to a
    // hole) with a held block of 2 MiB.
    void refill() {
        while (void* p = VirtualAlloc(nullptr, 4u << 20, MEM_RESERVE, PAGE_NOACCESS)) {
            VirtualFree(p, 0, MEM_RELEASE);
            if (void* q = VirtualAlloc(p, 2u << 20, MEM_RESERVE, PAGE_NOACCESS))
                mHeld.push_back(q);
        }
    }
    ~FragmentedAddressSpace() {
        for (void* p : mHeld)
            VirtualFree(p, 0, MEM_RELEASE);
    }
    bool fourMiBAvailable() const {
        void* p = VirtualAlloc(nullptr, 4u << 20, MEM_RESERVE, PAGE_NOACCESS);
        if (p)
            VirtualFree(p, 0, MEM_RELEASE);
        return p != nullptr;
    }

private:
    std::vector<void*> mHeld;
};

TEST_F(TransferTest, AnAllocationThatFailsEndsOnlyThatTransfer) {
    int inMemory, throughFile;
    Strings memoryEvents, fileEvents;
    {
        FragmentedAddressSpace fragmented;
        ASSERT_FALSE(fragmented.fourMiBAvailable());
        inMemory = transfer->download(peers().http_("ascii/4194304"), callback, data, 0);
        memoryEvents = collect(true);
        fragmented.refill();
        throughFile = transfer->download(peers().http_("nolength/4194305"), callback, data, 1);
        fileEvents = withoutProgress(collect(true));
    }
    EXPECT_EQ(memoryEvents, Strings{ev("error", {num(inMemory), "Not enough memory"})});
    ASSERT_EQ(fileEvents.size(), 3u);
    EXPECT_EQ(fileEvents[1], complete(throughFile, 100));
    EXPECT_EQ(fileEvents[2], ev("error", {num(throughFile), "Not enough memory"}));
    EXPECT_EQ(data->count(), 0u);

    // The file stays, whole, for an upload; and the next download works.
    const std::string name = "after-" + TransferPeers::newKey();
    const int up = transfer->uploadFileId(peers().ftp_(name, "user:secret"), 100, callback);
    EXPECT_EQ(withoutProgress(collect()).back(), ev("uploadComplete", {num(up)}));
    EXPECT_EQ(test::readFile(ftpPath(name)), test::asciiBytes(4194305));
    const Result r = download(peers().http_("ascii/4194304"), 0, true);
    EXPECT_EQ(r.events.back(), complete(r.id, -1));
    EXPECT_EQ(r.content ? r.content->size() : 0u, 4194304u);
}

// --- Destruction -------------------------------------------------------------------

TEST_F(TransferTest, DestructionDoesNotWaitForAServerThatStallsInABody) {
    const auto before = tempFilesOnDisk();
    const std::string key = TransferPeers::newKey();
    transfer->download(peers().http_("stall/" + key + "/200000/50000"), callback, nullptr, 0);
    // Six chunks are in; the seventh read waits for the server.
    ASSERT_TRUE(host->pumpUntil(
        [&] {
            for (const auto& c : callback->calls())
                if (show(c).find("downloadProgress(1000,49152)") == 0)
                    return true;
            return false;
        },
        seconds(30)));
    ASSERT_EQ(newTempFiles(before).size(), 1u);

    const auto start = std::chrono::steady_clock::now();
    transfer.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));

    // Once the server lets go, the last thread deletes the file.
    peers().release(key);
    EXPECT_TRUE(waitFor([&] { return newTempFiles(before).empty(); }));
}

TEST_F(TransferTest, TheFileOfADownloadStillWaitingAtTeardownGoesWithItsProcess) {
    const std::string key = TransferPeers::newKey();
    const std::string result = peers().control + "\\" + key + ".path";
    const std::string program = test::onZ(CORVANE_BLOCKED_AT_EXIT);
    std::wstring command = L"\"" + std::wstring(program.begin(), program.end()) + L"\" \"" +
                           peers().http_("stall/" + key + "/100000/0") + L"\" \"" +
                           std::wstring(result.begin(), result.end()) + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    ASSERT_TRUE(CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        << GetLastError();
    CloseHandle(process.hThread);
    const DWORD waited = WaitForSingleObject(process.hProcess, 60000);
    DWORD exitCode = 1;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hProcess);
    ASSERT_EQ(waited, WAIT_OBJECT_0);
    EXPECT_EQ(exitCode, 0u);

    const std::string path = text(test::readFile(result));
    ASSERT_FALSE(path.empty());
    // The server has not let the download go on: its thread was still
    // waiting when the process ended.
    EXPECT_TRUE(peers().waiting(key));
    EXPECT_TRUE(waitFor([&] { return !test::fileExists(path); })) << path;
    peers().release(key);
}

// Every WinINet handle that is closed, with the number of times.
std::mutex closesLock;
std::map<HINTERNET, int> closes;
BOOL WINAPI countingClose(HINTERNET h) {
    {
        std::lock_guard<std::mutex> guard(closesLock);
        ++closes[h];
    }
    return realTransferSystem().internetCloseHandle(h);
}

TEST_F(TransferTest, DestructionClosesTheHandlesOfARunningTransferOnceEach) {
    Seam seam;
    seam->internetCloseHandle = &countingClose;
    closes.clear();
    const auto before = tempFilesOnDisk();
    const std::string key = TransferPeers::newKey();
    transfer->download(peers().http_("stall/" + key + "/100000/0"), callback, nullptr, 0);
    ASSERT_TRUE(nextCall(seconds(30)));  // "downloadStarted": the request is open
    ASSERT_TRUE(waitFor([&] { return peers().waiting(key); }));

    transfer.reset();
    // The request, the connection and the session, while the read waits.
    EXPECT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> guard(closesLock);
        return closes.size() == 3u;
    }));
    peers().release(key);
    auto abort = [&] {
        for (const auto& c : callback->calls())
            if (c.method == "downloadAbort")
                return true;
        return false;
    };
    EXPECT_TRUE(host->pumpUntil(abort));
    // The thread, once its read returned, closed none of them again; its
    // file goes when it has ended.
    EXPECT_TRUE(waitFor([&] { return newTempFiles(before).empty(); }));
    std::lock_guard<std::mutex> guard(closesLock);
    for (const auto& c : closes)
        EXPECT_EQ(c.second, 1) << c.first;
}

// The read seam keeps the download outside WinINet after its first chunk,
// until the test lets it go on: the component's destruction then finds the
// remote file idle, and its close is the last one.
HANDLE readPaused = nullptr;
HANDLE readGoOn = nullptr;
BOOL WINAPI readThenPause(HINTERNET h, LPVOID buffer, DWORD size, LPDWORD read) {
    const BOOL ok = realTransferSystem().internetReadFile(h, buffer, size, read);
    SetEvent(readPaused);
    WaitForSingleObject(readGoOn, 60000);
    return ok;
}

TEST_F(TransferTest, DestructionDoesNotWaitForAnFtpServerToAnswerForAClosedFile) {
    const auto before = tempFilesOnDisk();
    const std::string name = "idle-" + TransferPeers::newKey() + ".bin";
    ASSERT_TRUE(test::writeFile(ftpPath(name), test::asciiBytes(20000)));
    readPaused = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    readGoOn = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Seam seam;
    seam->ftpGetFileSize = &sizeOfTheFile;
    seam->internetReadFile = &readThenPause;
    realSize = 20000;
    realSizeHigh = 0;
    // The server answers for the end of the file only once it is released.
    const std::string key = TransferPeers::newKey();
    transfer->download(peers().ftp_(name, "stallend:" + key), callback, nullptr, 0);
    ASSERT_EQ(WaitForSingleObject(readPaused, 30000), WAIT_OBJECT_0);

    // Should the destruction wait for the server after all, the server is
    // let go after a while, so that the test ends.
    HANDLE destroyed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread fallback([&] {
        WaitForSingleObject(destroyed, 10000);
        peers().release(key);
    });
    const auto start = std::chrono::steady_clock::now();
    transfer.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    SetEvent(destroyed);
    fallback.join();
    EXPECT_LT(took, seconds(5));

    SetEvent(readGoOn);
    // The thread ends and its file goes before the table is put back.
    EXPECT_TRUE(waitFor([&] { return newTempFiles(before).empty(); }));
    CloseHandle(destroyed);
    CloseHandle(readGoOn);
    CloseHandle(readPaused);
}

TEST_F(TransferTest, DestructionDeletesAtOnceTheFilesNoTransferHasOpen) {
    const auto before = tempFilesOnDisk();
    const Result done = download(peers().http_("ascii/10"), 0, false);
    ASSERT_EQ(done.events.back(), complete(done.id, 100));
    const std::string finished = narrow(TransferTestAccess::tempFiles(*transfer).at(100));
    const std::string key = TransferPeers::newKey();
    transfer->download(peers().http_("stall/" + key + "/100000/0"), callback, nullptr, 0);
    auto first = nextCall(seconds(30));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->method, "downloadStarted"); // its file is open
    ASSERT_TRUE(waitFor([&] { return peers().waiting(key); }));

    transfer.reset();
    // The file of the ended download is gone although another transfer
    // still waits for its server; the file that one has open goes when it
    // ends.
    EXPECT_FALSE(test::fileExists(finished));
    EXPECT_EQ(newTempFiles(before).size(), 1u);
    peers().release(key);
    EXPECT_TRUE(waitFor([&] { return newTempFiles(before).empty(); }));
}

TEST_F(TransferTest, DestructionDoesNotWaitForAnFtpLogIn) {
    const auto before = tempFilesOnDisk();
    const Result done = download(peers().http_("ascii/10"), 0, false);
    ASSERT_EQ(done.events.back(), complete(done.id, 100));
    const std::string key = TransferPeers::newKey();
    transfer->download(peers().ftp_("x.bin", "stall:" + key), callback, nullptr, 0);
    transfer->uploadData(peers().ftp_("y.bin", "stall:" + key), L"abc", callback);
    ASSERT_TRUE(waitFor([&] { return peers().waiting(key); }));

    const auto start = std::chrono::steady_clock::now();
    transfer.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
    // Closing the session cut both log-ins short: each transfer has ended
    // before the server would have let it in.
    std::set<std::string> outcomes;
    for (int i = 0; i < 2; ++i) {
        const std::string last = collect(false, seconds(20)).back();
        outcomes.insert(last.substr(0, last.rfind(',')));
    }
    EXPECT_EQ(outcomes,
              (std::set<std::string>{"error(1001,InternetConnect failed", "error(1002,InternetConnect failed"}));

    peers().release(key);
    EXPECT_TRUE(waitFor([&] { return newTempFiles(before).empty(); }));
    EXPECT_FALSE(test::fileExists(ftpPath("y.bin")));
}

} // namespace
