#include "transfer/CorvaneIOFileTransfer.h"

#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>

#include <utf8.h>

#include "framework/DetachedThread.h"
#include "transfer/TransferState.h"
#include "transfer/TransferSystem.h"
#include "util/CorvaneIOUtilities.h"

// --- The system calls ------------------------------------------------------

const TransferSystem& realTransferSystem() {
    static const TransferSystem real = {&::CreateFileW,      &::WriteFile,      &::ReadFile,
                                        &::GetFileSize,      &::InternetReadFile, &::FtpGetFileSize,
                                        &::InternetCloseHandle, &::InternetConnectW};
    return real;
}

TransferSystem& transferSystem() {
    static TransferSystem inUse = realTransferSystem();
    return inUse;
}

namespace {

constexpr uint32_t kUnknownSize = 0xFFFFFFFFu;
// Memory mode holds at most this much: 4 MiB.
constexpr uint32_t kMemoryLimit = 0x400000u;
constexpr DWORD kChunk = 8192;
constexpr DWORD kRequestFlags =
    INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_NO_UI;
constexpr DWORD kSendTimeoutMs = 90000;
// A transfer opens its temporary file with delete sharing only: no other
// open can read or write the file meanwhile, but teardown can delete it
// while a transfer that the platform keeps waiting still holds it; it then
// goes with its last handle, at the latest when the process ends.
constexpr DWORD kTempFileSharing = FILE_SHARE_DELETE;
// Redirects that an https download follows before it gives up.
constexpr int kMaxRedirects = 10;
constexpr std::chrono::milliseconds kBarrierLimit(100);
// An aborted transfer whose thread has waited this long in one platform
// call is cut short; the watch over aborted transfers looks this often.
constexpr std::chrono::milliseconds kSilentAfter(750);
constexpr std::chrono::milliseconds kWatchStep(50);

const char* const kOutOfMemory = "Not enough memory";
const char* const kTooLarge = "File too large";

// The statuses whose Location the system follows.
bool isRedirect(DWORD status) {
    return status == HTTP_STATUS_MOVED || status == HTTP_STATUS_REDIRECT || status == HTTP_STATUS_REDIRECT_METHOD ||
           status == HTTP_STATUS_REDIRECT_KEEP_VERB || status == 308;
}

// Sends one event; an event that cannot be delivered (the page's host is
// gone) is dropped, and the transfer carries on.
void notify(const FB::JSObjectPtr& target, std::string method, FB::VariantList args) {
    try {
        FB::invokeAsync(target, std::move(method), std::move(args));
    } catch (...) {
    }
}

// Calls the data callback as a function with (id, content). The content,
// megabytes perhaps, is moved into the argument list and on into the queued
// call: it is never copied.
void handOver(const FB::JSObjectPtr& dataCallback, int id, FB::variant content) {
    notify(dataCallback, "", FB::makeVariantList(id, std::move(content)));
}

unsigned int code(DWORD error) { return static_cast<unsigned int>(error); }

// A file handle of a transfer thread: closed when the thread says so, which
// it does before it reports an outcome (so that the page may open the file
// again at once), and at the latest when the thread ends.
class LocalFile {
public:
    LocalFile() = default;
    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;
    ~LocalFile() { close(); }

    void reset(HANDLE h) {
        close();
        mHandle = h;
    }
    HANDLE get() const { return mHandle; }
    bool isOpen() const { return mHandle != INVALID_HANDLE_VALUE; }
    void close() {
        if (isOpen())
            CloseHandle(mHandle);
        mHandle = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE mHandle = INVALID_HANDLE_VALUE;
};

// The events that end a transfer.
bool isOutcome(const char* method) {
    for (const char* outcome : {"error", "downloadComplete", "downloadAbort", "uploadComplete", "uploadAbort"})
        if (std::strcmp(method, outcome) == 0)
            return true;
    return false;
}

// What a transfer thread tells the page. Each early end (a failure, or a
// stop asked for by the page or the component) first closes the transfer's
// WinINet handles and its local file, so that the page never hears of the
// end while either is still open. Entry is the component's transfer record.
template <typename Entry>
struct Report {
    Entry& transfer;
    LocalFile& file;
    int id;

