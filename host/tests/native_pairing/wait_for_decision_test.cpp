#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "env_guard.hpp"
#include "native_pairing/native_pairing.hpp"

using namespace strevalix_host::native_pairing;
using strevalix_host::DecisionNotifier;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

std::string fp_of(int i) {
    return fmt::format("{:064x}", i);
}

// An io_context run by `threads` threads for the test's lifetime.
class Runtime {
  public:
    explicit Runtime(int threads = 2) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
    }
    ~Runtime() {
        work_.reset();
        io.stop();
        for (auto& t : threads_) t.join();
    }
    asio::io_context io;

  private:
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io);
    std::vector<std::thread> threads_;
};

// Waits until `n` waits are registered on the notifier.
void wait_registered(NativePairing& p, std::size_t n) {
    for (int i = 0; i < 10000 && p.decisions().waiting() < n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GE(p.decisions().waiting(), n);
}

struct Fixture {
    sxtest::TempDir dir;
    std::shared_ptr<NativePairing> p =
        NativePairing::load_with(dir.path() / "paired.json", std::nullopt, false);
    Runtime rt;

    std::future<PairingDecision> wait(const std::string& f, MonoClock::duration timeout) {
        return asio::co_spawn(rt.io, p->wait_for_decision(f, timeout), asio::use_future);
    }
};

}  // namespace

