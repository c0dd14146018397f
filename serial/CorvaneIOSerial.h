// CorvaneIOSerial: one COM port for the page.
#pragma once

#include <atomic>
#include <string>

#include "framework/BrowserHost.h"
#include "framework/JSObject.h"

class CorvaneIOSerial {
public:
    explicit CorvaneIOSerial(const FB::BrowserHostPtr& host);
    virtual ~CorvaneIOSerial();

    std::string openSerial(const std::string& config);
    int closeSerial();
    void readSerial(unsigned int count, const FB::JSObjectPtr& callback, int timeoutMs);
    void writeSerial(const std::string& byteList, const FB::JSObjectPtr& callback, int timeoutMs);
    static std::wstring getSerialPorts();
    void getSerialConfig();

    // Console threshold: a line is sent when its level is below it.
    std::atomic<int> mDebugLevel{0};

private:
    FB::BrowserHostPtr mHost;
    FB::JSObjectPtr mConsole;
};
