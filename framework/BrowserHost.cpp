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

namespace {

// A batch's records kept for the next one, up to this many: a burst beyond
// it leaves no memory behind.
constexpr size_t kKeptBatchCapacity = 4096;

// What a caller that waits for the main thread shares with its queued call.
struct Waiting {
    SlimLock lock;
    SlimCondition changed;
    bool finished = false;
    bool cancelled = false;
    std::exception_ptr error;

    void end(bool ran, std::exception_ptr failure) {
        std::lock_guard<SlimLock> guard(lock);
        finished = ran;
        cancelled = !ran;
        error = std::move(failure);
        changed.notify_all();
    }
};

// The queued half of a synchronous call: runs the caller's work, or, dropped
// without running, releases the caller.
class WaitedCall {
public:
    WaitedCall(std::shared_ptr<Waiting> state, void (*run)(void*), void* work)
        : m_state(std::move(state)), m_run(run), m_work(work) {}
    WaitedCall(WaitedCall&&) noexcept = default;
    ~WaitedCall() {
        if (m_state)
            m_state->end(false, nullptr);
    }
    void operator()() {
        std::exception_ptr error;
        try {
            m_run(m_work);
        } catch (...) {
            error = std::current_exception();
        }
        std::shared_ptr<Waiting> state = std::move(m_state);
        state->end(true, error);
    }

private:
    std::shared_ptr<Waiting> m_state;
    void (*m_run)(void*);
    void* m_work;
};

} // namespace

bool BrowserHost::ScheduleOnMainThread(MainThreadCall call) {
    {
        std::lock_guard<SlimLock> guard(m_queueLock);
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
    std::vector<MainThreadCall> dropped;
    {
        std::lock_guard<SlimLock> guard(m_queueLock);
        if (shutDown)
            m_shutDown = true;
        m_signalPending = false;
        dropped.swap(m_queue);
    }
    // The dropped calls, and the objects they held, are released here,
    // outside the lock: their destructors may queue again, and release the
    // callers that wait for them.
}

void BrowserHost::queuedCallsThunk(void* data) {
    std::unique_ptr<std::weak_ptr<BrowserHost>> self(static_cast<std::weak_ptr<BrowserHost>*>(data));
    if (BrowserHostPtr host = self->lock())
        host->runQueuedCalls();
}

void BrowserHost::runQueuedCalls() {
    std::vector<MainThreadCall> batch;
    batch.swap(m_spare);
    {
        std::lock_guard<SlimLock> guard(m_queueLock);
        batch.swap(m_queue);
        m_signalPending = false;
    }
    for (MainThreadCall& call : batch) {
        if (isShutDown())
            break;
        try {
            call();
        } catch (...) {
            // A call that the page could not take is dropped.
        }
        // What the call held goes before the next one runs.
        call.reset();
    }
    // After a shut-down the calls not made go here.
    batch.clear();
    // A call may have run the queue itself meanwhile; the larger batch is
    // kept.
    if (batch.capacity() <= kKeptBatchCapacity && batch.capacity() > m_spare.capacity())
        m_spare.swap(batch);
}

void BrowserHost::refuseIfShutDown() const {
    if (isShutDown())
        throw script_error("The browser host has shut down");
}

void BrowserHost::waitForMainThread(void (*run)(void*), void* work) {
    auto state = std::make_shared<Waiting>();
    if (!ScheduleOnMainThread(WaitedCall(state, run, work)))
        throw script_error("The browser host has shut down");
    std::unique_lock<SlimLock> guard(state->lock);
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
