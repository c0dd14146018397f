#include "transfer/CorvaneIOFileTransfer.h"

// The transfers come with the file-transfer subsystem; until then no
// transfer is started.

CorvaneIOFileTransfer::CorvaneIOFileTransfer() = default;
CorvaneIOFileTransfer::~CorvaneIOFileTransfer() = default;

int CorvaneIOFileTransfer::download(const std::wstring&, const FB::JSObjectPtr&, const FB::JSObjectPtr&, int) {
    return -1;
}

int CorvaneIOFileTransfer::uploadFileId(const std::wstring&, int, const FB::JSObjectPtr&) {
    return -1;
}

int CorvaneIOFileTransfer::uploadData(const std::wstring&, const std::wstring&, const FB::JSObjectPtr&) {
    return -1;
}

void CorvaneIOFileTransfer::abortAllTransfers() {}
