#include "transfer/CorvaneIOFileTransfer.h"

#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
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
                                        &::InternetCloseHandle};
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
constexpr std::chrono::milliseconds kBarrierLimit(100);

const char* const kOutOfMemory = "Not enough memory";
const char* const kTooLarge = "File too large";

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

// What a transfer thread tells the page. Each early end (a failure, or a
// stop asked for by the page or the component) first closes the transfer's
// WinINet handles and its local file, so that the page never hears of the
// end while either is still open. Entry is the component's transfer record.
template <typename Entry>
struct Report {
    Entry& transfer;
    LocalFile& file;
    int id;
    const char* abortMethod; // "downloadAbort" or "uploadAbort"

    void event(const char* method, FB::VariantList args) const {
        notify(transfer.info.callback, method, std::move(args));
    }
    void fail(const char* text, DWORD error) const {
        closeAll();
        event("error", FB::VariantList{id, text, code(error)});
    }
    void failPlain(const char* text) const {
        closeAll();
        event("error", FB::VariantList{id, text});
    }
    void stopped() const {
        closeAll();
        event(abortMethod, FB::VariantList{id});
    }

private:
    void closeAll() const {
        transfer.closeAll();
        file.close();
    }
};

// Empties a record's data buffer and gives its memory back, on whatever
// path the thread ends.
struct ReleaseData {
    std::vector<unsigned char>& data;
    ~ReleaseData() { std::vector<unsigned char>().swap(data); }
};

// WinINet logs an FTP client in anonymously when it is given no user name
// and no password; an empty text would be sent as a user name.
const wchar_t* orNone(const std::wstring& text) { return text.empty() ? nullptr : text.c_str(); }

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
    std::vector<std::shared_ptr<Transfer>> running;
    {
        std::lock_guard<std::timed_mutex> guard(mState->mThreadLock);
        for (auto& entry : mState->mTransfers) {
            entry.second->info.abort = true;
            if (!entry.second->ended)
                running.push_back(entry.second);
        }
    }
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

    // The files that no transfer has open go now, whatever other transfers
    // still wait for; one that a running transfer holds goes with the last
    // thread.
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
    return start(std::move(record), &CorvaneIOFileTransfer::downloadThread);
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
    return start(std::move(record), &CorvaneIOFileTransfer::uploadThread);
}