TEST(WaitForDecision, ApproveDenyEvictAndTimeout) {
    Fixture fx;
    // Approved from another thread long before the deadline.
    fx.p->note_pending("Deck", fp_of(1), std::nullopt);
    auto approved = fx.wait(fp_of(1), 60s);
    wait_registered(*fx.p, 1);
    ASSERT_TRUE(fx.p->add("Deck", fp_of(1)));
    ASSERT_EQ(approved.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(approved.get(), PairingDecision::Approved);

    // Denied.
    fx.p->note_pending("Phone", fp_of(2), std::nullopt);
    auto denied = fx.wait(fp_of(2), 60s);
    wait_registered(*fx.p, 1);
    ASSERT_TRUE(fx.p->deny(fx.p->pending().front().id));
    ASSERT_EQ(denied.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(denied.get(), PairingDecision::Denied);

    // Evicted by a fifth device from the same address: woken at once.
    const auto addr = asio::ip::make_address("198.51.100.7");
    for (int i = 10; i < 14; ++i) fx.p->note_pending("d", fp_of(i), addr);
    std::vector<std::future<PairingDecision>> parked;
    for (int i = 10; i < 14; ++i) parked.push_back(fx.wait(fp_of(i), 60s));
    wait_registered(*fx.p, 4);
    fx.p->note_pending("d", fp_of(14), addr);  // all parked: the oldest (fp 10) goes
    ASSERT_EQ(parked[0].wait_for(10s), std::future_status::ready);
    EXPECT_EQ(parked[0].get(), PairingDecision::Evicted);
    // The others went back to waiting; a denial of all of them ends them.
    for (auto& r : fx.p->pending()) fx.p->deny(r.id);
    for (std::size_t i = 1; i < parked.size(); ++i) {
        ASSERT_EQ(parked[i].wait_for(10s), std::future_status::ready);
        EXPECT_EQ(parked[i].get(), PairingDecision::Denied);
    }

    // Nobody decides: the deadline answers.
    fx.p->note_pending("Slow", fp_of(3), std::nullopt);
    const auto t0 = std::chrono::steady_clock::now();
    auto timed_out = fx.wait(fp_of(3), 150ms);
    ASSERT_EQ(timed_out.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(timed_out.get(), PairingDecision::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);

    // Already paired or no request at all: answered without waiting.
    EXPECT_EQ(fx.wait(fp_of(1), 60s).get(), PairingDecision::Approved);
    EXPECT_EQ(fx.wait(fp_of(99), 60s).get(), PairingDecision::Denied);
    // Nothing stays registered once every wait is over (a finished wait's
    // timer may take a moment to release it).
    for (int i = 0; i < 5000 && fx.p->decisions().waiting() != 0; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(fx.p->decisions().waiting(), 0u);
}

// A parked request that outlives the pending lifetime ends its wait as
// expired, told apart from a denial, at the next wake-up.
TEST(WaitForDecision, ARequestTooOldEndsAsExpired) {
    sxtest::TempDir dir;
    auto clock = std::make_shared<std::atomic<std::int64_t>>(0);
    auto p = NativePairing::load_with(dir.path() / "paired.json", std::nullopt, false, [clock] {
        return MonoClock::time_point(std::chrono::seconds(clock->load()));
    });
    Runtime rt;
    p->note_pending("Old", fp_of(1), std::nullopt);
    p->note_pending("Other", fp_of(2), std::nullopt);
    auto waited = asio::co_spawn(rt.io, p->wait_for_decision(fp_of(1), 60s), asio::use_future);
    wait_registered(*p, 1);
    clock->store(kPendingLifetime.count() + 1);
    // Any wake-up makes the waiter look again.
    ASSERT_TRUE(p->add("Other", fp_of(2)));
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waited.get(), PairingDecision::Expired);
}

TEST(WaitForDecision, AbandonedWaitUnparks) {
    Fixture fx;
    const auto addr = asio::ip::make_address("203.0.113.5");
    // Four requests from one address; the newest waits and is then
    // abandoned. The fifth knock evicts the oldest unparked request, so it
    // takes the abandoned one only if that was unparked (were it still
    // parked, the oldest of all, fp 1, would go).
    for (int i : {1, 2, 3, 0}) {
        fx.p->note_pending("d", fp_of(i), addr);
        std::this_thread::sleep_for(2ms);
    }
    for (int i = 1; i < 4; ++i) fx.p->set_parked(fp_of(i), true);

    // Cancelled by a competing operation (the connection closing first).
    auto race = asio::co_spawn(
        fx.rt.io,
        [&]() -> asio::awaitable<int> {
            asio::steady_timer closed(co_await asio::this_coro::executor, 100ms);
            auto r = co_await (fx.p->wait_for_decision(fp_of(0), 60s) ||
                               closed.async_wait(asio::use_awaitable));
            co_return static_cast<int>(r.index());
        },
        asio::use_future);
    ASSERT_EQ(race.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(race.get(), 1);  // the "connection" won, well before 60 s
    fx.p->note_pending("d", fp_of(4), addr);
    std::vector<std::string> left;
    for (auto& r : fx.p->pending()) left.push_back(r.fingerprint);
    EXPECT_EQ(left, (std::vector<std::string>{fp_of(1), fp_of(2), fp_of(3), fp_of(4)}));
}

TEST(WaitForDecision, DestroyedRuntimeUnparks) {
    sxtest::TempDir dir;
    auto p = NativePairing::load_with(dir.path() / "paired.json", std::nullopt, false);
    const auto addr = asio::ip::make_address("203.0.113.6");
    for (int i : {1, 2, 3, 0}) {
        p->note_pending("d", fp_of(i), addr);
        std::this_thread::sleep_for(2ms);
    }
    for (int i = 1; i < 4; ++i) p->set_parked(fp_of(i), true);
    {
        asio::io_context io;
        asio::co_spawn(io, p->wait_for_decision(fp_of(0), 60s), asio::detached);
        io.run_for(50ms);  // parks, then the runtime goes away mid-wait
    }
    p->note_pending("d", fp_of(4), addr);
    std::vector<std::string> left;
    for (auto& r : p->pending()) left.push_back(r.fingerprint);
    EXPECT_EQ(left, (std::vector<std::string>{fp_of(1), fp_of(2), fp_of(3), fp_of(4)}));
}

TEST(WaitForDecision, ManyWaitersAgainstConcurrentDecisions) {
    Fixture fx;
    constexpr int kDevices = 24;
    for (int i = 0; i < kDevices; ++i) fx.p->note_pending("d", fp_of(i), std::nullopt);
    std::vector<std::future<PairingDecision>> waits;
    for (int i = 0; i < kDevices; ++i) waits.push_back(fx.wait(fp_of(i), 60s));
    wait_registered(*fx.p, kDevices);
    // Even devices approved, odd ones denied, from several threads at once.
    std::vector<std::thread> deciders;
    for (int t = 0; t < 4; ++t) {
        deciders.emplace_back([&, t] {
            for (int i = t; i < kDevices; i += 4) {
                if (i % 2 == 0) {
                    ASSERT_TRUE(fx.p->add("d", fp_of(i)));
                } else {
                    std::optional<std::uint32_t> id;
                    for (auto& r : fx.p->pending()) {
                        if (r.fingerprint == fp_of(i)) id = r.id;
                    }
                    ASSERT_TRUE(id);
                    fx.p->deny(*id);
                }
            }
        });
    }
    for (auto& t : deciders) t.join();
    for (int i = 0; i < kDevices; ++i) {
        ASSERT_EQ(waits[static_cast<std::size_t>(i)].wait_for(10s), std::future_status::ready) << i;
        EXPECT_EQ(waits[static_cast<std::size_t>(i)].get(),
                  i % 2 == 0 ? PairingDecision::Approved : PairingDecision::Denied)
            << i;
    }
    EXPECT_TRUE(fx.p->pending().empty());
}

TEST(DecisionNotifier, WakeBetweenTicketAndWaitIsNotLost) {
    Runtime rt(1);
    DecisionNotifier n;
    const auto ticket = n.ticket();
    n.notify_all();  // before the wait starts
    auto f = n.async_wait(rt.io.get_executor(), ticket, std::chrono::steady_clock::now() + 60s,
                          asio::use_future);
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(f.get());
    // A fresh ticket does not see the old notification.
    auto g = n.async_wait(rt.io.get_executor(), n.ticket(), std::chrono::steady_clock::now() + 50ms,
                          asio::use_future);
    ASSERT_EQ(g.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(g.get());
}
