#include "serial/CorvaneIOSerial.h"

// The port itself comes with the serial subsystem; until then the component
// only looks up the page's console, and the operations do nothing.

CorvaneIOSerial::CorvaneIOSerial(const FB::BrowserHostPtr& host) : mHost(host) {
    if (FB::DOM::WindowPtr window = mHost->getDOMWindow())
        mConsole = window->getConsole();
}

CorvaneIOSerial::~CorvaneIOSerial() = default;

std::string CorvaneIOSerial::openSerial(const std::string&) {
    return std::string();
}

int CorvaneIOSerial::closeSerial() {
    return 0;
}

void CorvaneIOSerial::readSerial(unsigned int, const FB::JSObjectPtr&, int) {}
void CorvaneIOSerial::writeSerial(const std::string&, const FB::JSObjectPtr&, int) {}

std::wstring CorvaneIOSerial::getSerialPorts() {
    return std::wstring();
}

void CorvaneIOSerial::getSerialConfig() {}
