#include "tests/support/InProcessHost.h"

namespace test {

std::shared_ptr<InProcessHost> InProcessHost::create(Page page) {
    std::shared_ptr<InProcessHost> host(new InProcessHost(page));
    host->makePage();
    return host;
}

InProcessHost::~InProcessHost() {
    // The framework's posts carry a small record each; with the host gone
    // they only free it.
    for (auto& call : m_pending)
        call.first(call.second);
}

void InProcessHost::makePage() {
    if (m_page == Page::NoWindow || m_page == Page::Unreachable)
        return;
    m_window = std::make_shared<PageObject>(shared_from_this());
    if (m_page == Page::WithConsole) {
        m_console = std::make_shared<Console>(shared_from_this());
        m_window->setProperty("console", FB::variant(m_console));
    }
}

FB::DOM::WindowPtr InProcessHost::getDOMWindow() {
    if (m_page == Page::Unreachable)
        throw FB::script_error("Cannot find HTML window");
    if (!m_window)
        return FB::DOM::WindowPtr();
    return std::make_shared<FB::DOM::Window>(m_window);
}

std::shared_ptr<RecordingCallback> InProcessHost::makeCallback() {
    return std::make_shared<RecordingCallback>(shared_from_this());
}

std::shared_ptr<PageObject> InProcessHost::makeObject() {
    return std::make_shared<PageObject>(shared_from_this());
}

bool InProcessHost::_scheduleAsyncCall(void (*fn)(void*), void* data) {
    bool waiting = false;
    {
        std::lock_guard<FB::SlimLock> guard(m_lock);
        m_pending.emplace_back(fn, data);
        ++m_postedCount;
        waiting = m_mainWaiting;
    }
    // Outside the lock, so that the main thread does not wake into it; a
    // main thread about to wait sees the post before it sleeps.
    if (waiting)
        m_posted.notify_all();
    return true;
}

size_t InProcessHost::pump() {
    // The list of an earlier pump, emptied, takes the next posts: no post
    // needs memory of its own.
    std::vector<Post> ready;
    ready.swap(m_spare);
    {
        std::lock_guard<FB::SlimLock> guard(m_lock);
        ready.swap(m_pending);
    }
    for (const Post& call : ready)
        call.first(call.second);
    const size_t count = ready.size();
    ready.clear();
    if (ready.capacity() > m_spare.capacity())
        m_spare.swap(ready);
    return count;
}

bool InProcessHost::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pump();
        if (done())
            return true;
        std::unique_lock<FB::SlimLock> guard(m_lock);
        // Woken by every post; the short wait also lets done() see state
        // that other threads change without posting.
        m_mainWaiting = true;
        m_posted.wait_until(guard,
                            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10)),
                            [this] { return !m_pending.empty(); });
        m_mainWaiting = false;
        // The deadline holds also while posts keep coming: a worker that
        // posts faster than the page's condition is met must not keep the
        // caller waiting past it.
        if (std::chrono::steady_clock::now() >= deadline) {
            guard.unlock();
            pump();
            return done();
        }
    }
}

size_t InProcessHost::postedCount() const {
    std::lock_guard<FB::SlimLock> guard(m_lock);
    return m_postedCount;
}

} // namespace test
