// CorvaneIOFileTransfer: HTTP, HTTPS and FTP transfers for the page.
#pragma once

#include <string>

#include "framework/JSObject.h"

class CorvaneIOFileTransfer {
public:
    CorvaneIOFileTransfer();
    virtual ~CorvaneIOFileTransfer();

    // Each gives the transfer id, or -1 when no transfer was started.
    int download(const std::wstring& url, const FB::JSObjectPtr& callback, const FB::JSObjectPtr& dataCallback,
                 int mode);
    int uploadFileId(const std::wstring& url, int fileId, const FB::JSObjectPtr& callback);
    int uploadData(const std::wstring& url, const std::wstring& data, const FB::JSObjectPtr& callback);
    void abortAllTransfers();
};
