// PlaneJoin on a real runtime: which result wins, which planes are
// cancelled and how, and stop requests.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/plane_join.hpp"
#include "util/runtime.hpp"

namespace {

namespace asio = boost::asio;
using strevalix_host::PlaneJoin;
using strevalix_host::Result;
using strevalix_host::Runtime;

// What happened to one plane.
struct Seen {
    // Atomic because the planes run on the runtime while the test's threads read the flags.
    std::atomic<bool> started{false};
    std::atomic<bool> cancelled{false};  // by Asio cancellation
    std::atomic<bool> ended{false};
};

// A plane that listens until it is cancelled (like an accept loop), then
// returns success.
PlaneJoin::Body listener(std::shared_ptr<Seen> seen) {
    // A lambda coroutine reads its captures through the closure object, not from its own frame, so
    // the Body has to stay alive for as long as the coroutine runs.
    return [seen]() -> asio::awaitable<Result<void>> {
        seen->started = true;
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
        // as_tuple hands the error back as a value; a thrown one would skip the lines below and
        // leave ended false.
        auto [ec] = co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) seen->cancelled = true;
        seen->ended = true;
        co_return Result<void>{};
    };
}

// A plane that yields once and then returns `result`.
PlaneJoin::Body finishing(std::shared_ptr<Seen> seen, Result<void> result) {
    return [seen, result]() -> asio::awaitable<Result<void>> {
        seen->started = true;
        // Goes through the executor's queue once, so the result comes after a suspension and not
        // straight from the first resume.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        seen->ended = true;
        co_return result;
    };
}

// A plane whose wait follows no Asio cancellation: only its own cancel
// action (setting the promise) ends it.
struct Deaf {
    std::promise<void> release;
    // Initialised from release, so it must stay declared after it.
    std::shared_future<void> released = release.get_future().share();
};

PlaneJoin::Body deaf(std::shared_ptr<Seen> seen, std::shared_ptr<Deaf> d, Runtime& rt) {
    return [seen, d, &rt]() -> asio::awaitable<Result<void>> {
        seen->started = true;
        // Waiting in the coroutine itself would block an executor thread. The copy of d keeps the
        // promise alive until the wait returns.
        auto op = rt.blocking([d] { d->released.wait(); });
        co_await std::move(op);
        seen->ended = true;
        co_return Result<void>{};
    };
}

TEST(PlaneJoin, TheFirstErrorCancelsTheOthersAndIsTheResult) {
    Runtime rt({});
    // Both orders are tried, so that the result cannot depend on the failing plane's place among
    // the others.
    for (bool error_first : {true, false}) {
        SCOPED_TRACE(error_first ? "failing plane added first" : "failing plane added last");
        auto a = std::make_shared<Seen>();
        auto b = std::make_shared<Seen>();
        auto failing = std::make_shared<Seen>();
        PlaneJoin join(rt.executor());
        if (error_first) join.add(finishing(failing, strevalix_host::err("bind: taken")));
        join.add(listener(a));
        join.add(listener(b));
        if (!error_first) join.add(finishing(failing, strevalix_host::err("bind: taken")));
        const auto r = join.run();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "bind: taken");
        // run() returned only after the cancelled planes had ended.
        EXPECT_TRUE(a->cancelled && a->ended);
        EXPECT_TRUE(b->cancelled && b->ended);
    }
}

TEST(PlaneJoin, SuccessesAreSetAsideUntilAllEnd) {
    Runtime rt({});
    auto a = std::make_shared<Seen>();
    auto b = std::make_shared<Seen>();
    PlaneJoin join(rt.executor());
    join.add(finishing(a, Result<void>{}));
    join.add(finishing(b, Result<void>{}));
    EXPECT_TRUE(join.run());
    // Had the first success ended the join, the other plane could have been cut off before setting
    // ended.
    EXPECT_TRUE(a->ended && b->ended);
    EXPECT_FALSE(a->cancelled || b->cancelled);
}

TEST(PlaneJoin, AnErrorAfterASuccessIsStillTheResult) {
    Runtime rt({});
    auto ok = std::make_shared<Seen>();
    auto failing = std::make_shared<Seen>();
    auto deaf_seen = std::make_shared<Seen>();
    auto d = std::make_shared<Deaf>();
    PlaneJoin join(rt.executor());
    join.add(finishing(ok, Result<void>{}));
    // The deaf plane holds the join until the failure cancels it through its
    // own action.
    join.add(deaf(deaf_seen, d, rt), [d] { d->release.set_value(); });
    join.add(finishing(failing, strevalix_host::err("QUIC server endpoint: taken")));
    const auto r = join.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "QUIC server endpoint: taken");
    // Shows that run() waited: the failure runs the cancel action, set_value wakes the blocking
    // wait, and only then can the plane end.
    EXPECT_TRUE(deaf_seen->ended);
}

TEST(PlaneJoin, StopCancelsEveryPlaneAndSucceeds) {
    Runtime rt({});
    auto a = std::make_shared<Seen>();
    auto deaf_seen = std::make_shared<Seen>();
    auto d = std::make_shared<Deaf>();
    std::atomic<int> cancel_actions{0};
    PlaneJoin join(rt.executor());
    join.add(listener(a), [&] { ++cancel_actions; });
    join.add(deaf(deaf_seen, d, rt), [&, d] {
        ++cancel_actions;
        // A promise takes a value once and a second call throws std::future_error, so this action
        // must not run twice.
        d->release.set_value();
    });
    // run() blocks the test's thread, so the stop comes from another. It waits for both planes to
    // start, because an earlier stop could keep them from running at all.
    std::thread stopper([&] {
        while (!a->started || !deaf_seen->started) std::this_thread::yield();
        join.stop();
        join.stop();  // a second request changes nothing
    });
    // Not ASSERT_TRUE: returning here would destroy a joinable thread, which calls std::terminate.
    EXPECT_TRUE(join.run());
    stopper.join();
    EXPECT_TRUE(a->cancelled && a->ended);
    EXPECT_TRUE(deaf_seen->ended);
    // One action per plane: two planes and two stop() calls give 2, not 4.
    EXPECT_EQ(cancel_actions, 2);
}

TEST(PlaneJoin, AStopBeforeRunStartsNothing) {
    Runtime rt({});
    auto a = std::make_shared<Seen>();
    PlaneJoin join(rt.executor());
    join.add(listener(a));
    // The request is remembered until run(), which then returns success without entering the body.
    join.stop();
    EXPECT_TRUE(join.run());
    EXPECT_FALSE(a->started);
}

TEST(PlaneJoin, AnExceptionEndsThePlaneAsAnError) {
    Runtime rt({});
    auto a = std::make_shared<Seen>();
    PlaneJoin join(rt.executor());
    join.add(listener(a));
    // The co_return is never reached, but without it the lambda would be no coroutine and would
    // throw when called, before there is an awaitable.
    join.add([]() -> asio::awaitable<Result<void>> {
        throw std::runtime_error("plane broke");
        co_return Result<void>{};
    });
    const auto r = join.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "plane broke");
    // A thrown error cancels the other planes just as a returned one does.
    EXPECT_TRUE(a->cancelled);
}

}  // namespace
