#include "socket/CorvaneIOSocket.h"

// The connections and their worker come with the socket bridge; until then
// the operations accept their arguments and do nothing.

CorvaneIOSocket::CorvaneIOSocket() = default;
CorvaneIOSocket::~CorvaneIOSocket() = default;

void CorvaneIOSocket::openSocket(const std::string&, unsigned int, const FB::JSObjectPtr&, int, char, char) {}
void CorvaneIOSocket::closeSocket(unsigned int) {}
void CorvaneIOSocket::writeString(unsigned int, const std::string&) {}
void CorvaneIOSocket::writeData(unsigned int, const std::string&) {}
void CorvaneIOSocket::hijack(unsigned int, const FB::JSObjectPtr&) {}
void CorvaneIOSocket::release(unsigned int) {}
