// The in-process browser host: its main thread is the test's thread, which
// runs the queued calls when the test pumps the host.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "framework/BrowserHost.h"
#include "framework/SlimLock.h"
#include "tests/support/PageObjects.h"

namespace test {

class InProcessHost : public FB::BrowserHost {
public:
    enum class Page {
        WithConsole,    // a window with a console that records its lines
        WithoutConsole, // a window without a console property
        NoWindow,       // the host gives an empty window
        Unreachable,    // the host cannot reach a window at all
    };

    // Must be made on the thread that then acts as the main thread.
    static std::shared_ptr<InProcessHost> create(Page page = Page::WithConsole);
    ~InProcessHost() override;

    FB::DOM::WindowPtr getDOMWindow() override;

    // The page's objects; console() is empty without a console.
    const std::shared_ptr<PageObject>& window() const { return m_window; }
    const std::shared_ptr<Console>& console() const { return m_console; }

    // Makes an object of this page.
    std::shared_ptr<RecordingCallback> makeCallback();
    std::shared_ptr<PageObject> makeObject();

    // Runs what is queued for the main thread now, without waiting. Gives
    // the number of calls the browser was asked to make.
    size_t pump();
    // Pumps until done() holds or the time-out passes; gives done().
    bool pumpUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // How often the framework asked the browser to call into the plug-in.
    size_t postedCount() const;

protected:
    explicit InProcessHost(Page page) : m_page(page) {}
    bool _scheduleAsyncCall(void (*fn)(void*), void* data) override;

private:
    void makePage();

    const Page m_page;
    std::shared_ptr<PageObject> m_window;
    std::shared_ptr<Console> m_console;

    // The system's lock and condition variable: the main thread, idle
    // between posts, is woken for each one.
    mutable FB::SlimLock m_lock;
    FB::SlimCondition m_posted;
    using Post = std::pair<void (*)(void*), void*>;
    std::vector<Post> m_pending;
    size_t m_postedCount = 0;
    bool m_mainWaiting = false;
    // The main thread's: the posts of the last pump, emptied, kept for their
    // memory.
    std::vector<Post> m_spare;
};

} // namespace test
