// CorvaneIOFileTransfer: HTTP, HTTPS and FTP downloads and FTP uploads for
// the page, each on a thread of its own, through one WinINet session.
//
// Each started transfer gets a transfer id (1000, 1001, ... for downloads
// and uploads together) and answers its callback object with events;
// downloads that go through a temporary file give it a file id (100, 101,
// ...) by which it can be uploaded again until the component is destroyed.
//
// The transfer threads share the component's state (session, tables,
// locks) rather than the component itself, so that the component's
// destruction never waits for a server: it flags every transfer to abort,
// has the WinINet handles of the running ones and the session closed on a
// thread of its own, deletes the temporary files, and returns. A thread that
// is still inside a WinINet call (Wine does not cut a blocked receive short
// when its handle is closed) finishes on its own; a file it still holds,
// opened with delete sharing, goes with its last handle.
//
// An abort works the same way for a transfer that its server keeps waiting:
// a watch reports the abort in the thread's place and closes its handles,
// and the thread, once let go, ends without a word.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "framework/JSObject.h"

class CorvaneIOFileTransfer {
public:
    // An atomic flag that copies as its value, so that a record is a plain
    // value.
    struct AbortFlag {
        AbortFlag() = default;
        AbortFlag(const AbortFlag& o) : value(o.value.load()) {}
        AbortFlag& operator=(const AbortFlag& o) {
            value = o.value.load();
            return *this;
        }
        AbortFlag& operator=(bool v) {
            value = v;
            return *this;
        }
        operator bool() const { return value; }

    private:
        std::atomic<bool> value{false};
    };

    // The record of one transfer.
    struct FileTransferInfo {
        int id = -1;
        AbortFlag abort; // once true, stays true
        std::wstring url;
        std::wstring host;
        std::wstring urlPath;
        std::wstring user;
        std::wstring password;
        int port = 0;
        int service = -1; // 1 FTP, 3 HTTP or HTTPS, -1 any other scheme
        int scheme = 0;   // the URL's INTERNET_SCHEME number
        std::vector<unsigned char> data;
        int fileId = -1;
        int mode = 0; // a download's content: 0 text, 1 decimal byte list
        FB::JSObjectPtr callback;
        FB::JSObjectPtr dataCallback;
    };

    CorvaneIOFileTransfer();
    CorvaneIOFileTransfer(const CorvaneIOFileTransfer&) = delete;
    CorvaneIOFileTransfer& operator=(const CorvaneIOFileTransfer&) = delete;
    virtual ~CorvaneIOFileTransfer();

    // Each gives the transfer id, or -1 when no transfer was started (the
    // reason then goes to the callback object as "error").
    int download(const std::wstring& url, const FB::JSObjectPtr& callback, const FB::JSObjectPtr& dataCallback,
                 int mode);
    int uploadFileId(const std::wstring& url, int fileId, const FB::JSObjectPtr& callback);
    int uploadData(const std::wstring& url, const std::wstring& data, const FB::JSObjectPtr& callback);
    // The common starter of both uploads; data is used when fileId is -1.
    int upload(const std::wstring& url, int fileId, const std::wstring& data, const FB::JSObjectPtr& callback);

    // Flags every recorded transfer to abort; each reports its abort itself
    // once its current read or write has returned, or, when a silent server
    // keeps it waiting, is reported aborted within about a second.
    void abortAllTransfers();

    // Creates a new empty file "pmt....tmp" in the user's temporary folder
    // and gives its full path; path is left as it was on failure.
    static bool makeTempFile(std::wstring& path);

private:
    struct Transfer;
    struct State;
    struct DownloadSteps;
    struct UploadSteps;
    using Body = void (*)(const std::shared_ptr<State>&, int);

    int newTransferId();
    bool splitInto(const std::wstring& url, FileTransferInfo& record);
    int start(FileTransferInfo&& record, Body body, const char* abortEvent);
    static void watchAborted(std::vector<std::shared_ptr<Transfer>> transfers);

    static void downloadThread(const std::shared_ptr<State>& state, int id);
    static void uploadThread(const std::shared_ptr<State>& state, int id);

    std::shared_ptr<State> mState;
    int mNextTransferId = 1000;

    friend struct TransferTestAccess;
};
