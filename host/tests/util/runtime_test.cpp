// The runtime: named workers, the blocking pool and stopping.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "util/named_thread.hpp"
#include "util/runtime.hpp"

namespace {

using namespace strevalix_host;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// Both forms of one thread's name, taken together: full keeps every byte, while os is the copy
// that Linux cuts to 15 bytes.
struct Names {
    std::string full;
    std::string os;
};

Names here() {
    // Linux thread names take at most 16 bytes with the terminating NUL, so 32 are enough for
    // pthread_getname_np(). Zeroing the buffer leaves an empty string if the call fails.
    char buf[32] = {};
    ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
    return {current_thread_name(), buf};
}

// Both names are longer than 15 bytes and still differ after the cut, "test-runtime-wo" against
// "test-runtime-bl", so the OS name alone tells a worker from a pool thread.
Runtime::Options small(std::size_t workers = 1, std::size_t blocking = 1) {
    return {"test-runtime-worker", workers, "test-runtime-blocking-pool", blocking};
}

// Bounds the wait on another thread. After 20 s there is no T to return and f.get() would block
// for good, so a timeout records the failure and ends the whole process.
template <class T>
T await_runtime(std::future<T>& f) {
    if (f.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "runtime did not answer";
        std::abort();
    }
    return f.get();
}

TEST(Runtime, WorkersAndBlockingJobsRunOnTheirNamedThreads) {
    Runtime rt(small(2, 2));
    std::promise<Names> worker;
    // Capturing the local promise by reference holds because the test waits for its value before
    // leaving the scope.
    asio::post(rt.executor(), [&] { worker.set_value(here()); });
    auto w = worker.get_future();
    const Names wn = await_runtime(w);
    EXPECT_EQ(wn.full, "test-runtime-worker");
    EXPECT_EQ(wn.os, "test-runtime-wo");

    struct Hops {
        Names before, job, after;
    };
    // A coroutine lambda keeps its captures in the closure object, not in the coroutine frame.
    // This closure is a temporary that lives to the end of the full expression, and block_on()
    // returns the result within it, so the captured rt stays valid across the suspension.
    auto hops = rt.block_on([&]() -> asio::awaitable<Hops> {
        Hops h;
        h.before = here();
        h.job = co_await rt.blocking([] { return here(); });
        // Taken after the co_await, this shows which thread resumed the coroutine: it must be a
        // worker again, not the pool thread that finished the job.
        h.after = here();
        co_return h;
    }());
    EXPECT_EQ(hops.before.full, "test-runtime-worker");
    EXPECT_EQ(hops.job.full, "test-runtime-blocking-pool");
    EXPECT_EQ(hops.job.os, "test-runtime-bl");
    EXPECT_EQ(hops.after.full, "test-runtime-worker") << "resumed off the workers";
}

TEST(Runtime, BlockingJobsReturnValuesVoidAndExceptions) {
    Runtime rt(small());
    // Without a default constructor, the job's result cannot be kept in a default-constructed slot
    // and assigned later. The unique_ptr job below likewise requires that a result is moved and
    // not copied.
    struct NoDefault {
        explicit NoDefault(int v) : v(v) {}
        int v;
    };
    const int sum = rt.block_on([&]() -> asio::awaitable<int> {
        int ran = 0;
        co_await rt.blocking([&] { ran = 1; });
        auto nd = co_await rt.blocking([] { return NoDefault(41); });
        auto owned = co_await rt.blocking([] { return std::make_unique<int>(100); });
        bool threw = false;
        try {
            co_await rt.blocking([]() -> int { throw std::runtime_error("job failed"); });
        } catch (const std::runtime_error& e) {
            threw = std::string(e.what()) == "job failed";
        }
        // Each outcome adds its own amount: 1 for the void job, 41, 100, and 1000 for the caught
        // exception. A sum of 142 instead of 1142 would mean the exception did not arrive with its
        // message.
        co_return ran + nd.v + *owned + (threw ? 1000 : 0);
    }());
    EXPECT_EQ(sum, 1142);
}

// Runs detached, so it takes the shared_ptr by value and its frame shares ownership of the
// promise. The timer uses the coroutine's own executor and can fire only while a thread of that
// executor is free.
asio::awaitable<void> release_after(std::shared_ptr<std::promise<void>> released,
                                    std::chrono::milliseconds delay) {
    asio::steady_timer t(co_await asio::this_coro::executor, delay);
    co_await t.async_wait(asio::use_awaitable);
    released->set_value();
}

// Counts live coroutine frames: a local Frame raises the counter when the body starts and lowers
// it when the coroutine ends or its suspended frame is destroyed. The counter is shared so that it
// can be read after the runtime is gone.
struct Frame {
    std::shared_ptr<std::atomic<int>> n;
    explicit Frame(std::shared_ptr<std::atomic<int>> c) : n(std::move(c)) { ++*n; }
    ~Frame() { --*n; }
};

// Stays suspended on a job that reports its start, sleeps 50 ms and then sets finished. The caller
// stops the runtime during that sleep, so the line after the co_await must never run.
asio::awaitable<void> wait_on_slow_job(Runtime& rt, std::shared_ptr<std::atomic<int>> frames,
                                       std::latch& started, std::atomic<bool>& finished) {
    Frame f(std::move(frames));
    co_await rt.blocking([&] {
        started.count_down();
        std::this_thread::sleep_for(50ms);
        finished = true;
    });
    ADD_FAILURE() << "resumed after stop";
}

// With one worker, a blocking job that waits on the worker must not run on
// the worker, or neither could go on.
TEST(Runtime, ABlockingJobDoesNotHoldUpTheWorkers) {
    Runtime rt(small(1, 1));
    auto released = std::make_shared<std::promise<void>>();
    auto gate = released->get_future().share();
    const bool done = rt.block_on([&]() -> asio::awaitable<bool> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, release_after(released, 20ms), asio::detached);
        // The job holds its own copy of the shared future. Were it to occupy the single worker,
        // the 20 ms timer could not fire and the wait would give false after 20 s, so the test
        // would fail rather than hang.
        auto op = rt.blocking([gate] { return gate.wait_for(20s) == std::future_status::ready; });
        co_return co_await std::move(op);
    }());
    EXPECT_TRUE(done);
}

