// The browser host: calls carried to the main thread, in order, and nothing
// after shut-down.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "framework/JSObject.h"
#include "framework/SlimLock.h"
#include "tests/support/HeapBlocks.h"
#include "tests/support/InProcessHost.h"
#include "tests/support/Threads.h"

using test::InProcessHost;

namespace {

using test::Threads;

// A page object whose members do nothing and take nothing from the heap, so
// that what a call costs is the framework's alone.
class QuietObject : public FB::JSObject {
public:
    explicit QuietObject(const FB::BrowserHostPtr& host) : FB::JSObject(host) {}
    std::atomic<int> calls{0};

protected:
    bool HasMethodOnMainThread(const std::string&) const override { return true; }
    bool HasPropertyOnMainThread(const std::string&) const override { return true; }
    FB::variant GetPropertyOnMainThread(const std::string&) override { return FB::variant(7); }
    void SetPropertyOnMainThread(const std::string&, const FB::variant&) override {}
    FB::variant InvokeOnMainThread(const std::string&, const FB::VariantList&) override {
        ++calls;
        return FB::variant();
    }
    std::vector<std::string> getMemberNamesOnMainThread() const override { return {}; }
};

TEST(BrowserHost, EventsFromSeveralThreadsArriveInTheOrderRaised) {
    auto host = InProcessHost::create();
    auto callback = host->makeCallback();
    const int threads = 4, perThread = 500;
    // Raising under one lock gives the events a total order to compare with.
    std::mutex raiseLock;
    int nextTicket = 0;
    Threads workers;
    for (int t = 0; t < threads; ++t) {
        workers.list.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                std::lock_guard<std::mutex> guard(raiseLock);
                callback->InvokeAsync("event", {nextTicket++, t, i});
            }
        });
    }
    // Delivered while the workers still raise.
    ASSERT_TRUE(host->pumpUntil([&] { return callback->count() == size_t(threads * perThread); }));
    workers.join();
    const auto calls = callback->calls();
    for (size_t k = 0; k < calls.size(); ++k) {
        ASSERT_EQ(calls[k].method, "event");
        ASSERT_EQ(calls[k].args.at(0).convert_cast<int>(), int(k));
        ASSERT_EQ(calls[k].thread, std::this_thread::get_id());
    }
}

TEST(BrowserHost, AsynchronousCallFromTheMainThreadWaitsForThePump) {
    auto host = InProcessHost::create();
    auto callback = host->makeCallback();
    callback->InvokeAsync("first", {1});
    callback->InvokeAsync("second", {"two", 2.5, true, FB::variant::null()});
    EXPECT_EQ(callback->count(), 0u);
    auto first = callback->next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->method, "first");
    auto second = callback->next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->method, "second");
    EXPECT_EQ(second->texts(), (std::vector<std::string>{"two", "2.5", "true", "<FB::variant_detail::null>"}));
}

TEST(BrowserHost, NothingIsDeliveredAfterShutDownAndNothingFails) {
    auto host = InProcessHost::create();
    auto callback = host->makeCallback();
    callback->InvokeAsync("queuedBefore", {});
    host->shutdown();
    EXPECT_TRUE(host->isShutDown());
    EXPECT_NO_THROW(callback->InvokeAsync("afterOnMain", {}));
    EXPECT_FALSE(host->ScheduleOnMainThread([] { ADD_FAILURE() << "ran after shut-down"; }));
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i)
            callback->InvokeAsync("afterOnWorker", {i});
    });
    worker.join();
    host->pump();
    EXPECT_EQ(callback->count(), 0u);
    // A synchronous call is refused with an error, on either thread.
    EXPECT_THROW(callback->Invoke("sync", {}), FB::script_error);
    std::atomic<bool> refused{false};
    std::thread syncWorker([&] {
        try {
            callback->Invoke("sync", {});
        } catch (const FB::script_error&) {
            refused = true;
        }
    });
    syncWorker.join();
    EXPECT_TRUE(refused);
    EXPECT_EQ(callback->count(), 0u);
}