    // Nothing goes out once an abort was reported in the thread's place.
    void event(const char* method, FB::VariantList args) const {
        std::lock_guard<std::mutex> guard(transfer.eventLock);
        if (transfer.cut)
            return;
        if (isOutcome(method))
            transfer.settled = true;
        notify(transfer.info.callback, method, std::move(args));
    }
    // Each of these gives false, for the step that ends the transfer.
    bool fail(const char* text, DWORD error) const {
        closeAll();
        event("error", FB::VariantList{id, text, code(error)});
        return false;
    }
    bool failPlain(const char* text) const {
        closeAll();
        event("error", FB::VariantList{id, text});
        return false;
    }
    bool stopped() const {
        closeAll();
        event(transfer.abortEvent, FB::VariantList{id});
        return false;
    }

private:
    void closeAll() const {
        transfer.closeAll();
        file.close();
    }
};

// Reports the abort of a transfer whose thread the platform keeps waiting,
// in the thread's place, unless its outcome is out already; then closes its
// handles. The thread, once the platform lets it go, ends without a word.
template <typename Entry>
void cutShort(Entry& transfer) {
    {
        std::lock_guard<std::mutex> guard(transfer.eventLock);
        if (transfer.settled || transfer.cut)
            return;
        transfer.cut = true;
        notify(transfer.info.callback, transfer.abortEvent, FB::VariantList{transfer.info.id});
    }
    transfer.tearDown();
}

// Opens the FTP file at path for access (GENERIC_READ or GENERIC_WRITE) and
// keeps its handle in the transfer's slot; false once the end is reported.
template <typename Entry>
bool openFtpFile(const Report<Entry>& report, HINTERNET connection, const std::wstring& path, DWORD access,
                 HINTERNET& remote) {
    remote = report.transfer.blocking(
        [&] { return FtpOpenFileW(connection, path.c_str(), access, FTP_TRANSFER_TYPE_BINARY, 0); });
    if (!remote)
        return report.fail("FtpOpenFile failed", GetLastError());
    if (!report.transfer.keep(&Entry::remote, remote))
        return report.stopped();
    return true;
}

// Empties a record's data buffer and gives its memory back, on whatever
// path the thread ends.
struct ReleaseData {
    std::vector<unsigned char>& data;
    ~ReleaseData() { std::vector<unsigned char>().swap(data); }
};

// WinINet logs an FTP client in anonymously when it is given no user name
// and no password; an empty text would be sent as a user name.
const wchar_t* orNone(const std::wstring& text) { return text.empty() ? nullptr : text.c_str(); }

// The three-digit code of the last reply that an FTP server sent this
// thread, or 0 when there is none.
int lastReplyCode() {
    // Room for the longest reply line that the system keeps.
    char text[0x5B4] = {};
    DWORD error = 0;
    DWORD length = sizeof(text);
    if (!InternetGetLastResponseInfoA(&error, text, &length))
        return 0;
    text[sizeof(text) - 1] = '\0';
    int value = 0;
    for (int i = 0; i < 3; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return 0;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// The Content-Length header's text as a size: white space, an optional
// sign, digits, the rest ignored. Anything that does not read as a size of
// at most INT_MAX leaves the size unknown, except that a number of 4 GiB or
// more is reported as such (tooLarge), since it cannot be counted here.
uint32_t contentLength(const wchar_t* text, bool& tooLarge) {
    tooLarge = false;
    const wchar_t* p = text;
    while (*p == L' ' || (*p >= L'\t' && *p <= L'\r'))
        ++p;
    bool negative = false;
    if (*p == L'+' || *p == L'-')
        negative = *p++ == L'-';
    if (*p < L'0' || *p > L'9')
        return kUnknownSize;
    uint64_t value = 0;
    for (; *p >= L'0' && *p <= L'9'; ++p)
        value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(*p - L'0'), UINT64_C(1) << 40);
    if (negative)
        return value == 0 ? 0 : kUnknownSize;
    if (value >= (UINT64_C(1) << 32)) {
        tooLarge = true;
        return kUnknownSize;
    }
    if (value > static_cast<uint64_t>(INT_MAX))
        return kUnknownSize;
    return static_cast<uint32_t>(value);
}

} // namespace

// --- The component -----------------------------------------------------------

CorvaneIOFileTransfer::CorvaneIOFileTransfer() : mState(std::make_shared<State>()) {
    mState->mSession = InternetOpenW(L"CorvaneIO Plugin", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    // Without a session every transfer fails at its connect step.
    DWORD timeout = kSendTimeoutMs;
    InternetSetOptionW(mState->mSession, INTERNET_OPTION_DATA_SEND_TIMEOUT, &timeout, sizeof(timeout));
}

CorvaneIOFileTransfer::~CorvaneIOFileTransfer() {
    std::vector<std::shared_ptr<Transfer>> running = mState->abortAll();
    // The handles of running transfers are closed on a thread of their own:
    // the last close of an FTP file waits for the server's word on the
    // transfer, which must not hold the browser. Closing the session reaches
    // a thread that has no handle of its own yet, such as one inside an FTP
    // log-in.
    auto closeAll = [state = mState, running] {
        for (auto& transfer : running)
            transfer->tearDown();
        state->closeSession();
    };
    bool closing = false;
    if (!running.empty()) {
        try {
            FB::startDetachedThread(closeAll);
            closing = true;
        } catch (...) {
        }
    }
    if (!closing)
        closeAll();

    // Every file goes now, whatever transfers still wait for: one that a
    // transfer holds open goes with its last handle. One that cannot be
    // deleted yet (another program has it open) is tried again when the
    // last thread lets go.
    {
        std::lock_guard<std::mutex> guard(mState->mTempFilesLock);
        for (auto it = mState->mTempFiles.begin(); it != mState->mTempFiles.end();) {
            if (DeleteFileW(it->second.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND)
                it = mState->mTempFiles.erase(it);
            else
                ++it;
        }
    }
    mState.reset();
}

int CorvaneIOFileTransfer::newTransferId() {
    if (mNextTransferId == INT_MAX)
        return -1;
    return mNextTransferId++;
}

bool CorvaneIOFileTransfer::splitInto(const std::wstring& url, FileTransferInfo& record) {
    if (!parseUrl(url, record.service, record.host, record.port, record.urlPath, record.user, record.password,
                  record.scheme)) {
        notify(record.callback, "error", FB::VariantList{-1, "Failed to parse URL", url});
        return false;
    }
    record.url = url;
    return true;
}

int CorvaneIOFileTransfer::download(const std::wstring& url, const FB::JSObjectPtr& callback,
                                    const FB::JSObjectPtr& dataCallback, int mode) {
    FileTransferInfo record;
    record.callback = callback;
    if (!splitInto(url, record))
        return -1;
    record.id = newTransferId();
    record.dataCallback = dataCallback;
    record.mode = mode;
    return start(std::move(record), &CorvaneIOFileTransfer::downloadThread, "downloadAbort");
}

int CorvaneIOFileTransfer::uploadData(const std::wstring& url, const std::wstring& data,
                                      const FB::JSObjectPtr& callback) {
    return upload(url, -1, data, callback);
}

int CorvaneIOFileTransfer::uploadFileId(const std::wstring& url, int fileId, const FB::JSObjectPtr& callback) {
    bool known;
    {
        std::lock_guard<std::mutex> guard(mState->mTempFilesLock);
        known = mState->mTempFiles.count(fileId) != 0;
    }
    if (!known) {
        notify(callback, "error", FB::VariantList{-1, "Unknown file id", fileId});
        return -1;
    }
    return upload(url, fileId, std::wstring(), callback);
}

int CorvaneIOFileTransfer::upload(const std::wstring& url, int fileId, const std::wstring& data,
                                  const FB::JSObjectPtr& callback) {
    FileTransferInfo record;
    record.callback = callback;
    if (!splitInto(url, record))
        return -1;
    record.id = newTransferId();
    record.fileId = fileId;
    if (fileId == -1 && record.id != -1) {
        // A text with a lone surrogate throws here and fails the call; the
        // id is used up, nothing is recorded.
        wideToUtf8(data, record.data);
    }
    return start(std::move(record), &CorvaneIOFileTransfer::uploadThread, "uploadAbort");
}

int CorvaneIOFileTransfer::start(FileTransferInfo&& record, Body body, const char* abortEvent) {
    if (record.id == -1) {
        notify(record.callback, "error", FB::VariantList{-1, "No transfer id left"});
        return -1;
    }
    std::unique_lock<std::timed_mutex> barrier(mState->mThreadLock, std::defer_lock);
    if (!barrier.try_lock_for(kBarrierLimit)) {
        notify(record.callback, "error", FB::VariantList{-1, "Failed to aquire thread lock"});
        return -1;
    }

    // Entries of ended transfers go now, so that a page that transfers in a
    // loop runs in bounded memory. Their temporary files stay.
    for (auto it = mState->mTransfers.begin(); it != mState->mTransfers.end();) {
        if (it->second->ended)
            it = mState->mTransfers.erase(it);
        else
            ++it;
    }

    // The record moves into the table: an upload's data is not copied.
    const int id = record.id;
    auto transfer = std::make_shared<Transfer>();
    transfer->info = std::move(record);
    transfer->abortEvent = abortEvent;
    mState->mTransfers[id] = transfer;
    try {
        std::shared_ptr<State> state = mState;
        FB::startDetachedThread([state, transfer, id, body] {
            struct Ended {
                Transfer& t;
                ~Ended() { t.ended = true; }
            } ended{*transfer};
            body(state, id);
        });
    } catch (...) {
        mState->mTransfers.erase(id);
        throw;
    }
    return id;
}

void CorvaneIOFileTransfer::abortAllTransfers() {
    std::vector<std::shared_ptr<Transfer>> running = mState->abortAll();
    // Each transfer notices its flag at its next check; one that a silent
    // server keeps waiting is cut short by the watch. Without a thread for
    // the watch, the transfers still notice their flags.
    if (running.empty())
        return;
    try {
        FB::startDetachedThread([running]() mutable { watchAborted(std::move(running)); });
    } catch (...) {
    }
}

// Follows aborted transfers until each has reported its outcome or, kept
// waiting in a platform call for kSilentAfter since the abort, has been cut
// short.
void CorvaneIOFileTransfer::watchAborted(std::vector<std::shared_ptr<Transfer>> transfers) {
    using Clock = std::chrono::steady_clock;
    const long long silent = std::chrono::duration_cast<Clock::duration>(kSilentAfter).count();
    const long long abortedAt = Clock::now().time_since_epoch().count();
    while (!transfers.empty()) {
        std::this_thread::sleep_for(kWatchStep);
        const long long now = Clock::now().time_since_epoch().count();
        auto done = [&](const std::shared_ptr<Transfer>& t) {
            if (t->ended)
                return true;
            {
                std::lock_guard<std::mutex> guard(t->eventLock);
                if (t->settled || t->cut)
                    return true;
            }
            const long long since = t->blockedSince;
            if (since == 0 || now - std::max(since, abortedAt) < silent)
                return false;
            cutShort(*t);
            return true;
        };
        transfers.erase(std::remove_if(transfers.begin(), transfers.end(), done), transfers.end());
    }
}

bool CorvaneIOFileTransfer::makeTempFile(std::wstring& path) {
    wchar_t folder[MAX_PATH + 1] = {};
    const DWORD length = GetTempPathW(245, folder);
    if (length == 0 || length > 245)
        return false;
    wchar_t name[MAX_PATH] = {};
    if (GetTempFileNameW(folder, L"pmt", 0, name) == 0)
        return false;
    path = name;
    return true;
}

// --- The download thread -------------------------------------------------------

// One download, step by step. Each step that can end the download gives
// false once it has reported how.
struct CorvaneIOFileTransfer::DownloadSteps {
    DownloadSteps(const std::shared_ptr<State>& state, Transfer& transfer, int id)
        : state(*state), t(transfer), r(transfer.info), sys(transferSystem()), release{transfer.info.data},
          report{transfer, file, id}, id(id) {}

    bool connect();
    bool connectTo(const std::wstring& host, int port, const std::wstring& user, const std::wstring& password,
                   int service);
    bool open() { return r.service == INTERNET_SERVICE_HTTP ? openHttp() : openFtp(); }
    bool openHttp();
    bool sendRequest(const std::wstring& path, DWORD flags);
    DWORD status() const;
    bool redirectTarget(const std::wstring& url, std::wstring& target) const;
    bool openFtp();
    bool prepareTarget();
    bool makeFile();
    void readLoop();
    bool decideOutcome();
    void handOver();
    bool readBack(std::vector<unsigned char>& into);

    State& state;
    Transfer& t;
    FileTransferInfo& r;
    const TransferSystem& sys;
    // The memory-mode buffer goes on every path.
    ReleaseData release;
    LocalFile file; // the temporary file
    // Stops come before the file is made, so closing it on a stop is a no-op.
    const Report<Transfer> report;
    const int id;

    HINTERNET connection = nullptr;
    HINTERNET remote = nullptr;
    uint32_t fileSize = kUnknownSize;
    bool inMemory = false;
    std::wstring tempfileName;

    // The reading loop's outcome.
    uint32_t totalBytesRead = 0;
    BOOL ok = TRUE;
    DWORD readError = 0;
    bool writeFailed = false;
    DWORD writeError = 0;
    bool tooLong = false;
};

bool CorvaneIOFileTransfer::DownloadSteps::connect() {
    return connectTo(r.host, r.port, r.user, r.password, r.service);
}

bool CorvaneIOFileTransfer::DownloadSteps::connectTo(const std::wstring& host, int port, const std::wstring& user,
                                                     const std::wstring& password, int service) {
    connection = t.blocking([&] {
        return sys.internetConnect(state.mSession, host.c_str(), static_cast<INTERNET_PORT>(port), orNone(user),
                                   orNone(password), static_cast<DWORD>(service),
                                   service == INTERNET_SERVICE_FTP ? INTERNET_FLAG_PASSIVE : 0, 0);
    });
    if (!connection)
        return report.fail("InternetConnect failed", GetLastError());
    if (!t.keep(&Transfer::connection, connection))
        return report.stopped();
    return true;
}

bool CorvaneIOFileTransfer::DownloadSteps::sendRequest(const std::wstring& path, DWORD flags) {
    const wchar_t* acceptTypes[] = {L"*/*", nullptr};
    remote = HttpOpenRequestW(connection, nullptr, path.c_str(), nullptr, nullptr, acceptTypes, flags, 0);
    if (!remote)
        return report.fail("HttpOpenRequest failed", GetLastError());
    if (!t.keep(&Transfer::remote, remote))
        return report.stopped();
    if (!t.blocking([&] { return HttpSendRequestW(remote, nullptr, 0, nullptr, 0); }))
        return report.fail("HttpSendRequest failed", GetLastError());
    return true;
}

// The request's status code; 0 when the system cannot tell it.
DWORD CorvaneIOFileTransfer::DownloadSteps::status() const {
    DWORD status = 0;
    DWORD length = sizeof(status);
    if (!HttpQueryInfoW(remote, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &length, nullptr))
        return 0;
    return status;
}

// The address that a redirect of the request at url points to, made whole;
// false when the answer names none.
bool CorvaneIOFileTransfer::DownloadSteps::redirectTarget(const std::wstring& url, std::wstring& target) const {
    DWORD length = 0;
    HttpQueryInfoW(remote, HTTP_QUERY_LOCATION, nullptr, &length, nullptr);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || length == 0)
        return false;
    std::vector<wchar_t> location(length / sizeof(wchar_t) + 1);
    if (!HttpQueryInfoW(remote, HTTP_QUERY_LOCATION, location.data(), &length, nullptr))
        return false;
    DWORD size = 0;
    InternetCombineUrlW(url.c_str(), location.data(), nullptr, &size, ICU_NO_ENCODE);
    if (size == 0)
        return false;
    std::vector<wchar_t> whole(size + 1);
    size = static_cast<DWORD>(whole.size());
    if (!InternetCombineUrlW(url.c_str(), location.data(), whole.data(), &size, ICU_NO_ENCODE))
        return false;
    target.assign(whole.data(), size);
    return true;
}

// An http request goes where the system's redirects lead. One that starts
// as https follows its redirects here instead, and only to https: no byte
// of it, request or content, goes over another scheme.
bool CorvaneIOFileTransfer::DownloadSteps::openHttp() {
    const bool secure = r.scheme == INTERNET_SCHEME_HTTPS;
    const DWORD flags = kRequestFlags | (secure ? INTERNET_FLAG_SECURE | INTERNET_FLAG_NO_AUTO_REDIRECT : 0);
    if (!sendRequest(r.urlPath, flags))
        return false;
    DWORD code = status();
    std::wstring url = r.url;
    std::wstring next;
    for (int redirects = 0; secure && isRedirect(code) && redirectTarget(url, next); ++redirects) {
        int service, port, scheme;
        std::wstring host, path, user, password;
        if (!parseUrl(next, service, host, port, path, user, password, scheme))
            break;
        if (scheme == INTERNET_SCHEME_HTTP)
            return report.fail("HttpSendRequest failed", ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR);
        if (scheme != INTERNET_SCHEME_HTTPS)
            break; // not followed, as the system follows no other scheme
        if (redirects == kMaxRedirects)
            return report.fail("HttpSendRequest failed", ERROR_HTTP_REDIRECT_FAILED);
        t.closeAll();
        if (!connectTo(host, port, user, password, INTERNET_SERVICE_HTTP) || !sendRequest(path, flags))
            return false;
        code = status();
        url = std::move(next);
    }
    // A redirect that was not followed, or an error page, is not the file
    // that was asked for.
    if (code < 200 || code > 299)
        return report.fail("HTTP error status", code);

    // 64 bytes, offered as 32: 15 characters and the terminator.
    wchar_t conLenBuf[32] = {};
    DWORD conLenLength = 32;
    DWORD index = 0;
    if (HttpQueryInfoW(remote, HTTP_QUERY_CONTENT_LENGTH, conLenBuf, &conLenLength, &index)) {
        bool tooLarge;
        fileSize = contentLength(conLenBuf, tooLarge);
        if (tooLarge)
            return report.failPlain(kTooLarge);
    }
    return true;
}

bool CorvaneIOFileTransfer::DownloadSteps::openFtp() {
    if (!openFtpFile(report, connection, r.urlPath, GENERIC_READ, remote))
        return false;
    DWORD fileSizeHigh = 0;
    fileSize = t.blocking([&] { return sys.ftpGetFileSize(remote, &fileSizeHigh); });
    // A size of 4 GiB or more, whatever its low word.
    if (fileSizeHigh != 0)
        return report.failPlain(kTooLarge);
    return true;
}

bool CorvaneIOFileTransfer::DownloadSteps::prepareTarget() {
    inMemory = fileSize != kUnknownSize && fileSize <= kMemoryLimit && r.dataCallback;
    if (!inMemory)
        return makeFile();
    try {
        r.data.assign(fileSize, 0);
    } catch (const std::bad_alloc&) {
        return report.failPlain(kOutOfMemory);
    }
    return true;
}

bool CorvaneIOFileTransfer::DownloadSteps::makeFile() {
    if (!makeTempFile(tempfileName))
        return report.failPlain("Could not create tempfile");
    // Entered at once, so that the file is deleted with the component
    // whatever becomes of this download.
    int fileId;
    {
        std::lock_guard<std::mutex> guard(state.mTempFilesLock);
        fileId = state.newFileId();
        if (fileId != -1) {
            try {
                state.mTempFiles[fileId] = tempfileName;
            } catch (...) {
                fileId = -2;
            }
        }
    }
    if (fileId < 0) {
        DeleteFileW(tempfileName.c_str());
        return report.failPlain(fileId == -1 ? "No file id left" : kOutOfMemory);
    }
    r.fileId = fileId;
    file.reset(sys.createFile(tempfileName.c_str(), GENERIC_WRITE, kTempFileSharing, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_TEMPORARY, nullptr));
    if (!file.isOpen())
        return report.fail("Could not open the tempfile", GetLastError());
    return true;
}

void CorvaneIOFileTransfer::DownloadSteps::readLoop() {
    unsigned char tmpReadBuffer[kChunk];
    unsigned char none = 0; // what an empty buffer's reads point at
    DWORD bytesRead = 0;
    do {
        unsigned char* into;
        DWORD ask;
        if (inMemory) {
            ask = std::min<DWORD>(kChunk, fileSize - totalBytesRead);
            into = r.data.empty() ? &none : r.data.data() + totalBytesRead;
        } else {
            ask = kChunk;
            into = tmpReadBuffer;
        }
        bytesRead = 0;
        ok = t.blocking([&] { return sys.internetReadFile(remote, into, ask, &bytesRead); });
        if (!ok) {
            readError = GetLastError();
            bytesRead = 0;
        }
        bytesRead = std::min(bytesRead, ask);
        // The count stays below the 32 bits that the events carry, and the
        // value that means "unknown".
        if (static_cast<uint64_t>(totalBytesRead) + bytesRead >= kUnknownSize) {
            tooLong = true;
            break;
        }
        if (!inMemory && bytesRead != 0) {
            DWORD bytesWritten = 0;
            const BOOL written = sys.writeFile(file.get(), tmpReadBuffer, bytesRead, &bytesWritten, nullptr);
            if (!written || bytesWritten != bytesRead) {
                writeError = GetLastError();
                writeFailed = true;
            }
        }
        totalBytesRead += bytesRead;
        report.event("downloadProgress", FB::VariantList{id, static_cast<unsigned int>(totalBytesRead)});
    } while (!r.abort && ok && !writeFailed && bytesRead != 0 && totalBytesRead < fileSize);

    t.closeAll();
    file.close();
}

bool CorvaneIOFileTransfer::DownloadSteps::decideOutcome() {
    auto end = [&](const char* method, FB::VariantList args) {
        report.event(method, std::move(args));
        return false;
    };
    if (r.abort)
        return end("downloadAbort", FB::VariantList{id});
    if (tooLong)
        return end("error", FB::VariantList{id, kTooLarge});
    if (writeFailed)
        return end("error", FB::VariantList{id, "Could not write the tempfile", code(writeError)});
    if (!ok)
        return end("error", FB::VariantList{id, "Could not download the complete file", code(readError)});
    if (fileSize != kUnknownSize && totalBytesRead != fileSize)
        return end("error", FB::VariantList{id, "Could not download the complete file", 0u});
    report.event("downloadComplete", FB::VariantList{id, r.fileId});
    return true;
}

// The temporary file's content, read back for the hand-over.
bool CorvaneIOFileTransfer::DownloadSteps::readBack(std::vector<unsigned char>& into) {
    auto readFailed = [&](const char* text, DWORD error) {
        file.close();
        report.event("error", FB::VariantList{id, text, code(error)});
        return false;
    };
    file.reset(sys.createFile(tempfileName.c_str(), GENERIC_READ, kTempFileSharing, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_TEMPORARY, nullptr));
    if (!file.isOpen())
        return readFailed("Could not reopen the tempfile", GetLastError());
    DWORD sizeHigh = 0;
    SetLastError(NO_ERROR);
    const DWORD size = sys.getFileSize(file.get(), &sizeHigh);
    if ((size == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) || sizeHigh != 0 || size != totalBytesRead)
        return readFailed("Could not read the tempfile size", GetLastError());
    try {
        into.resize(size);
    } catch (const std::bad_alloc&) {
        file.close();
        report.event("error", FB::VariantList{id, kOutOfMemory});
        return false;
    }
    DWORD got = 0;
    if (size != 0 && (!sys.readFile(file.get(), into.data(), size, &got, nullptr) || got != size))
        return readFailed("Could not read the tempfile", GetLastError());
    file.close();
    return true;
}

void CorvaneIOFileTransfer::DownloadSteps::handOver() {
    std::vector<unsigned char> tmpVector;
    const std::vector<unsigned char>* content = &r.data;
    if (!inMemory) {
        if (!readBack(tmpVector))
            return;
        content = &tmpVector;
    }

    try {
        if (r.mode == 0) {
            // A byte-order mark is skipped, unless it is all there is.
            const unsigned char bom[] = {0xEF, 0xBB, 0xBF};
            const unsigned int offset =
                content->size() > 3 && std::equal(bom, bom + 3, content->begin()) ? 3u : 0u;
            std::wstring filedata;
            try {
                utf8ToWide(*content, filedata, offset);
            } catch (const utf8::exception&) {
                return report.event("error", FB::VariantList{id, "Failed to convert downloaded data to UTF-8"});
            }
            std::vector<unsigned char>().swap(tmpVector);
            std::vector<unsigned char>().swap(r.data);
            ::handOver(r.dataCallback, id, FB::variant(std::move(filedata)));
        } else if (r.mode == 1) {
            if (content->size() > static_cast<size_t>(INT_MAX))
                throw std::bad_alloc();
            std::string filedata = bytesToDecimalList(content->data(), static_cast<int>(content->size()));
            std::vector<unsigned char>().swap(tmpVector);
            std::vector<unsigned char>().swap(r.data);
            ::handOver(r.dataCallback, id, FB::variant(std::move(filedata)));
        }
    } catch (const std::bad_alloc&) {
        report.event("error", FB::VariantList{id, kOutOfMemory});
    } catch (const std::length_error&) {
        report.event("error", FB::VariantList{id, kOutOfMemory});
    }
}

void CorvaneIOFileTransfer::downloadThread(const std::shared_ptr<State>& state, int id) {
    const std::shared_ptr<Transfer> entry = state->passBarrier(id);
    if (!entry)
        return;
    entry->info.fileId = -1;
    DownloadSteps d(state, *entry, id);
    if (!d.connect() || !d.open() || !d.prepareTarget())
        return;
    d.report.event("downloadStarted", FB::VariantList{d.r.url, id, static_cast<unsigned int>(d.fileSize)});
    d.readLoop();
    if (d.decideOutcome() && d.r.dataCallback)
        d.handOver();
}

// --- The upload thread -------------------------------------------------------

// One upload, step by step, as the download above.
struct CorvaneIOFileTransfer::UploadSteps {
    UploadSteps(const std::shared_ptr<State>& state, Transfer& transfer, int id)
        : state(*state), t(transfer), r(transfer.info), sys(transferSystem()), release{transfer.info.data},
          report{transfer, source, id}, id(id) {}

    bool connect();
    bool openSource();
    bool openRemote();
    void writeLoop();
    void closeAndDecide();

    State& state;
    Transfer& t;
    FileTransferInfo& r;
    const TransferSystem& sys;
    ReleaseData release;
    LocalFile source; // file mode: the temporary file
    const Report<Transfer> report;
    const int id;

    HINTERNET connection = nullptr;
    HINTERNET remote = nullptr;
    uint32_t size = 0;

    // The writing loop's outcome.
    uint32_t sent = 0;
    DWORD lastError = 0;
};

bool CorvaneIOFileTransfer::UploadSteps::connect() {
    connection = t.blocking([&] {
        return sys.internetConnect(state.mSession, r.host.c_str(), static_cast<INTERNET_PORT>(r.port),
                                   orNone(r.user), orNone(r.password), static_cast<DWORD>(r.service),
                                   INTERNET_FLAG_PASSIVE, 0);
    });
    const DWORD connectError = GetLastError();
    DWORD timeout = kSendTimeoutMs;
    InternetSetOptionW(state.mSession, INTERNET_OPTION_DATA_SEND_TIMEOUT, &timeout, sizeof(timeout));
    InternetSetOptionW(state.mSession, INTERNET_OPTION_SEND_TIMEOUT, &timeout, sizeof(timeout));
    if (!connection)
        return report.fail("InternetConnect failed", connectError);
    if (!t.keep(&Transfer::connection, connection))
        return report.stopped();
    if (r.service == INTERNET_SERVICE_HTTP)
        return report.fail("Http upload not supported yet", GetLastError());
    return true;
}

// The source is opened before the remote file: opening that for writing
// empties the server's file, which must not happen for an upload that has
// nothing to send.
bool CorvaneIOFileTransfer::UploadSteps::openSource() {
    if (r.fileId == -1) {
        if (r.data.size() >= kUnknownSize)
            return report.failPlain(kTooLarge);
        size = static_cast<uint32_t>(r.data.size());
        return true;
    }
    std::wstring path;
    {
        std::lock_guard<std::mutex> guard(state.mTempFilesLock);
        auto it = state.mTempFiles.find(r.fileId);
        if (it != state.mTempFiles.end())
            path = it->second;
    }
    source.reset(
        sys.createFile(path.c_str(), GENERIC_READ, kTempFileSharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr));
    if (!source.isOpen())
        return report.fail("Could not open the file", GetLastError());
    DWORD sizeHigh = 0;
    SetLastError(NO_ERROR);
    size = sys.getFileSize(source.get(), &sizeHigh);
    if (size == INVALID_FILE_SIZE && GetLastError() != NO_ERROR)
        return report.fail("Invalid file size detected", GetLastError());
    // Sizes and counts are 32 bits, and 4294967295 would not fit them.
    if (sizeHigh != 0 || size == kUnknownSize)
        return report.failPlain(kTooLarge);
    return true;
}

bool CorvaneIOFileTransfer::UploadSteps::openRemote() {
    if (r.abort)
        return report.stopped();
    return openFtpFile(report, connection, r.urlPath, GENERIC_WRITE, remote);
}

void CorvaneIOFileTransfer::UploadSteps::writeLoop() {
    unsigned char chunk[kChunk];
    unsigned char none = 0;
    DWORD written = 0;
    BOOL ok = TRUE;
    do {
        const unsigned char* from;
        DWORD count;
        if (source.isOpen()) {
            count = 0;
            if (!sys.readFile(source.get(), chunk, kChunk, &count, nullptr))
                count = 0;
            count = std::min(count, kChunk);
            from = chunk;
        } else {
            count = std::min<DWORD>(kChunk, size - sent);
            from = r.data.empty() ? &none : r.data.data() + sent;
        }
        written = 0;
        ok = t.blocking([&] { return InternetWriteFile(remote, from, count, &written); });
        if (!ok)
            written = 0;
        lastError = GetLastError();
        written = std::min(written, count);
        sent += written;
        report.event("uploadProgress", FB::VariantList{id, static_cast<unsigned int>(sent)});
    } while (!r.abort && ok && written != 0 && sent < size);
}

void CorvaneIOFileTransfer::UploadSteps::closeAndDecide() {
    // Closing the remote file is where the server answers for the stored
    // file. The system's close does not always report a refusal, so the
    // server's reply itself is read: one of 400 or more means the upload did
    // not arrive. (The reply is this thread's; a handle that teardown took
    // was closed elsewhere, and the upload is then aborted anyway.)
    bool closed = true;
    DWORD closeError = 0;
    if (HINTERNET h = t.take(&Transfer::remote)) {
        closed = t.blocking([&] { return sys.internetCloseHandle(h); }) != FALSE;
        closeError = closed ? 0 : GetLastError();
        if (closed && lastReplyCode() >= 400) {
            closed = false;
            closeError = ERROR_INTERNET_EXTENDED_ERROR;
        }
    }
    t.blocking([&] { return t.close(&Transfer::connection); });
    source.close();

    if (r.abort)
        return report.event("uploadAbort", FB::VariantList{id});
    if (sent != size)
        return report.event("error", FB::VariantList{id, "Failed to upload all the data.", code(lastError)});
    if (!closed)
        return report.event("error", FB::VariantList{id, "Failed to upload all the data.", code(closeError)});
    report.event("uploadComplete", FB::VariantList{id});
}

void CorvaneIOFileTransfer::uploadThread(const std::shared_ptr<State>& state, int id) {
    const std::shared_ptr<Transfer> entry = state->passBarrier(id);
    if (!entry)
        return;
    UploadSteps u(state, *entry, id);
    if (!u.connect() || !u.openSource() || !u.openRemote())
        return;
    u.report.event("uploadStarted", FB::VariantList{u.r.url, id, static_cast<unsigned int>(u.size)});
    u.writeLoop();
    u.closeAndDecide();
}
