// The PIN hand-over gate: the limit of four waiting handshakes and of one
// per address, the count on every way out, the list of who waits, and
// which waiting handshake a PIN goes to.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "gamestream/state/pin_gate.hpp"
#include "log_capture.hpp"
#include "process.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using strevalix_host::PinGate;
using strevalix_host::PinSeeker;
using strevalix_host::pairing::SecretText;

// One waiting handshake on a context of its own; its result once done.
struct Waiter {
    // pin stays empty unless a PIN was taken. end starts as Pin, so it means something only once
    // done is true.
    std::optional<std::string> pin;
    PinGate::End end = PinGate::End::Pin;
    bool done = false;
};

// A seeker from `address` whose certificate fingerprint is made of that
// address's text.
PinSeeker from(const std::string& address) {
    return PinSeeker{asio::ip::make_address(address), "fp-" + address};
}

// Starts gate.take as a coroutine on ctx. Nothing happens until ctx runs, so callers follow up
// with run_until, usually waiting for gate.waiting to rise. A cancel signal passed in has to stay
// alive until the take has ended.
std::shared_ptr<Waiter> spawn_take(asio::io_context& ctx, PinGate& gate,
                                   std::chrono::steady_clock::duration timeout,
                                   const std::string& address,
                                   asio::cancellation_signal* cancel = nullptr) {
    auto w = std::make_shared<Waiter>();
    // The handler holds its own reference to the Waiter, so the result has a place to go even if
    // the caller drops its pointer.
    auto on_done = [w](std::exception_ptr, PinGate::Taken taken) {
        w->done = true;
        w->end = taken.end;
        if (taken.pin) w->pin = taken.pin->get();
    };
    if (cancel) {
        asio::co_spawn(ctx, gate.take(timeout, from(address)),
                       asio::bind_cancellation_slot(cancel->slot(), on_done));
    } else {
        asio::co_spawn(ctx, gate.take(timeout, from(address)), on_done);
    }
    return w;
}

// Runs ctx in 5 ms slices until done holds. Giving up after the 60 seconds is silent, so callers
// check the state they waited for.
void run_until(asio::io_context& ctx, const std::function<bool()>& done) {
    // Generous: a machine under load may hold the test thread back.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < until) {
        ctx.run_for(5ms);
        // A context that ran out of work is stopped, and later runs would return at once without
        // this restart.
        ctx.restart();
    }
}

TEST(PinGate, HandsAPinOnlyToTheOneWaitingHandshake) {
    // The gate is declared before the context here and in the tests below. Handshakes still
    // waiting at the end are destroyed with the context, and their clean-up needs the gate.
    PinGate gate;
    asio::io_context ctx;
    EXPECT_EQ(gate.submit(SecretText(std::string("1234"))), PinGate::Handover::NoneWaiting);
    auto first = spawn_take(ctx, gate, 10s, "10.0.0.1");
    run_until(ctx, [&] { return gate.waiting.load() == 1; });
    auto second = spawn_take(ctx, gate, 10s, "10.0.0.2");
    run_until(ctx, [&] { return gate.waiting.load() == 2; });
    EXPECT_EQ(gate.submit(SecretText(std::string("1234"))), PinGate::Handover::SeveralWaiting);
    // Gives a handshake that was woken by mistake the time to finish; without running the context,
    // done would be false in any case.
    ctx.run_for(20ms);
    EXPECT_FALSE(first->done);
    EXPECT_FALSE(second->done);
}

