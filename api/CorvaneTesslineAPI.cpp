#include "api/CorvaneTesslineAPI.h"

#include <windows.h>

#include "framework/DetachedThread.h"
#include "framework/MethodConverter.h"
#include "util/CorvaneIOUtilities.h"

CorvaneTesslineAPI::CorvaneTesslineAPI(const std::shared_ptr<CorvaneTessline>& plugin,
                                       const FB::BrowserHostPtr& host)
    : FB::JSAPIAuto("<JSAPI-Auto Javascript Object>"),
      mCan(host),
      mPlugin(plugin),
      mHost(host),
      mSerial(host),
      mSocket(),
      mFileTransfer() {
    trace("CorvaneTesslineAPI ctor called");

    registerProperty("version", FB::make_property(this, &CorvaneTesslineAPI::getVersion));

    registerMethod("openSocket", FB::make_method(this, &CorvaneTesslineAPI::openSocket));
    registerMethod("closeSocket", FB::make_method(this, &CorvaneTesslineAPI::closeSocket));
    registerMethod("writeStringSocket", FB::make_method(this, &CorvaneTesslineAPI::writeStringSocket));
    registerMethod("writeDataSocket", FB::make_method(this, &CorvaneTesslineAPI::writeDataSocket));
    registerMethod("hijackSocket", FB::make_method(this, &CorvaneTesslineAPI::hijackSocket));
    registerMethod("releaseHijackedSocket", FB::make_method(this, &CorvaneTesslineAPI::releaseHijackedSocket));
    registerMethod("openSerial", FB::make_method(this, &CorvaneTesslineAPI::openSerial));
    registerMethod("closeSerial", FB::make_method(this, &CorvaneTesslineAPI::closeSerial));
    registerMethod("readSerial", FB::make_method(this, &CorvaneTesslineAPI::readSerial));
    registerMethod("writeSerial", FB::make_method(this, &CorvaneTesslineAPI::writeSerial));
    registerMethod("getSerialPorts", FB::make_method(this, &CorvaneTesslineAPI::getSerialPorts));
    registerMethod("getSerialConfig", FB::make_method(this, &CorvaneTesslineAPI::getSerialConfig));
    registerMethod("download", FB::make_method(this, &CorvaneTesslineAPI::download));
    registerMethod("uploadFileId", FB::make_method(this, &CorvaneTesslineAPI::uploadFileId));
    registerMethod("uploadData", FB::make_method(this, &CorvaneTesslineAPI::uploadData));
    registerMethod("abortAllTransfers", FB::make_method(this, &CorvaneTesslineAPI::abortAllTransfers));

    if (FB::DOM::WindowPtr window = mHost->getDOMWindow())
        mConsole = window->getConsole();

    if (mCan.isLoaded()) {
        registerMethod("openCan", FB::make_method(this, &CorvaneTesslineAPI::openCan));
        registerMethod("closeCan", FB::make_method(this, &CorvaneTesslineAPI::closeCan));
        registerMethod("readCan", FB::make_method(this, &CorvaneTesslineAPI::readCan));
        registerMethod("writeCan", FB::make_method(this, &CorvaneTesslineAPI::writeCan));
        registerMethod("getCanDevices", FB::make_method(this, &CorvaneTesslineAPI::getCanDevices));
        registerMethod("getCanBaudRates", FB::make_method(this, &CorvaneTesslineAPI::getCanBaudRates));
        registerMethod("getCanInterfaces", FB::make_method(this, &CorvaneTesslineAPI::getCanInterfaces));
        registerMethod("readCanRaw", FB::make_method(this, &CorvaneTesslineAPI::readCanRaw));
        registerMethod("configCan", FB::make_method(this, &CorvaneTesslineAPI::configCan));
        registerMethod("getConfig", FB::make_method(this, &CorvaneTesslineAPI::getConfig));
        registerMethod("setDebugLevel", FB::make_method(this, &CorvaneTesslineAPI::setDebugLevel));
    } else {
        registerMethod("getCanBaudRates", FB::make_method(this, &CorvaneTesslineAPI::getCanBaudRates));
        registerMethod("getCanInterfaces", FB::make_method(this, &CorvaneTesslineAPI::getCanInterfaces));
    }

    registerMethod("getDriverVersion", FB::make_method(this, &CorvaneTesslineAPI::getDriverVersion));
}

