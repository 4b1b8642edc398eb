// The PIN hand-over gate: the limit of four waiting handshakes, the count
// on every way out, and which waiting handshake a PIN goes to.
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

#include "gamestream/pin_gate.hpp"
#include "log_capture.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using strevalix_host::PinGate;
using strevalix_host::pairing::SecretText;

// One waiting handshake on a context of its own; its result once done.
struct Waiter {
    std::optional<std::string> pin;
    bool done = false;
};

std::shared_ptr<Waiter> spawn_take(asio::io_context& ctx, PinGate& gate,
                                   std::chrono::steady_clock::duration timeout,
                                   asio::cancellation_signal* cancel = nullptr) {
    auto w = std::make_shared<Waiter>();
    auto on_done = [w](std::exception_ptr, std::optional<SecretText> pin) {
        w->done = true;
        if (pin) w->pin = pin->get();
    };
    if (cancel) {
        asio::co_spawn(ctx, gate.take(timeout),
                       asio::bind_cancellation_slot(cancel->slot(), on_done));
    } else {
        asio::co_spawn(ctx, gate.take(timeout), on_done);
    }
    return w;
}

void run_until(asio::io_context& ctx, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < until) {
        ctx.run_for(5ms);
        ctx.restart();
    }
}

TEST(PinGate, HandsAPinOnlyToTheOneWaitingHandshake) {
    PinGate gate;
    asio::io_context ctx;
    EXPECT_EQ(gate.submit(SecretText(std::string("1234"))), PinGate::Handover::NoneWaiting);
    auto first = spawn_take(ctx, gate, 10s);
    run_until(ctx, [&] { return gate.waiting.load() == 1; });
    auto second = spawn_take(ctx, gate, 10s);
    run_until(ctx, [&] { return gate.waiting.load() == 2; });
    EXPECT_EQ(gate.submit(SecretText(std::string("1234"))), PinGate::Handover::SeveralWaiting);
    ctx.run_for(20ms);
    EXPECT_FALSE(first->done);
    EXPECT_FALSE(second->done);
}

TEST(PinGate, ASecondPinForTheSameWaiterReplacesTheFirst) {
    PinGate gate;
    asio::io_context ctx;
    auto w = spawn_take(ctx, gate, 10s);
    run_until(ctx, [&] { return gate.waiting.load() == 1; });
    // Both arrive before the waiter runs again.
    EXPECT_EQ(gate.submit(SecretText(std::string("1111"))), PinGate::Handover::Delivered);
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
        auto w = spawn_take(gone, gate, 10s);
        run_until(gone, [&] { return gate.waiting.load() == 1; });
        EXPECT_EQ(gate.submit(SecretText(std::string("4321"))), PinGate::Handover::Delivered);
    }
    EXPECT_EQ(gate.waiting.load(), 0u);
    asio::io_context ctx;
    auto next = spawn_take(ctx, gate, 200ms);
    run_until(ctx, [&] { return next->done; });
    EXPECT_FALSE(next->pin.has_value());
    EXPECT_EQ(gate.waiting.load(), 0u);
}

TEST(PinGate, CancellationAndTimeOutLowerTheCount) {
    PinGate gate;
    asio::io_context ctx;
    asio::cancellation_signal cancel;
    auto cancelled = spawn_take(ctx, gate, 10s, &cancel);
    auto timed = spawn_take(ctx, gate, 100ms);
    run_until(ctx, [&] { return gate.waiting.load() == 2; });
    cancel.emit(asio::cancellation_type::terminal);
    run_until(ctx, [&] { return cancelled->done && timed->done; });
    EXPECT_FALSE(cancelled->pin.has_value());
    EXPECT_FALSE(timed->pin.has_value());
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
        threads.emplace_back([&] {
            asio::io_context own;
            auto w = spawn_take(own, gate, 2s);
            own.run();
            if (!w->pin) refused.fetch_add(1);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(refused.load(), 8);
    EXPECT_GE(log.count("pairing: too many handshakes awaiting a PIN — refusing"), 4u);
    EXPECT_EQ(gate.waiting.load(), 0u);
    // The limit itself: four wait, the fifth comes back at once.
    for (int i = 0; i < 4; ++i) waiters.push_back(spawn_take(ctx, gate, 10s));
    run_until(ctx, [&] { return gate.waiting.load() == 4; });
    log.clear();
    auto fifth = spawn_take(ctx, gate, 10s);
    run_until(ctx, [&] { return fifth->done; });
    EXPECT_FALSE(fifth->pin.has_value());
    EXPECT_EQ(log.count("pairing: too many handshakes awaiting a PIN — refusing"), 1u);
    EXPECT_EQ(gate.waiting.load(), 4u);
}

}  // namespace