TEST(PinGate, ASecondPinForTheSameWaiterReplacesTheFirst) {
    PinGate gate;
    asio::io_context ctx;
    auto w = spawn_take(ctx, gate, 10s, "10.0.0.1");
    run_until(ctx, [&] { return gate.waiting.load() == 1; });
    // Both arrive before the waiter runs again.
    EXPECT_EQ(gate.submit(SecretText(std::string("1111"))), PinGate::Handover::Delivered);
    // The context does not run between the two calls, so the waiter still counts as waiting and
    // the second PIN is delivered too, instead of getting NoneWaiting.
    EXPECT_EQ(gate.submit(SecretText(std::string("2222"))), PinGate::Handover::Delivered);
    run_until(ctx, [&] { return w->done; });
    EXPECT_EQ(w->pin, "2222");
    EXPECT_EQ(gate.waiting.load(), 0u);
}

TEST(PinGate, APinItsWaiterDidNotTakeIsDropped) {
    PinGate gate;
    {
        // The waiter's task goes away after the hand-over, before it ran.
        asio::io_context gone;
        auto w = spawn_take(gone, gate, 10s, "10.0.0.1");
        run_until(gone, [&] { return gate.waiting.load() == 1; });
        EXPECT_EQ(gate.submit(SecretText(std::string("4321"))), PinGate::Handover::Delivered);
    }
    // Destroying the context destroyed the suspended take, and that alone must give its place
    // back.
    EXPECT_EQ(gate.waiting.load(), 0u);
    asio::io_context ctx;
    // The same address, so its place must be free again. A PIN left over in the gate would show up
    // here as "4321"; instead this handshake has to run into its 200 ms limit.
    auto next = spawn_take(ctx, gate, 200ms, "10.0.0.1");
    run_until(ctx, [&] { return next->done; });
    EXPECT_FALSE(next->pin.has_value());
    EXPECT_EQ(gate.waiting.load(), 0u);
}

TEST(PinGate, CancellationAndTimeOutLowerTheCount) {
    PinGate gate;
    asio::io_context ctx;
    asio::cancellation_signal cancel;
    // The 10 s limit is far longer than the other one's 100 ms, so this handshake ends by the
    // signal and not by time.
    auto cancelled = spawn_take(ctx, gate, 10s, "10.0.0.1", &cancel);
    auto timed = spawn_take(ctx, gate, 100ms, "10.0.0.2");
    run_until(ctx, [&] { return gate.waiting.load() == 2; });
    // Asio coroutines react to terminal cancellation by default.
    cancel.emit(asio::cancellation_type::terminal);
    run_until(ctx, [&] { return cancelled->done && timed->done; });
    EXPECT_FALSE(cancelled->pin.has_value());
    EXPECT_FALSE(timed->pin.has_value());
    // The two ends are told apart: the handshake whose request went away
    // left, the other ran out of time.
    EXPECT_EQ(cancelled->end, PinGate::End::Left);
    EXPECT_EQ(timed->end, PinGate::End::TimedOut);
    EXPECT_EQ(gate.waiting.load(), 0u);
}

TEST(PinGate, AFifthWaiterIsRefusedAtOnceUnderContention) {
    PinGate gate;
    sxtest::LogCapture log;
    asio::io_context ctx;
    std::vector<std::shared_ptr<Waiter>> waiters;
    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    // Eight threads race for the four places.
    for (int i = 0; i < 8; ++i) {
        // A context per thread makes the takes really run in parallel on the one gate. Each thread
        // has its own address, so only the limit of four is at work, not the one per address. run
        // returns when the take has ended.
        threads.emplace_back([&, i] {
            asio::io_context own;
            auto w = spawn_take(own, gate, 2s, "10.0.1." + std::to_string(i + 1));
            own.run();
            if (!w->pin) refused.fetch_add(1);
        });
    }
    for (auto& t : threads) t.join();
    // No PIN is submitted, so this counts the handshakes that timed out after 2 s as well as those
    // turned away; the log line below counts only the latter.
    EXPECT_EQ(refused.load(), 8);
    EXPECT_GE(log.count("pairing: too many handshakes awaiting a PIN — refusing"), 4u);
    EXPECT_EQ(gate.waiting.load(), 0u);
    // The limit itself: four wait, the fifth comes back at once.
    for (int i = 0; i < 4; ++i)
        waiters.push_back(spawn_take(ctx, gate, 10s, "10.0.2." + std::to_string(i + 1)));
    run_until(ctx, [&] { return gate.waiting.load() == 4; });
    // Drops the lines from the race, so the count of one below belongs to the fifth handshake
    // alone.
    log.clear();
    auto fifth = spawn_take(ctx, gate, 10s, "10.0.2.5");
    run_until(ctx, [&] { return fifth->done; });
    EXPECT_FALSE(fifth->pin.has_value());
    EXPECT_EQ(fifth->end, PinGate::End::Refused);
    EXPECT_EQ(log.count("pairing: too many handshakes awaiting a PIN — refusing"), 1u);
    // A refused handshake neither takes a place nor gives up somebody else's.
    EXPECT_EQ(gate.waiting.load(), 4u);
}

