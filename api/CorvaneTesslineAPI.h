// CorvaneTesslineAPI: the scripting object through which a page reaches the
// plug-in's components.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "can/CorvaneIOCan.h"
#include "framework/BrowserHost.h"
#include "framework/JSAPIAuto.h"
#include "framework/JSObject.h"
#include "serial/CorvaneIOSerial.h"
#include "socket/CorvaneIOSocket.h"
#include "transfer/CorvaneIOFileTransfer.h"

class CorvaneTessline;

class CorvaneTesslineAPI : public FB::JSAPIAuto {
public:
    // Builds the components and registers the script interface. Always held
    // by shared references: the per-call threads keep their own.
    CorvaneTesslineAPI(const std::shared_ptr<CorvaneTessline>& plugin, const FB::BrowserHostPtr& host);
    ~CorvaneTesslineAPI() override;

    std::string getVersion();

    // Sockets.
    void openSocket(const std::string& host, unsigned int port, const FB::JSObjectPtr& callback, int dataMode,
                    char start, char end);
    void closeSocket(unsigned int id);
    void writeStringSocket(unsigned int id, const std::string& text);
    void writeDataSocket(unsigned int id, const std::string& byteList);
    void hijackSocket(unsigned int id, const FB::JSObjectPtr& callback);
    void releaseHijackedSocket(unsigned int id);

    // Serial port.
    std::string openSerial(const std::string& config);
    int closeSerial();
    void readSerial(unsigned int count, const FB::JSObjectPtr& callback, int timeoutMs);
    void writeSerial(const std::string& byteList, const FB::JSObjectPtr& callback, int timeoutMs);
    std::wstring getSerialPorts();
    void getSerialConfig();

    // File transfers.
    int download(const std::wstring& url, const FB::JSObjectPtr& callback, const FB::JSObjectPtr& dataCallback,
                 int mode);
    int uploadFileId(const std::wstring& url, int fileId, const FB::JSObjectPtr& callback);
    int uploadData(const std::wstring& url, const std::wstring& data, const FB::JSObjectPtr& callback);
    void abortAllTransfers();

    // CAN bus.
    std::string openCan(const std::string& config);
    int closeCan();
    void readCan(unsigned int count, const FB::JSObjectPtr& callback, int timeoutMs);
    void writeCan(const std::string& byteList, const FB::JSObjectPtr& callback, int timeoutMs);
    void readCanRaw(unsigned int count, const FB::JSObjectPtr& callback, int timeoutMs);
    std::string getCanDevices();
    std::string getCanBaudRates();
    std::string getCanInterfaces();
    bool configCan(const std::optional<FB::variant>& config);
    std::string getConfig();
    void setDebugLevel(int level);

    std::wstring getDriverVersion(const std::optional<FB::variant>& displayName);

    // Thread bodies of the blocking calls.
    void readSerialThread(unsigned int count, FB::JSObjectPtr callback, int timeoutMs);
    void writeSerialThread(std::string byteList, FB::JSObjectPtr callback, int timeoutMs);
    void readCanThread(unsigned int count, FB::JSObjectPtr callback, int timeoutMs);
    void writeCanThread(std::string byteList, FB::JSObjectPtr callback, int timeoutMs);
    void readCanRawThread(unsigned int count, FB::JSObjectPtr callback, int timeoutMs);

    // One line to the page's console, when it has one.
    void log(const std::string& text);

private:
    std::shared_ptr<CorvaneTesslineAPI> self();

    CorvaneIOCan mCan;
    std::weak_ptr<CorvaneTessline> mPlugin;
    FB::BrowserHostPtr mHost;
    FB::JSObjectPtr mConsole;
    CorvaneIOSerial mSerial;
    CorvaneIOSocket mSocket;
    CorvaneIOFileTransfer mFileTransfer;
};
