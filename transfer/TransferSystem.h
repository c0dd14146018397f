// The operating-system calls of the file transfers whose failures cannot be
// brought about for real from outside: a temporary file that opens but
// cannot be written or read back, a size query that fails, a remote close
// that reports the server's refusal, an FTP size with a high word (Wine's
// FtpGetFileSize answers 0 whatever the file), reads of a download of 4 GiB;
// and the connect, whose arguments a test checks. The component reaches
// these calls only through this table, which holds the real functions; a
// test swaps entries for its own duration, while no transfer runs.
#pragma once

#include <windows.h>
#include <wininet.h>

struct TransferSystem {
    decltype(&::CreateFileW) createFile;
    decltype(&::WriteFile) writeFile;
    decltype(&::ReadFile) readFile;
    decltype(&::GetFileSize) getFileSize;
    decltype(&::InternetReadFile) internetReadFile;
    decltype(&::FtpGetFileSize) ftpGetFileSize;
    decltype(&::InternetCloseHandle) internetCloseHandle;
    decltype(&::InternetConnectW) internetConnect;
};

// The table in use.
TransferSystem& transferSystem();

// The real functions.
const TransferSystem& realTransferSystem();