TEST(PinGate, OneAddressHoldsOnePlaceAndTheListShowsWhoWaits) {
    PinGate gate;
    sxtest::LogCapture log;
    asio::io_context ctx;
    asio::cancellation_signal cancel;
    auto first = spawn_take(ctx, gate, 10s, "192.168.5.7", &cancel);
    run_until(ctx, [&] { return gate.waiting.load() == 1; });
    // The same address again, while its first request waits.
    auto again = spawn_take(ctx, gate, 10s, "192.168.5.7");
    run_until(ctx, [&] { return again->done; });
    EXPECT_FALSE(again->pin.has_value());
    EXPECT_EQ(log.count("pairing: too many handshakes awaiting a PIN — refusing"), 1u);
    EXPECT_EQ(gate.waiting.load(), 1u);
    auto other = spawn_take(ctx, gate, 10s, "192.168.5.8");
    run_until(ctx, [&] { return gate.waiting.load() == 2; });

    // The first was already counted before the other was started, so the list must show them in
    // order of arrival.
    const auto listed = gate.waiting_handshakes();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].seeker.address.to_string(), "192.168.5.7");
    EXPECT_EQ(listed[0].seeker.fingerprint, "fp-192.168.5.7");
    EXPECT_EQ(listed[1].seeker.address.to_string(), "192.168.5.8");
    EXPECT_EQ(listed[1].seeker.fingerprint, "fp-192.168.5.8");
    for (const auto& h : listed) {
        EXPECT_EQ(h.id.size(), 8u);
        EXPECT_EQ(h.id.find_first_not_of("0123456789abcdef"), std::string::npos) << h.id;
        EXPECT_GE(h.waited.count(), 0);
    }
    EXPECT_NE(listed[0].id, listed[1].id);

    // Once its first request is gone, the address may wait again.
    cancel.emit(asio::cancellation_type::terminal);
    run_until(ctx, [&] { return first->done; });
    EXPECT_EQ(gate.waiting.load(), 1u);
    auto back = spawn_take(ctx, gate, 10s, "192.168.5.7");
    run_until(ctx, [&] { return gate.waiting.load() == 2; });
    EXPECT_EQ(gate.waiting_handshakes().back().seeker.address.to_string(), "192.168.5.7");
    EXPECT_FALSE(back->done);
    EXPECT_FALSE(other->done);
}

