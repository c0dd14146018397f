// FB::BrowserHost: the plug-in instance's link to its browser: the page's
// window, and the browser's main thread, onto which calls from any thread
// are carried.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/DOM.h"
#include "framework/MainThreadCall.h"
#include "framework/SlimLock.h"
#include "framework/variant.h"

namespace FB {

class BrowserHost : public std::enable_shared_from_this<BrowserHost> {
public:
    // The thread that makes the host is its main thread.
    BrowserHost();
    BrowserHost(const BrowserHost&) = delete;
    BrowserHost& operator=(const BrowserHost&) = delete;
    virtual ~BrowserHost();

    bool isMainThread() const { return std::this_thread::get_id() == m_mainThread; }
    std::thread::id mainThreadId() const { return m_mainThread; }

    // The page's window; empty when the page has none to give. A host that
    // cannot reach the window at all raises script_error.
    virtual DOM::WindowPtr getDOMWindow() = 0;

    // Queues a call to the main thread, after every call queued before it,
    // and returns at once. Gives false, dropping the call, once shut down.
    bool ScheduleOnMainThread(MainThreadCall call);

    // Queues the call to the main thread once the delay has passed; false
    // once shut down. Hosts with a timer of their own override it; this one
    // waits on a detached thread of its own.
    virtual bool ScheduleOnMainThreadAfter(std::chrono::milliseconds delay, std::function<void()> call);

    // Runs the call on the main thread and gives its result to the caller,
    // who waits meanwhile; on the main thread itself the call runs inline,
    // as it is. An error of the call reaches the caller. Raises script_error
    // when the host is shut down before the call could run.
    template <class F> std::invoke_result_t<F> CallOnMainThread(F&& call);

    // From now on queued and new calls are dropped without notice; callers
    // waiting in CallOnMainThread are released with an error.
    void shutdown();
    bool isShutDown() const;

    // Script objects that the host keeps alive for the browser until the
    // plug-in object is released.
    void retainJSAPIPtr(const JSAPIPtr& obj);
    void releaseJSAPIPtr(const JSAPIPtr& obj);
    void freeRetainedObjects();

protected:
    // The host's own way to have fn(data) called once on the main thread,
    // soon. Gives false when the browser refuses.
    virtual bool _scheduleAsyncCall(void (*fn)(void*), void* data) = 0;

    // Runs what is queued; main thread only. Hosts whose primitive is a
    // message loop of their own may call it directly.
    void runQueuedCalls();

private:
    // Empties the queue, releasing waiting callers; shutDown also refuses
    // every later call.
    void dropQueuedCalls(bool shutDown);
    void refuseIfShutDown() const;
    // Off the main thread: queues run(work) and waits until it has run
    // there, or has been dropped.
    void waitForMainThread(void (*run)(void*), void* work);
    template <class W> static void runWork(void* work) { (*static_cast<W*>(work))(); }
    static void queuedCallsThunk(void* data);

    const std::thread::id m_mainThread;
    mutable SlimLock m_queueLock;
    std::vector<MainThreadCall> m_queue;
    bool m_signalPending = false;
    // The main thread's: the last batch, emptied, kept so that the queue
    // grows into memory it already has.
    std::vector<MainThreadCall> m_spare;
    // Read without the lock by threads that poll it.
    std::atomic<bool> m_shutDown{false};

    std::mutex m_retainLock;
    std::vector<JSAPIPtr> m_retained;
};

template <class F> std::invoke_result_t<F> BrowserHost::CallOnMainThread(F&& call) {
    using R = std::invoke_result_t<F>;
    if (isMainThread()) {
        refuseIfShutDown();
        return std::forward<F>(call)();
    }
    // The caller waits until the call has run, so the call and its result
    // stay where they are, on the caller's stack.
    if constexpr (std::is_void_v<R>) {
        auto work = [&] { call(); };
        waitForMainThread(&runWork<decltype(work)>, &work);
    } else {
        std::optional<R> result;
        auto work = [&] { result.emplace(call()); };
        waitForMainThread(&runWork<decltype(work)>, &work);
        return std::move(*result);
    }
}

} // namespace FB