int CorvaneIOFileTransfer::start(FileTransferInfo&& record, Body body) {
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
    std::lock_guard<std::timed_mutex> guard(mState->mThreadLock);
    for (auto& entry : mState->mTransfers)
        entry.second->info.abort = true;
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

void CorvaneIOFileTransfer::downloadThread(const std::shared_ptr<State>& state, int id) {
    const std::shared_ptr<Transfer> entry = state->passBarrier(id);
    if (!entry)
        return;
    Transfer& t = *entry;
    FileTransferInfo& r = t.info;
    const TransferSystem& sys = transferSystem();
    r.fileId = -1;

    // The memory-mode buffer goes on every path.
    ReleaseData release{r.data};
    LocalFile file; // the temporary file

    // Stops come before the file is made, so closing it on a stop is a no-op.
    const Report<Transfer> report{t, file, id, "downloadAbort"};

    const bool ftp = r.service != INTERNET_SERVICE_HTTP;
    HINTERNET connection =
        InternetConnectW(state->mSession, r.host.c_str(), static_cast<INTERNET_PORT>(r.port), orNone(r.user),
                         orNone(r.password), static_cast<DWORD>(r.service),
                         r.service == INTERNET_SERVICE_FTP ? INTERNET_FLAG_PASSIVE : 0, 0);
    if (!connection) {
        return report.fail("InternetConnect failed", GetLastError());
    }
    if (!t.keep(&Transfer::connection, connection))
        return report.stopped();

    uint32_t fileSize = kUnknownSize;
    HINTERNET remote;
    if (!ftp) {
        const wchar_t* acceptTypes[] = {L"*/*", nullptr};
        remote = HttpOpenRequestW(connection, nullptr, r.urlPath.c_str(), nullptr, nullptr, acceptTypes,
                                  kRequestFlags | (r.scheme == INTERNET_SCHEME_HTTPS ? INTERNET_FLAG_SECURE : 0),
                                  0);
        if (!remote)
            return report.fail("HttpOpenRequest failed", GetLastError());
        if (!t.keep(&Transfer::remote, remote))
            return report.stopped();
        if (!HttpSendRequestW(remote, nullptr, 0, nullptr, 0))
            return report.fail("HttpSendRequest failed", GetLastError());
        // An error page is not the file that was asked for.
        DWORD status = 0;
        DWORD statusLength = sizeof(status);
        if (HttpQueryInfoW(remote, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &statusLength,
                           nullptr) &&
            status >= 400)
            return report.fail("HTTP error status", status);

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
    } else {
        remote = FtpOpenFileW(connection, r.urlPath.c_str(), GENERIC_READ, FTP_TRANSFER_TYPE_BINARY, 0);
        if (!remote)
            return report.fail("FtpOpenFile failed", GetLastError());
        if (!t.keep(&Transfer::remote, remote))
            return report.stopped();
        DWORD fileSizeHigh = 0;
        fileSize = sys.ftpGetFileSize(remote, &fileSizeHigh);
        if (fileSize != kUnknownSize && fileSizeHigh != 0)
            return report.failPlain(kTooLarge);
    }

    const bool inMemory = fileSize != kUnknownSize && fileSize <= kMemoryLimit && r.dataCallback;
    std::wstring tempfileName;
    if (!inMemory) {
        if (!makeTempFile(tempfileName))
            return report.failPlain("Could not create tempfile");
        // Entered at once, so that the file is deleted with the component
        // whatever becomes of this download.
        int fileId;
        {
            std::lock_guard<std::mutex> guard(state->mTempFilesLock);
            fileId = state->newFileId();
            if (fileId != -1) {
                try {
                    state->mTempFiles[fileId] = tempfileName;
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
        file.reset(sys.createFile(tempfileName.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_TEMPORARY, nullptr));
        if (!file.isOpen())
            return report.fail("Could not open the tempfile", GetLastError());
    } else {
        try {
            r.data.assign(fileSize, 0);
        } catch (const std::bad_alloc&) {
            return report.failPlain(kOutOfMemory);
        }
    }

    report.event("downloadStarted", FB::VariantList{r.url, id, static_cast<unsigned int>(fileSize)});

    unsigned char tmpReadBuffer[kChunk];
    unsigned char none = 0; // what an empty buffer's reads point at
    uint32_t totalBytesRead = 0;
    DWORD bytesRead = 0;
    BOOL ok = TRUE;
    DWORD readError = 0;
    bool writeFailed = false;
    DWORD writeError = 0;
    bool tooLong = false;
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
        ok = sys.internetReadFile(remote, into, ask, &bytesRead);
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

    if (r.abort)
        return report.event("downloadAbort", FB::VariantList{id});
    if (tooLong)
        return report.event("error", FB::VariantList{id, kTooLarge});
    if (writeFailed)
        return report.event("error", FB::VariantList{id, "Could not write the tempfile", code(writeError)});
    if (!ok)
        return report.event("error", FB::VariantList{id, "Could not download the complete file", code(readError)});
    if (fileSize != kUnknownSize && totalBytesRead != fileSize)
        return report.event("error", FB::VariantList{id, "Could not download the complete file", 0u});
    report.event("downloadComplete", FB::VariantList{id, r.fileId});

    if (!r.dataCallback)
        return;

    std::vector<unsigned char> tmpVector;
    const std::vector<unsigned char>* content = &r.data;
    if (!inMemory) {
        auto readFailed = [&](const char* text, DWORD error) {
            file.close();
            report.event("error", FB::VariantList{id, text, code(error)});
        };
        file.reset(sys.createFile(tempfileName.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_TEMPORARY, nullptr));
        if (!file.isOpen())
            return readFailed("Could not reopen the tempfile", GetLastError());
        DWORD sizeHigh = 0;
        SetLastError(NO_ERROR);
        const DWORD size = sys.getFileSize(file.get(), &sizeHigh);
        if ((size == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) || sizeHigh != 0 || size != totalBytesRead)
            return readFailed("Could not read the tempfile size", GetLastError());
        try {
            tmpVector.resize(size);
        } catch (const std::bad_alloc&) {
            file.close();
            return report.event("error", FB::VariantList{id, kOutOfMemory});
        }
        DWORD got = 0;
        if (size != 0 && (!sys.readFile(file.get(), tmpVector.data(), size, &got, nullptr) || got != size))
            return readFailed("Could not read the tempfile", GetLastError());
        file.close();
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
            handOver(r.dataCallback, id, FB::variant(std::move(filedata)));
        } else if (r.mode == 1) {
            if (content->size() > static_cast<size_t>(INT_MAX))
                throw std::bad_alloc();
            std::string filedata = bytesToDecimalList(content->data(), static_cast<int>(content->size()));
            std::vector<unsigned char>().swap(tmpVector);
            std::vector<unsigned char>().swap(r.data);
            handOver(r.dataCallback, id, FB::variant(std::move(filedata)));
        }
    } catch (const std::bad_alloc&) {
        report.event("error", FB::VariantList{id, kOutOfMemory});
    } catch (const std::length_error&) {
        report.event("error", FB::VariantList{id, kOutOfMemory});
    }
}

// --- The upload thread -------------------------------------------------------

void CorvaneIOFileTransfer::uploadThread(const std::shared_ptr<State>& state, int id) {
    const std::shared_ptr<Transfer> entry = state->passBarrier(id);
    if (!entry)
        return;
    Transfer& t = *entry;
    FileTransferInfo& r = t.info;
    const TransferSystem& sys = transferSystem();

    ReleaseData release{r.data};
    LocalFile source; // file mode: the temporary file

    const Report<Transfer> report{t, source, id, "uploadAbort"};

    HINTERNET connection =
        InternetConnectW(state->mSession, r.host.c_str(), static_cast<INTERNET_PORT>(r.port), orNone(r.user),
                         orNone(r.password), static_cast<DWORD>(r.service), INTERNET_FLAG_PASSIVE, 0);
    const DWORD connectError = GetLastError();
    DWORD timeout = kSendTimeoutMs;
    InternetSetOptionW(state->mSession, INTERNET_OPTION_DATA_SEND_TIMEOUT, &timeout, sizeof(timeout));
    InternetSetOptionW(state->mSession, INTERNET_OPTION_SEND_TIMEOUT, &timeout, sizeof(timeout));
    if (!connection)
        return report.fail("InternetConnect failed", connectError);
    if (!t.keep(&Transfer::connection, connection))
        return report.stopped();
    if (r.service == INTERNET_SERVICE_HTTP)
        return report.fail("Http upload not supported yet", GetLastError());

    // The source is opened before the remote file: opening that for writing
    // empties the server's file, which must not happen for an upload that
    // has nothing to send.
    uint32_t size;
    if (r.fileId != -1) {
        std::wstring path;
        {
            std::lock_guard<std::mutex> guard(state->mTempFilesLock);
            auto it = state->mTempFiles.find(r.fileId);
            if (it != state->mTempFiles.end())
                path = it->second;
        }
        source.reset(sys.createFile(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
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
    } else {
        if (r.data.size() >= kUnknownSize)
            return report.failPlain(kTooLarge);
        size = static_cast<uint32_t>(r.data.size());
    }

    if (r.abort)
        return report.stopped();
    HINTERNET remote = FtpOpenFileW(connection, r.urlPath.c_str(), GENERIC_WRITE, FTP_TRANSFER_TYPE_BINARY, 0);
    if (!remote)
        return report.fail("FtpOpenFile failed", GetLastError());
    if (!t.keep(&Transfer::remote, remote))
        return report.stopped();

    report.event("uploadStarted", FB::VariantList{r.url, id, static_cast<unsigned int>(size)});

    unsigned char chunk[kChunk];
    unsigned char none = 0;
    uint32_t sent = 0;
    DWORD written = 0;
    BOOL ok = TRUE;
    DWORD lastError = 0;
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
        ok = InternetWriteFile(remote, from, count, &written);
        if (!ok)
            written = 0;
        lastError = GetLastError();
        written = std::min(written, count);
        sent += written;
        report.event("uploadProgress", FB::VariantList{id, static_cast<unsigned int>(sent)});
    } while (!r.abort && ok && written != 0 && sent < size);

    // Closing the remote file is where the server answers for the stored
    // file; a refusal there means the upload did not arrive.
    DWORD closeError = 0;
    const bool closed = t.close(&Transfer::remote, &closeError);
    t.close(&Transfer::connection);
    source.close();

    if (r.abort)
        return report.event("uploadAbort", FB::VariantList{id});
    if (sent != size)
        return report.event("error", FB::VariantList{id, "Failed to upload all the data.", code(lastError)});
    if (!closed)
        return report.event("error", FB::VariantList{id, "Failed to upload all the data.", code(closeError)});
    report.event("uploadComplete", FB::VariantList{id});
}
