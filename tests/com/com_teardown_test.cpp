// Teardown of the real plug-in in the ActiveX control, in this process: the
// page objects that the control took are each released exactly once, on the
// main thread, also when the plug-in's threads let go of them while the
// host shuts down. The test holds that moment open through the host's
// shutdown pause and lets a stalled download and upload, a serial read and
// the scripting object that the read holds (with its socket and its
// console) end meanwhile.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "framework/activex/ActiveXBrowserHost.h"
#include "framework/activex/ComExports.h"
#include "hosts/com/ComContainer.h"
#include "plugin/com/CorvaneTesslineComIds.h"
#include "tests/serial/PtyPeer.h"
#include "tests/transfer/TransferPeers.h"

using comhost::Container;
using comhost::RecordingCallback;
using comhost::Value;
using Clock = std::chrono::steady_clock;

namespace {

// Its own port name: COM20 to COM60 belong to the serial suites.
const char* const kPort = "com70";
const wchar_t* const kPortConfig = L"com70,9600,no,one";

// A TCP listener on 127.0.0.1 at a port the system picks. Connections wait
// in its backlog; nothing is accepted.
class Listener {
public:
    Listener() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        m_socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof(address);
        if (bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            listen(m_socket, 4) == 0 &&
            getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~Listener() {
        closesocket(m_socket);
        WSACleanup();
    }
    int port() const { return m_port; }

private:
    SOCKET m_socket = INVALID_SOCKET;
    int m_port = 0;
};

bool hasCall(const RecordingCallback* cb, const std::wstring& method) {
    for (const auto& call : cb->calls())
        if (call.method == method)
            return true;
    return false;
}

// A page object of the test. The test holds two references of its own, so
// that a release too many shows without freeing the object.
struct HeldObject {
    const char* what;
    comhost::DispatchObject* object;
};

} // namespace

class ComTeardown : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peers.ok()) << "the transfer servers' file is missing";
        ASSERT_EQ(pty.failure(), "");
        ASSERT_TRUE(pty.open(kPort));
        ASSERT_NE(listener.port(), 0);
        IClassFactory* factory = nullptr;
        ASSERT_EQ(FB::ActiveX::DllGetClassObjectImpl(CLSID_CorvaneTesslineControl, IID_IClassFactory,
                                                     reinterpret_cast<void**>(&factory)),
                  S_OK);
        ASSERT_EQ(container.createFrom(factory), S_OK);
        factory->Release();
    }
    void TearDown() override {
        FB::ActiveX::ActiveXBrowserHost::setShutdownPause(nullptr);
        container.close();
        pty.close(kPort);
    }

    const test::TransferPeers& peers = test::TransferPeers::get();
    test::PtyPeer pty;
    Listener listener;
    Container container;
};

TEST_F(ComTeardown, PageObjectsLetGoOfOnThreadsWhileTheHostShutsDownAreReleasedOnceOnTheMainThread) {
    RecordingCallback* socketCallback = RecordingCallback::create();
    RecordingCallback* downloadCallback = RecordingCallback::create();
    RecordingCallback* dataCallback = RecordingCallback::create();
    RecordingCallback* uploadCallback = RecordingCallback::create();
    RecordingCallback* serialCallback = RecordingCallback::create();
    comhost::Console* console = container.console();
    ASSERT_TRUE(console);
    const std::vector<HeldObject> held = {{"socket callback", socketCallback},
                                          {"download callback", downloadCallback},
                                          {"data callback", dataCallback},
                                          {"upload callback", uploadCallback},
                                          {"serial callback", serialCallback},
                                          {"console", console}};
    for (const HeldObject& h : held)
        h.object->AddRef();
    // The window's reference to the console goes with the window.
    console->AddRef();

    ASSERT_EQ(container
                  .call(L"openSocket", {Value(L"127.0.0.1"), Value(listener.port()), Value(socketCallback), Value(0),
                                        Value(0), Value(0)})
                  .hr,
              S_OK);
    const std::string key = test::TransferPeers::newKey();
    const std::wstring url = peers.http_("stall/" + key + "/100000/1000");
    auto download = container.call(L"download", {Value(url.c_str()), Value(downloadCallback), Value(dataCallback),
                                                 Value(0)});
    ASSERT_EQ(download.hr, S_OK);
    ASSERT_NE(download.value.text(), L"-1");
    // The upload waits in its log-in.
    const std::string uploadKey = test::TransferPeers::newKey();
    const std::wstring uploadUrl = peers.ftp_("teardown-" + uploadKey + ".txt", "stall:" + uploadKey);
    auto upload = container.call(L"uploadData", {Value(uploadUrl.c_str()), Value(L"abc"), Value(uploadCallback)});
    ASSERT_EQ(upload.hr, S_OK);
    ASSERT_NE(upload.value.text(), L"-1");
    ASSERT_EQ(container.call(L"openSerial", {Value(kPortConfig)}).value.text(), L"Ok.");
    // The read's thread holds the scripting object until the read ends.
    ASSERT_EQ(container.call(L"readSerial", {Value(3), Value(serialCallback), Value(60000)}).hr, S_OK);
    ASSERT_TRUE(container.pumpUntil([&] {
        return hasCall(socketCallback, L"connected") && peers.waiting(key) && peers.waiting(uploadKey);
    }));

    // While the host shuts down, the transfers and the read end on their
    // threads, and the read's thread lets go of the scripting object and
    // with it of the socket and the console.
    size_t heldAfterPause = 0;
    FB::ActiveX::ActiveXBrowserHost::setShutdownPause([&](FB::ActiveX::ActiveXBrowserHost& host) {
        peers.release(key);
        peers.release(uploadKey);
        pty.send(kPort, {1, 2, 3});
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (host.pageObjectCount() > 1 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        heldAfterPause = host.pageObjectCount();
    });
    container.close();
    EXPECT_EQ(heldAfterPause, 1u) << "only the page's window is left to the host's shutdown";

    for (const HeldObject& h : held) {
        SCOPED_TRACE(h.what);
        EXPECT_EQ(h.object->refs(), 2u) << "the control's references, each released once";
        EXPECT_EQ(h.object->releasesOffThread(), 0) << "released on the main thread";
        h.object->Release();
        h.object->Release();
    }
}