// The counter, flag and latch are declared outside the inner scope because the job and the
// coroutine use them until the runtime is destroyed.
TEST(Runtime, StopWaitsForTheRunningBlockingJobAndDropsSuspendedCoroutines) {
    auto frames = std::make_shared<std::atomic<int>>(0);
    std::atomic<bool> job_finished{false};
    std::latch job_started(1);
    {
        Runtime rt(small(2, 1));
        asio::co_spawn(rt.executor(), wait_on_slow_job(rt, frames, job_started, job_finished),
                       asio::detached);
        // Makes sure the job is already running when stop() is called; otherwise a job that had
        // not begun could be missed and nothing would be tested.
        job_started.wait();
        rt.stop();
        EXPECT_TRUE(job_finished) << "stop returned while a blocking job ran";
        rt.stop();  // a second stop is harmless
    }
    EXPECT_EQ(*frames, 0) << "the suspended coroutine was not destroyed";
}

TEST(Runtime, StopFromAWorkerDoesNotDeadlock) {
    auto rt = std::make_unique<Runtime>(small(2, 2));
    std::promise<void> asked;
    asio::post(rt->executor(), [&] {
        // A worker cannot join itself, so stop() has to return here without waiting for its own
        // thread. The promise is set only after that return, and a deadlock shows as a timeout in
        // await_runtime().
        rt->stop();
        asked.set_value();
    });
    auto f = asked.get_future();
    await_runtime(f);
    EXPECT_TRUE(rt->stopping());
    rt.reset();  // joins from the owning thread
}

TEST(Runtime, RunBlockingFindsThePoolOfTheRuntimeThatRunsTheCoroutine) {
    EXPECT_EQ(Runtime::current(), nullptr) << "the test's own thread belongs to no runtime";
    Runtime rt(small(2, 1));
    struct Seen {
        Runtime* worker = nullptr;
        Names job;
        Runtime* in_job = nullptr;
        Names after;
    };
    auto seen = rt.block_on([]() -> asio::awaitable<Seen> {
        Seen s;
        s.worker = Runtime::current();
        // The job writes to s in the coroutine's frame, which stays in place because the coroutine
        // is suspended until the job is done.
        auto op = run_blocking([&s] {
            s.in_job = Runtime::current();
            return here();
        });
        s.job = co_await std::move(op);
        s.after = here();
        co_return s;
    }());
    EXPECT_EQ(seen.worker, &rt);
    EXPECT_EQ(seen.in_job, &rt);
    EXPECT_EQ(seen.job.full, "test-runtime-blocking-pool");
    EXPECT_EQ(seen.after.full, "test-runtime-worker");

    // A bare io_context has no pool: the job runs where the coroutine runs.
    asio::io_context io;
    // Two ids that were never assigned would compare equal, so the last check against the test's
    // own thread id is what proves that the job ran.
    std::thread::id coroutine_thread, job_thread;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            coroutine_thread = std::this_thread::get_id();
            auto op = run_blocking([&] { job_thread = std::this_thread::get_id(); });
            co_await std::move(op);
        },
        asio::detached);
    io.run();
    EXPECT_EQ(job_thread, coroutine_thread);
    EXPECT_EQ(job_thread, std::this_thread::get_id());
}

TEST(NamedThread, OsNameIsTheFirst15BytesAndTheFullNameIsKept) {
    // The limit is tested on both sides: 15 bytes survive whole, while 16 lose the last one.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"short", "short"},
        {"exactly-15-byte", "exactly-15-byte"},
        {"sixteen-bytes-xx", "sixteen-bytes-x"},
        {"strevalix-session-control", "strevalix-sessi"},
    };
    for (const auto& [full, os] : cases) {
        std::promise<Names> seen;
        NamedThread t(full, [&](std::stop_token) { seen.set_value(here()); });
        EXPECT_EQ(t.name(), full);
        auto f = seen.get_future();
        const Names n = await_runtime(f);
        EXPECT_EQ(n.full, full);
        EXPECT_EQ(n.os, os);
    }
}

TEST(NamedThread, DestructionStopsAndJoinsDetachLetsItRun) {
    std::atomic<bool> left{false};
    {
        // The loop ends only on a stop request, so a destructor that joined without asking for a
        // stop would hang here.
        NamedThread t("stopper", [&](std::stop_token stop) {
            while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
            left = true;
        });
    }
    EXPECT_TRUE(left) << "destructor returned before the thread ended";

    auto release = std::make_shared<std::promise<void>>();
    auto ended = std::make_shared<std::promise<bool>>();
    auto ended_f = ended->get_future();
    {
        // The closure owns its future and shares the other promise, so the detached thread needs
        // nothing from the scope that started it.
        NamedThread t("detached", [gate = release->get_future(), ended](std::stop_token stop) {
            gate.wait();
            ended->set_value(stop.stop_requested());
        });
        t.detach();
        EXPECT_FALSE(t.joinable());
    }
    // Released only after t is destroyed, so the thread reads its stop token when the destructor
    // has already run.
    release->set_value();
    EXPECT_FALSE(await_runtime(ended_f)) << "a detached thread was asked to stop";
}

}  // namespace