CorvaneTesslineAPI::~CorvaneTesslineAPI() {
    trace("CorvaneTesslineAPI dtor called");
    // The members go in reverse order: file transfers, socket, serial, the
    // page references, CAN.
}

std::shared_ptr<CorvaneTesslineAPI> CorvaneTesslineAPI::self() {
    return std::static_pointer_cast<CorvaneTesslineAPI>(shared_from_this());
}

std::string CorvaneTesslineAPI::getVersion() {
    return "1.0.1908.4";
}

void CorvaneTesslineAPI::openSocket(const std::string& host, unsigned int port, const FB::JSObjectPtr& callback,
                                    int dataMode, char start, char end) {
    mSocket.openSocket(host, port, callback, dataMode, start, end);
}

void CorvaneTesslineAPI::closeSocket(unsigned int id) {
    mSocket.closeSocket(id);
}

void CorvaneTesslineAPI::writeStringSocket(unsigned int id, const std::string& text) {
    mSocket.writeString(id, text);
}

void CorvaneTesslineAPI::writeDataSocket(unsigned int id, const std::string& byteList) {
    mSocket.writeData(id, byteList);
}

void CorvaneTesslineAPI::hijackSocket(unsigned int id, const FB::JSObjectPtr& callback) {
    mSocket.hijack(id, callback);
}

void CorvaneTesslineAPI::releaseHijackedSocket(unsigned int id) {
    mSocket.release(id);
}

std::string CorvaneTesslineAPI::openSerial(const std::string& config) {
    return mSerial.openSerial(config);
}

int CorvaneTesslineAPI::closeSerial() {
    return mSerial.closeSerial();
}

// The five blocking operations run on threads of their own. Each thread
// holds the scripting object, so the object, its components, the open port
// and the driver library stay until the last thread has left them; a host
// that shuts down cuts the CAN waits short and drops the events.
void CorvaneTesslineAPI::readSerial(unsigned int count, const FB::JSObjectPtr& callback, int timeoutMs) {
    auto api = self();
    FB::startDetachedThread([api, count, callback, timeoutMs] { api->readSerialThread(count, callback, timeoutMs); });
}

void CorvaneTesslineAPI::writeSerial(const std::string& byteList, const FB::JSObjectPtr& callback, int timeoutMs) {
    auto api = self();
    FB::startDetachedThread(
        [api, byteList, callback, timeoutMs] { api->writeSerialThread(byteList, callback, timeoutMs); });
}

std::wstring CorvaneTesslineAPI::getSerialPorts() {
    return CorvaneIOSerial::getSerialPorts();
}

void CorvaneTesslineAPI::getSerialConfig() {
    mSerial.getSerialConfig();
}

int CorvaneTesslineAPI::download(const std::wstring& url, const FB::JSObjectPtr& callback,
                                 const FB::JSObjectPtr& dataCallback, int mode) {
    if (mode == 0 || mode == 1)
        return mFileTransfer.download(url, callback, dataCallback, mode);
    FB::invokeAsync(callback, "error", FB::VariantList{-1, "Illegal mode", mode});
    return -1;
}

int CorvaneTesslineAPI::uploadFileId(const std::wstring& url, int fileId, const FB::JSObjectPtr& callback) {
    return mFileTransfer.uploadFileId(url, fileId, callback);
}

int CorvaneTesslineAPI::uploadData(const std::wstring& url, const std::wstring& data,
                                   const FB::JSObjectPtr& callback) {
    return mFileTransfer.uploadData(url, data, callback);
}

