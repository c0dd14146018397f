#include "framework/BrowserHost.h"

#include "framework/DetachedThread.h"
#include "framework/JSAPI.h"
#include "framework/script_error.h"

namespace FB {

BrowserHost::BrowserHost() : m_mainThread(std::this_thread::get_id()) {}

BrowserHost::~BrowserHost() {
    // Nothing queued may outlive the host; waiting callers are released.
    shutdown();
}

bool BrowserHost::ScheduleOnMainThread(std::function<void()> call) {
    return enqueue(Call{std::move(call), {}});
}

bool BrowserHost::ScheduleOnMainThreadAfter(std::chrono::milliseconds delay, std::function<void()> call) {
    if (isShutDown())
        return false;
    std::weak_ptr<BrowserHost> weak = weak_from_this();
    startDetachedThread([weak, delay, call = std::move(call)]() mutable {
        std::this_thread::sleep_for(delay);
        if (BrowserHostPtr host = weak.lock())
            host->ScheduleOnMainThread(std::move(call));
    });
    return true;
}

bool BrowserHost::enqueue(Call call) {
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        if (m_shutDown)
            return false;
        m_queue.push_back(std::move(call));
        if (m_signalPending)
            return true;
        m_signalPending = true;
    }
    // One signal stands for every call queued until the main thread takes
    // the queue, so the browser sees few posts and the order is ours.
    auto* self = new std::weak_ptr<BrowserHost>(weak_from_this());
    if (!self->expired() && _scheduleAsyncCall(&BrowserHost::queuedCallsThunk, self))
        return true;
    delete self;
    // The browser refused: nothing queued can be delivered any more.
    dropQueuedCalls(false);
    return false;
}

void BrowserHost::dropQueuedCalls(bool shutDown) {
    std::deque<Call> dropped;
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        if (shutDown)
            m_shutDown = true;
        m_signalPending = false;
        dropped.swap(m_queue);
    }
    for (Call& c : dropped) {
        if (c.cancel)
            c.cancel();
    }
    // The dropped calls, and the objects they held, are released here,
    // outside the lock: their destructors may queue again.
}

void BrowserHost::queuedCallsThunk(void* data) {
    std::unique_ptr<std::weak_ptr<BrowserHost>> self(static_cast<std::weak_ptr<BrowserHost>*>(data));
    if (BrowserHostPtr host = self->lock())
        host->runQueuedCalls();
}

void BrowserHost::runQueuedCalls() {
    std::deque<Call> batch;
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        batch.swap(m_queue);
        m_signalPending = false;
    }
    while (!batch.empty()) {
        Call call = std::move(batch.front());
        batch.pop_front();
        if (isShutDown()) {
            if (call.cancel)
                call.cancel();
            continue;
        }
        try {
            call.run();
        } catch (...) {
            // A call that the page could not take is dropped.
        }
    }
}

void BrowserHost::runSynchronously(std::function<void()> work) {
    if (isMainThread()) {
        if (isShutDown())
            throw script_error("The browser host has shut down");
        work();
        return;
    }
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        bool finished = false;
        bool cancelled = false;
        std::exception_ptr error;
    };
    auto state = std::make_shared<State>();
    Call call;
    call.run = [state, &work] {
        std::exception_ptr error;
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> guard(state->lock);
        state->error = error;
        state->finished = true;
        state->changed.notify_all();
    };
    call.cancel = [state] {
        std::lock_guard<std::mutex> guard(state->lock);
        state->cancelled = true;
        state->changed.notify_all();
    };
    if (!enqueue(std::move(call)))
        throw script_error("The browser host has shut down");
    std::unique_lock<std::mutex> guard(state->lock);
    state->changed.wait(guard, [&] { return state->finished || state->cancelled; });
    if (state->cancelled)
        throw script_error("The browser host has shut down");
    if (state->error)
        std::rethrow_exception(state->error);
}

void BrowserHost::shutdown() {
    dropQueuedCalls(true);
}

bool BrowserHost::isShutDown() const {
    return m_shutDown.load();
}

void BrowserHost::retainJSAPIPtr(const JSAPIPtr& obj) {
    std::lock_guard<std::mutex> guard(m_retainLock);
    m_retained.push_back(obj);
}

void BrowserHost::releaseJSAPIPtr(const JSAPIPtr& obj) {
    JSAPIPtr released;
    std::lock_guard<std::mutex> guard(m_retainLock);
    for (auto it = m_retained.begin(); it != m_retained.end(); ++it) {
        if (*it == obj) {
            released = std::move(*it);
            m_retained.erase(it);
            break;
        }
    }
    // released goes after the guard: its destructor may call back here.
    (void)released;
}

void BrowserHost::freeRetainedObjects() {
    std::vector<JSAPIPtr> released;
    {
        std::lock_guard<std::mutex> guard(m_retainLock);
        released.swap(m_retained);
    }
}

} // namespace FB
