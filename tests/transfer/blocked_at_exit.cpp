// A page whose download a silent server keeps waiting, closed, and its
// browser then gone: run by the transfer tests as a process of its own.
//
//   transfer_blocked_at_exit <url> <result file>
//
// Starts the download, and once it has started writes the path of its
// temporary file to the result file; then destroys the component and ends
// the process while the download's thread still waits for the server.
#include <windows.h>

#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "tests/support/InProcessHost.h"
#include "transfer/CorvaneIOFileTransfer.h"
#include "transfer/TransferState.h"

struct TransferTestAccess {
    static std::map<int, std::wstring> tempFiles(CorvaneIOFileTransfer& c) {
        std::lock_guard<std::mutex> guard(c.mState->mTempFilesLock);
        return c.mState->mTempFiles;
    }
};

int wmain(int argc, wchar_t** argv) {
    if (argc != 3)
        return 2;
    auto host = test::InProcessHost::create();
    auto callback = host->makeCallback();
    auto transfer = std::make_unique<CorvaneIOFileTransfer>();
    transfer->download(argv[1], callback, nullptr, 0);
    const auto started = callback->next(std::chrono::seconds(30));
    if (!started || started->method != "downloadStarted")
        return 3;
    const auto files = TransferTestAccess::tempFiles(*transfer);
    if (files.size() != 1)
        return 4;
    {
        std::wofstream out(argv[2]);
        out << files.begin()->second;
    }
    transfer.reset();
    host.reset();
    return 0;
}
