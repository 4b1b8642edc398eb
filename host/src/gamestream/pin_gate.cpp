/*
 * Lets a coroutine wait for a PIN that another caller hands over. A waiter raises the count,
 * registers an id, then alternates between looking in the slot for its own id and sleeping on the
 * notifier; submit fills the slot for the sole registered id and wakes the sleepers. The mutex
 * guards ids and slot together, while the count is a separate atomic that goes up before
 * registration and down after removal.
 */
#include "gamestream/pin_gate.hpp"

#include <algorithm>
#include <functional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "strevalix/log.hpp"

namespace strevalix_host {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPinGateTarget = "strevalix_host::gamestream::pairing";

// Leaves the gate however the wait ends, cancellation and destruction of
// the waiting coroutine included.
class Leave {
  public:
    explicit Leave(std::function<void()> f) : f_(std::move(f)) {}
    Leave(const Leave&) = delete;
    Leave& operator=(const Leave&) = delete;
    ~Leave() { f_(); }

  private:
    std::function<void()> f_;
};

}  // namespace

bool PinGate::enter() {
    std::uint32_t now = waiting.load();
    for (;;) {
        if (now >= MAX_WAITING) {
            SX_WARN(kPinGateTarget, "pairing: too many handshakes awaiting a PIN — refusing");
            return false;
        }
        // A failed exchange reloads `now`, so the limit is tested again: when two callers both see
        // 3, one makes it 4 and the other then reads 4 and is refused.
        if (waiting.compare_exchange_weak(now, now + 1)) return true;
    }
}

std::uint64_t PinGate::register_waiter() {
    std::lock_guard lock(mu_);
    const std::uint64_t id = next_id_++;
    waiters_.push_back(id);
    return id;
}

void PinGate::leave(std::uint64_t id) {
    {
        std::lock_guard lock(mu_);
        std::erase(waiters_, id);
        if (slot_ && slot_->owner == id) slot_.reset();
    }
    waiting.fetch_sub(1);
}

std::optional<pairing::SecretText> PinGate::take_own(std::uint64_t id) {
    std::lock_guard lock(mu_);
    // A PIN addressed to another id stays put: a handshake that registers after the hand-over,
    // before the owner wakes, must not get it.
    if (!slot_ || slot_->owner != id) return std::nullopt;
    std::optional<pairing::SecretText> pin(std::move(slot_->pin));
    slot_.reset();
    return pin;
}

asio::awaitable<std::optional<pairing::SecretText>> PinGate::take(
    std::chrono::steady_clock::duration timeout) {
    if (!enter()) co_return std::nullopt;
    const std::uint64_t id = register_waiter();
    Leave left([this, id] { leave(id); });
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        // The ticket comes first: a hand-over after it wakes the wait below.
        const auto ticket = notify_.ticket();
        if (auto pin = take_own(id)) co_return pin;
        auto [ec, woken] =
            co_await notify_.async_wait(ex, ticket, deadline, asio::as_tuple(asio::use_awaitable));
        if (ec || !woken) co_return std::nullopt;
    }
}

PinGate::Handover PinGate::submit(pairing::SecretText pin) {
    {
        std::lock_guard lock(mu_);
        if (waiters_.empty()) return Handover::NoneWaiting;
        if (waiters_.size() > 1) return Handover::SeveralWaiting;
        slot_ = Slot{waiters_.front(), std::move(pin)};
    }
    // Notified with the mutex released, so a woken waiter does not block on it at once.
    notify_.notify_all();
    return Handover::Delivered;
}

}  // namespace strevalix_host