TEST(PinGate, ANamedPinGoesToItsHandshakeAlone) {
    PinGate gate;
    asio::io_context ctx;
    // With an id the answer is NotWaiting even when nobody waits at all; NoneWaiting is for a PIN
    // without an id.
    EXPECT_EQ(gate.submit(SecretText(std::string("1234")), "00000000"),
              PinGate::Handover::NotWaiting);
    auto stranger = spawn_take(ctx, gate, 10s, "10.0.0.66");
    auto device = spawn_take(ctx, gate, 10s, "10.0.0.7");
    run_until(ctx, [&] { return gate.waiting.load() == 2; });
    const auto listed = gate.waiting_handshakes();
    ASSERT_EQ(listed.size(), 2u);
    const std::string device_id = listed[1].id;
    // The rest of the test relies on this id being the device's and not the stranger's.
    ASSERT_EQ(listed[1].seeker.address.to_string(), "10.0.0.7");

    // Neither an unnamed PIN nor an unknown id may reach one of the two. "5150" differs from
    // "1111", so the check on device->pin would show a PIN kept from these calls.
    EXPECT_EQ(gate.submit(SecretText(std::string("1111"))), PinGate::Handover::SeveralWaiting);
    EXPECT_EQ(gate.submit(SecretText(std::string("1111")), "nobody"),
              PinGate::Handover::NotWaiting);
    EXPECT_EQ(gate.submit(SecretText(std::string("5150")), device_id),
              PinGate::Handover::Delivered);
    run_until(ctx, [&] { return device->done; });
    EXPECT_EQ(device->pin, "5150");
    ctx.run_for(20ms);
    EXPECT_FALSE(stranger->done);
    ASSERT_EQ(gate.waiting_handshakes().size(), 1u);
    EXPECT_EQ(gate.waiting_handshakes()[0].seeker.address.to_string(), "10.0.0.66");
    // The device's id went with it.
    EXPECT_EQ(gate.submit(SecretText(std::string("5150")), device_id),
              PinGate::Handover::NotWaiting);
    // Only the stranger waits now, and an unnamed PIN would go to it. A used id must not fall back
    // to that, or the stranger would get the device's PIN.
    ctx.run_for(20ms);
    EXPECT_FALSE(stranger->done);
}

// PINs named for two handshakes arrive before either handshake runs
// again (two POSTs handled back to back): each handshake gets its own.
TEST(PinGate, NamedPinsHandedOverAtOnceEachReachTheirHandshake) {
    PinGate gate;
    asio::io_context ctx;
    auto first = spawn_take(ctx, gate, 10s, "10.0.0.1");
    auto second = spawn_take(ctx, gate, 10s, "10.0.0.2");
    run_until(ctx, [&] { return gate.waiting.load() == 2; });
    const auto listed = gate.waiting_handshakes();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(gate.submit(SecretText(std::string("1111")), listed[0].id),
              PinGate::Handover::Delivered);
    EXPECT_EQ(gate.submit(SecretText(std::string("2222")), listed[1].id),
              PinGate::Handover::Delivered);
    // With a single slot for the pending PIN, "2222" would have replaced "1111" before the first
    // handshake ran.
    run_until(ctx, [&] { return first->done && second->done; });
    EXPECT_EQ(first->pin, "1111");
    EXPECT_EQ(second->pin, "2222");
    EXPECT_EQ(gate.waiting.load(), 0u);
}

TEST(PinGate, RacingRequestsFromOneAddressGetOnePlace) {
    PinGate gate;
    std::atomic<int> ended{0};
    std::atomic<int> got{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            asio::io_context own;
            // The 60 s limit is longer than the 30 s wait below, so the one that got the place is
            // still waiting when the PIN is submitted.
            auto w = spawn_take(own, gate, 60s, "10.9.9.9");
            own.run();
            if (w->pin) got.fetch_add(1);
            ended.fetch_add(1);
        });
    }
    // Seven are refused at once; one waits.
    EXPECT_TRUE(sxtest::wait_until([&] { return ended.load() == 7; }, 30s, 5ms));
    EXPECT_EQ(gate.waiting.load(), 1u);
    // Submitted from the test thread while the waiter runs on a context in another thread, so the
    // hand-over has to wake it across threads.
    EXPECT_EQ(gate.submit(SecretText(std::string("2468"))), PinGate::Handover::Delivered);
    for (auto& t : threads) t.join();
    // The seven refused ones ended without a PIN, so just the waiting one adds to got.
    EXPECT_EQ(got.load(), 1);
    EXPECT_EQ(gate.waiting.load(), 0u);
}

}  // namespace