void CorvaneTesslineAPI::abortAllTransfers() {
    mFileTransfer.abortAllTransfers();
}

std::string CorvaneTesslineAPI::openCan(const std::string& config) {
    return mCan.openCan(config);
}

int CorvaneTesslineAPI::closeCan() {
    return mCan.closeCan();
}

void CorvaneTesslineAPI::readCan(unsigned int count, const FB::JSObjectPtr& callback, int timeoutMs) {
    auto api = self();
    FB::startDetachedThread([api, count, callback, timeoutMs] { api->readCanThread(count, callback, timeoutMs); });
}

void CorvaneTesslineAPI::writeCan(const std::string& byteList, const FB::JSObjectPtr& callback, int timeoutMs) {
    auto api = self();
    FB::startDetachedThread([api, byteList, callback, timeoutMs] { api->writeCanThread(byteList, callback, timeoutMs); });
}

void CorvaneTesslineAPI::readCanRaw(unsigned int count, const FB::JSObjectPtr& callback, int timeoutMs) {
    auto api = self();
    FB::startDetachedThread([api, count, callback, timeoutMs] { api->readCanRawThread(count, callback, timeoutMs); });
}

std::string CorvaneTesslineAPI::getCanDevices() {
    return mCan.getDevices();
}

std::string CorvaneTesslineAPI::getCanBaudRates() {
    return CorvaneIOCan::getBaudRates();
}

std::string CorvaneTesslineAPI::getCanInterfaces() {
    return CorvaneIOCan::getInterfaces();
}

bool CorvaneTesslineAPI::configCan(const std::optional<FB::variant>& config) {
    if (!config) {
        log("CorvaneTesslineAPI::configCan => No parameter");
        return false;
    }
    try {
        FB::JSObjectPtr object = config->convert_cast<FB::JSObjectPtr>();
        if (!object) {
            log("CorvaneTesslineAPI::configCan => No parameter");
            return false;
        }
        return mCan.configCan(object);
    } catch (const FB::bad_variant_cast& e) {
        log(std::string("CorvaneTesslineAPI::configCan => ") + e.what());
        return false;
    }
}

std::string CorvaneTesslineAPI::getConfig() {
    return mCan.getConfig();
}

void CorvaneTesslineAPI::setDebugLevel(int level) {
    mCan.mDebugLevel = level;
}

std::wstring CorvaneTesslineAPI::getDriverVersion(const std::optional<FB::variant>& displayName) {
    if (!displayName) {
        log("CorvaneTesslineAPI::getDriverVersion => displayName either null or undefined");
        return std::wstring();
    }
    try {
        return installedVersion(displayName->convert_cast<std::wstring>());
    } catch (const FB::bad_variant_cast& e) {
        log(std::string("CorvaneTesslineAPI::getDriverVersion => ") + e.what());
        return std::wstring();
    }
}

void CorvaneTesslineAPI::readSerialThread(unsigned int count, FB::JSObjectPtr callback, int timeoutMs) {
    mSerial.readSerial(count, callback, timeoutMs);
}

void CorvaneTesslineAPI::writeSerialThread(std::string byteList, FB::JSObjectPtr callback, int timeoutMs) {
    mSerial.writeSerial(byteList, callback, timeoutMs);
}

void CorvaneTesslineAPI::readCanThread(unsigned int count, FB::JSObjectPtr callback, int timeoutMs) {
    mCan.read(count, callback, timeoutMs);
}

void CorvaneTesslineAPI::writeCanThread(std::string byteList, FB::JSObjectPtr callback, int timeoutMs) {
    mCan.write(byteList, callback, timeoutMs);
}

void CorvaneTesslineAPI::readCanRawThread(unsigned int count, FB::JSObjectPtr callback, int timeoutMs) {
    mCan.readRaw(count, callback, timeoutMs);
}

void CorvaneTesslineAPI::log(const std::string& text) {
    if (mConsole)
        mConsole->Invoke("log", FB::VariantList{text});
}
