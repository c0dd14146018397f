// CorvaneIOSocket: the page's TCP client connections.
#pragma once

#include <string>

#include "framework/JSObject.h"

class CorvaneIOSocket {
public:
    CorvaneIOSocket();
    virtual ~CorvaneIOSocket();

    void openSocket(const std::string& host, unsigned int port, const FB::JSObjectPtr& callback, int dataMode,
                    char start, char end);
    void closeSocket(unsigned int id);
    void writeString(unsigned int id, const std::string& text);
    void writeData(unsigned int id, const std::string& byteList);
    void hijack(unsigned int id, const FB::JSObjectPtr& callback);
    void release(unsigned int id);
};