TEST(BrowserHost, SynchronousCallFromAWorkerRunsOnTheMainThreadAndReturnsItsResult) {
    auto host = InProcessHost::create();
    auto object = host->makeObject();
    std::thread::id ranOn;
    object->setMethod("twice", [&](const FB::VariantList& args) {
        ranOn = std::this_thread::get_id();
        return FB::variant(args.at(0).convert_cast<int>() * 2);
    });
    object->setMethod("fails", [](const FB::VariantList&) -> FB::variant {
        throw FB::script_error("page error");
    });
    std::atomic<bool> done{false};
    int result = 0;
    std::string error;
    std::thread worker([&] {
        result = object->Invoke("twice", {21}).convert_cast<int>();
        try {
            object->Invoke("fails", {});
        } catch (const FB::script_error& e) {
            error = e.what();
        }
        done = true;
    });
    ASSERT_TRUE(host->pumpUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_EQ(result, 42);
    EXPECT_EQ(error, "page error");
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    // On the main thread the call runs inline, without a pump.
    ranOn = std::thread::id();
    EXPECT_EQ(object->Invoke("twice", {5}).convert_cast<int>(), 10);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(host->CallOnMainThread([] { return std::string("inline"); }), "inline");
}

TEST(BrowserHost, ACallMadeOnTheMainThreadTakesNoHeapBlock) {
    auto host = InProcessHost::create();
    auto object = std::make_shared<QuietObject>(host);
    const std::string name = "a method name longer than any short text";
    const FB::VariantList args{1, 2.5};
    const size_t before = test::heap::blocksTaken();
    EXPECT_TRUE(object->HasMethod(name));
    EXPECT_TRUE(object->HasProperty(name));
    EXPECT_EQ(object->GetProperty(name).convert_cast<int>(), 7);
    object->SetProperty(name, args[0]);
    object->Invoke(name, args);
    EXPECT_EQ(test::heap::blocksTaken() - before, 0u);
    EXPECT_EQ(object->calls.load(), 1);
}

TEST(BrowserHost, AnEventsArgumentsAreMovedToThePageNotCopied) {
    auto host = InProcessHost::create();
    auto object = host->makeObject();
    const char* delivered = nullptr;
    object->setMethod("dataRead", [&](const FB::VariantList& args) {
        delivered = args.at(1).cast<std::string>().data();
        return FB::variant();
    });
    std::string text(1000, 'x');
    const char* made = text.data();
    FB::VariantList args = FB::makeVariantList(1, std::move(text));
    ASSERT_EQ(args[1].cast<std::string>().data(), made);
    std::thread worker([&] { FB::invokeAsync(object, "dataRead", std::move(args)); });
    worker.join();
    host->pump();
    // The page reads the very text the worker made.
    EXPECT_EQ(delivered, made);
}

// A page whose every event raises the next keeps a post waiting whenever
// the main thread comes to wait; pumpUntil must still keep its deadline. The
// page stops raising only long after it, so a pumpUntil that returns
// because the posts stopped shows as the page having given up.
TEST(BrowserHost, PumpUntilKeepsItsDeadlineWhilePostsKeepComing) {
    auto host = InProcessHost::create();
    auto object = host->makeObject();
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool gaveUp = false;
    int events = 0;
    object->setMethod("tick", [&](const FB::VariantList&) {
        ++events;
        if (std::chrono::steady_clock::now() < giveUp)
            object->InvokeAsync("tick", FB::VariantList{});
        else
            gaveUp = true;
        return FB::variant();
    });
    object->InvokeAsync("tick", FB::VariantList{});
    EXPECT_FALSE(host->pumpUntil([] { return false; }, std::chrono::milliseconds(200)));
    EXPECT_FALSE(gaveUp) << "pumpUntil came back only once the posts had stopped";
    EXPECT_GT(events, 1);
}

TEST(BrowserHost, QueuingAnEventTakesNoHeapBlockBeyondItsArguments) {
    auto host = InProcessHost::create();
    auto object = std::make_shared<QuietObject>(host);
    const int perRound = 200;
    // Arguments made beforehand, so that the worker's count is the queue's.
    std::vector<FB::VariantList> lists(3 * perRound, FB::VariantList{1, "72,105,10"});
    size_t blocks[3] = {};
    for (int round = 0; round < 3; ++round) {
        std::thread worker([&] {
            const size_t before = test::heap::blocksTaken();
            for (int i = 0; i < perRound; ++i)
                object->InvokeAsync("dataRead", std::move(lists[round * perRound + i]));
            blocks[round] = test::heap::blocksTaken() - before;
        });
        worker.join();
        host->pump();
    }
    EXPECT_EQ(object->calls.load(), 3 * perRound);
    // Once the queue has held that many calls before, a round takes at most
    // the one post to the browser that stands for the whole batch.
    EXPECT_LE(blocks[2], 2u) << "round 1: " << blocks[0] << ", round 2: " << blocks[1];
}

TEST(BrowserHost, AQueuedCallOfAnySizeRunsOnceAndIsReleasedOnce) {
    struct Row {
        const char* name;
        size_t extra; // bytes the callable carries beside its own
        bool shutDown;
    } rows[] = {
        {"small, run", 0, false},
        {"small, dropped at shut-down", 0, true},
        {"larger than a queue record holds, run", 512, false},
        {"larger than a queue record holds, dropped at shut-down", 512, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto host = InProcessHost::create();
        int ran = 0;
        auto held = std::make_shared<int>(0);
        std::weak_ptr<int> watch = held;
        std::vector<char> filler(row.extra, 'x');
        std::thread worker([&] {
            if (row.extra == 0) {
                host->ScheduleOnMainThread([&ran, held] { ++ran; });
            } else {
                std::array<char, 512> carried{};
                std::copy(filler.begin(), filler.end(), carried.begin());
                host->ScheduleOnMainThread([&ran, held, carried] { ran += carried[0] == 'x'; });
            }
        });
        worker.join();
        held.reset();
        EXPECT_FALSE(watch.expired()); // the queued call holds it
        if (row.shutDown)
            host->shutdown();
        host->pump();
        EXPECT_EQ(ran, row.shutDown ? 0 : 1);
        EXPECT_TRUE(watch.expired());
    }
}

TEST(BrowserHost, ShutDownReleasesAWorkerWaitingForTheMainThread) {
    auto host = InProcessHost::create();
    auto console = host->console();
    ASSERT_TRUE(console);
    std::atomic<bool> released{false};
    std::thread worker([&] {
        try {
            console->Invoke("log", {"never passed on"});
        } catch (const FB::script_error&) {
            released = true;
        }
    });
    // The worker's call is queued once the host has been asked to post.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (host->postedCount() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(host->postedCount(), 1u);
    host->shutdown();
    worker.join();
    EXPECT_TRUE(released);
    host->pump();
    EXPECT_TRUE(console->lines().empty());
}

TEST(BrowserHost, ConsoleLineFromAWorkerIsPassedOnBeforeTheWorkerGoesOn) {
    auto host = InProcessHost::create();
    auto console = host->console();
    std::atomic<int> step{0};
    std::thread worker([&] {
        console->Invoke("log", {"from worker"});
        step = 1;
    });
    ASSERT_TRUE(host->pumpUntil([&] { return step.load() == 1; }));
    worker.join();
    EXPECT_EQ(console->lines(), std::vector<std::string>{"from worker"});
}

TEST(BrowserHost, EmptyCallbackObjectReceivesNothing) {
    auto host = InProcessHost::create();
    const size_t before = host->postedCount();
    FB::JSObjectPtr none = FB::variant::null().convert_cast<FB::JSObjectPtr>();
    EXPECT_FALSE(none);
    EXPECT_NO_THROW(FB::invokeAsync(none, "connected", {1, "host", "80"}));
    EXPECT_EQ(host->postedCount(), before);
    EXPECT_EQ(host->pump(), 0u);
}

TEST(BrowserHost, ObjectThatThePageDroppedStillGetsItsEvent) {
    auto host = InProcessHost::create();
    std::vector<std::string> received;
    std::weak_ptr<test::PageObject> watch;
    {
        auto object = host->makeObject();
        object->setMethod("done", [&](const FB::VariantList& args) {
            received.push_back(args.at(0).convert_cast<std::string>());
            return FB::variant();
        });
        watch = object;
        std::thread worker([object] { object->InvokeAsync("done", {"payload"}); });
        worker.join();
    }
    EXPECT_FALSE(watch.expired()); // the queued call holds it
    host->pump();
    EXPECT_EQ(received, std::vector<std::string>{"payload"});
    EXPECT_TRUE(watch.expired());
}

TEST(BrowserHost, RetainedObjectsAreReleasedTogether) {
    auto host = InProcessHost::create();
    std::weak_ptr<FB::JSAPI> a, b, c;
    {
        FB::JSAPIPtr pa = host->makeObject(), pb = host->makeObject(), pc = host->makeObject();
        a = pa, b = pb, c = pc;
        host->retainJSAPIPtr(pa);
        host->retainJSAPIPtr(pb);
        host->retainJSAPIPtr(pc);
        host->releaseJSAPIPtr(pb);
    }
    EXPECT_FALSE(a.expired());
    EXPECT_TRUE(b.expired());
    EXPECT_FALSE(c.expired());
    host->freeRetainedObjects();
    EXPECT_TRUE(a.expired());
    EXPECT_TRUE(c.expired());
}

TEST(BrowserHost, WindowAndConsoleAsThePageGivesThem) {
    auto withConsole = InProcessHost::create(InProcessHost::Page::WithConsole);
    auto window = withConsole->getDOMWindow();
    ASSERT_TRUE(window);
    ASSERT_TRUE(window->getJSObject()->HasProperty("console"));
    auto console = window->getJSObject()->GetProperty("console").convert_cast<FB::JSObjectPtr>();
    console->Invoke("log", {"line"});
    EXPECT_EQ(withConsole->console()->lines(), std::vector<std::string>{"line"});

    auto withoutConsole = InProcessHost::create(InProcessHost::Page::WithoutConsole);
    ASSERT_TRUE(withoutConsole->getDOMWindow());
    EXPECT_FALSE(withoutConsole->getDOMWindow()->getJSObject()->HasProperty("console"));

    EXPECT_FALSE(InProcessHost::create(InProcessHost::Page::NoWindow)->getDOMWindow());
    EXPECT_THROW(InProcessHost::create(InProcessHost::Page::Unreachable)->getDOMWindow(), FB::script_error);
}

TEST(BrowserHost, CallsQueuedForAHostThatIsGoneAreDropped) {
    std::shared_ptr<test::RecordingCallback> callback;
    {
        auto host = InProcessHost::create();
        callback = host->makeCallback();
    }
    EXPECT_FALSE(callback->getHost());
    EXPECT_NO_THROW(callback->InvokeAsync("late", {}));
    EXPECT_THROW(callback->Invoke("late", {}), FB::script_error);
    EXPECT_EQ(callback->count(), 0u);
}

TEST(SlimCondition, WaitsForItsConditionOrItsDeadline) {
    FB::SlimLock lock;
    FB::SlimCondition changed;
    bool ready = false;
    {
        std::unique_lock<FB::SlimLock> guard(lock);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(changed.wait_until(guard, start + std::chrono::milliseconds(50), [&] { return ready; }));
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
        EXPECT_TRUE(guard.owns_lock());
    }
    {
        // The notifier takes the lock only once the wait has let go of it,
        // so the wait ends by its wake, long before its deadline.
        std::unique_lock<FB::SlimLock> guard(lock);
        std::thread notifier([&] {
            std::lock_guard<FB::SlimLock> held(lock);
            ready = true;
            changed.notify_all();
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        EXPECT_TRUE(changed.wait_until(guard, deadline, [&] { return ready; }));
        EXPECT_TRUE(std::chrono::steady_clock::now() < deadline) << "woken, not timed out";
        guard.unlock();
        notifier.join();
    }
}

} // namespace
