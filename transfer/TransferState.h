// The inside of CorvaneIOFileTransfer: the entry of one transfer and the
// state that the component shares with its transfer threads. Only the
// component's own code and its tests include this.
#pragma once

#include <windows.h>
#include <wininet.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transfer/CorvaneIOFileTransfer.h"
#include "transfer/TransferSystem.h"

// One transfer's entry: its record, whether its thread has ended, and the
// WinINet handles it has open, which the component's destruction (or an
// abort that the transfer's server leaves unanswered) closes to cut the
// transfer short. Each handle is closed exactly once, by whoever
// takes it out of its slot first.
struct CorvaneIOFileTransfer::Transfer {
    FileTransferInfo info;
    std::atomic<bool> ended{false};
    const char* abortEvent = ""; // "downloadAbort" or "uploadAbort"

    // The transfer's events go out under eventLock. Once its outcome is out
    // (settled), an abort can no longer take its place; once an abort has
    // been reported in its place (cut), nothing of its thread follows.
    std::mutex eventLock;
    bool settled = false;
    bool cut = false;

    // When the thread entered the platform call it is in, in steady-clock
    // ticks; 0 while it is in none. A transfer that stays in one long after
    // its abort was asked for is cut short.
    std::atomic<long long> blockedSince{0};

    // Runs f, a platform call that may wait for a server, marked as such.
    template <typename F>
    auto blocking(F&& f) -> decltype(f()) {
        struct Mark {
            std::atomic<long long>& since;
            ~Mark() { since = 0; }
        } mark{blockedSince};
        blockedSince = std::chrono::steady_clock::now().time_since_epoch().count() | 1;
        return f();
    }

    std::mutex handleLock;
    bool tornDown = false; // the component is being destroyed, or the transfer was cut short
    HINTERNET connection = nullptr;
    HINTERNET remote = nullptr; // the HTTP request or the FTP file

    // Keeps h in its slot. False when the component's destruction has come
    // first: h is then closed at once and the transfer must stop.
    bool keep(HINTERNET Transfer::*slot, HINTERNET h) {
        {
            std::lock_guard<std::mutex> guard(handleLock);
            if (!tornDown) {
                this->*slot = h;
                return true;
            }
        }
        transferSystem().internetCloseHandle(h);
        return false;
    }

    // Takes the handle out of its slot, for the caller to close.
    HINTERNET take(HINTERNET Transfer::*slot) {
        std::lock_guard<std::mutex> guard(handleLock);
        HINTERNET h = this->*slot;
        this->*slot = nullptr;
        return h;
    }

    // Closes the handle of the slot if it is still there. Gives the close's
    // result, and its error code in error; a handle that teardown took
    // counts as closed.
    bool close(HINTERNET Transfer::*slot, DWORD* error = nullptr) {
        HINTERNET h = take(slot);
        if (!h)
            return true;
        const BOOL ok = transferSystem().internetCloseHandle(h);
        if (error)
            *error = ok ? 0 : GetLastError();
        return ok != FALSE;
    }

    // The last close of an FTP file waits for the server's word on it.
    void closeAll() {
        blocking([this] {
            close(&Transfer::remote);
            close(&Transfer::connection);
        });
    }

    // Destruction, or a transfer cut short: no handle is kept any more, and
    // those kept are closed, which ends a read, a connect or a log-in that
    // WinINet can cut short.
    void tearDown() {
        HINTERNET r, c;
        {
            std::lock_guard<std::mutex> guard(handleLock);
            tornDown = true;
            r = remote;
            c = connection;
            remote = connection = nullptr;
        }
        if (r)
            transferSystem().internetCloseHandle(r);
        if (c)
            transferSystem().internetCloseHandle(c);
    }
};

// What the component and its threads share. It lives until the component
// and every thread have let go of it; the last one deletes the temporary
// files still listed (those that could not be deleted at teardown) and
// closes the session if nothing has yet.
struct CorvaneIOFileTransfer::State {
    std::map<int, std::shared_ptr<Transfer>> mTransfers; // guarded by mThreadLock
    std::map<int, std::wstring> mTempFiles;               // guarded by mTempFilesLock
    std::timed_mutex mThreadLock; // the start barrier
    std::mutex mTempFilesLock;
    HINTERNET mSession = nullptr;
    int mNextFileId = 100; // guarded by mTempFilesLock

    std::mutex sessionLock;
    bool sessionClosed = false;

    ~State() {
        for (const auto& entry : mTempFiles)
            DeleteFileW(entry.second.c_str());
        closeSession();
    }

    void closeSession() {
        HINTERNET session;
        {
            std::lock_guard<std::mutex> guard(sessionLock);
            if (sessionClosed)
                return;
            sessionClosed = true;
            session = mSession;
        }
        if (session)
            transferSystem().internetCloseHandle(session);
    }

    // The next file id, or -1 once the ids are used up. Called with
    // mTempFilesLock held.
    int newFileId() {
        if (mNextFileId == INT_MAX)
            return -1;
        return mNextFileId++;
    }

    // Flags every recorded transfer to abort; gives those still running.
    std::vector<std::shared_ptr<Transfer>> abortAll() {
        std::vector<std::shared_ptr<Transfer>> running;
        std::lock_guard<std::timed_mutex> guard(mThreadLock);
        for (auto& entry : mTransfers) {
            entry.second->info.abort = true;
            if (!entry.second->ended)
                running.push_back(entry.second);
        }
        return running;
    }

    // The start barrier, passed by every transfer thread first: the entry
    // was stored before the thread started.
    std::shared_ptr<Transfer> passBarrier(int id) {
        std::lock_guard<std::timed_mutex> guard(mThreadLock);
        auto it = mTransfers.find(id);
        return it == mTransfers.end() ? nullptr : it->second;
    }
};
