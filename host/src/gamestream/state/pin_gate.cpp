/*
 * Parks each pairing handshake in a short list until the operator's PIN reaches it. `take` enters
 * the list, then alternates between checking its own slot and sleeping on `notify_`. `submit`
 * fills one slot under `mu_` and then notifies, and a handshake that wakes without a PIN goes back
 * to sleep. `mu_` guards the list and the key counter, while the atomic `waiting` follows the
 * list's length.
 */
#include "gamestream/state/pin_gate.hpp"

#include <algorithm>
#include <functional>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "strevalix/hex.hpp"
#include "strevalix/log.hpp"

namespace strevalix_host {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPinGateTarget = "strevalix_host::gamestream::pairing";
constexpr std::size_t kIdBytes = 4;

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

// Under `mu_`.
std::string PinGate::fresh_id() const {
    // Draws again on a clash, so an id names at most one waiter; `submit` relies on that when it
    // stops at the first match.
    for (;;) {
        std::string id = strevalix::to_hex(pairing::random_bytes(kIdBytes));
        if (std::none_of(waiters_.begin(), waiters_.end(),
                         [&](const Waiter& w) { return w.id == id; }))
            return id;
    }
}

std::optional<std::uint64_t> PinGate::enter(PinSeeker seeker, const std::function<bool()>& warn) {
    {
        std::lock_guard lock(mu_);
        const bool same_address =
            std::any_of(waiters_.begin(), waiters_.end(),
                        [&](const Waiter& w) { return w.seeker.address == seeker.address; });
        if (waiters_.size() < MAX_WAITING && !same_address) {
            // The key comes from a counter, so `leave` and `take_own` cannot hit a later arrival;
            // the random id is unique only among those present.
            const std::uint64_t key = next_key_++;
            waiters_.push_back(
                Waiter{key, fresh_id(), std::move(seeker), std::chrono::steady_clock::now(), {}});
            waiting.fetch_add(1);
            return key;
        }
    }
    // Runs after the lock is released, so neither `warn` nor the log holds up other handshakes. An
    // empty `warn` counts as yes.
    if (!warn || warn())
        SX_WARN(kPinGateTarget, "pairing: too many handshakes awaiting a PIN — refusing");
    return std::nullopt;
}

// Must run once per successful `enter`: the count drops even if no entry matches. Erasing the
// entry also discards a PIN not taken.
void PinGate::leave(std::uint64_t key) {
    std::lock_guard lock(mu_);
    std::erase_if(waiters_, [&](const Waiter& w) { return w.key == key; });
    waiting.fetch_sub(1);
}

std::optional<pairing::SecretText> PinGate::take_own(std::uint64_t key) {
    std::lock_guard lock(mu_);
    const auto it = std::find_if(waiters_.begin(), waiters_.end(),
                                 [&](const Waiter& w) { return w.key == key; });
    if (it == waiters_.end() || !it->pin) return std::nullopt;
    // A plain move would leave the optional engaged with a moved-from PIN; the exchange empties
    // the slot, so a PIN is taken once.
    return std::exchange(it->pin, std::nullopt);
}

asio::awaitable<PinGate::Taken> PinGate::take(std::chrono::steady_clock::duration timeout,
                                              PinSeeker seeker, std::function<bool()> warn,
                                              std::function<void()> waiting) {
    const auto key = enter(std::move(seeker), warn);
    if (!key) co_return Taken{End::Refused, std::nullopt};
    // Built only after `enter` succeeded, so a refused handshake does not lower the count.
    Leave left([this, key = *key] { leave(key); });
    if (waiting) waiting();
    // Fixed once, outside the loop: a wake-up meant for another handshake must not extend this
    // one's time.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        // The ticket comes first: a hand-over after it wakes the wait below.
        const auto ticket = notify_.ticket();
        if (auto pin = take_own(*key)) co_return Taken{End::Pin, std::move(pin)};
        auto [ec, woken] =
            co_await notify_.async_wait(ex, ticket, deadline, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return Taken{End::Left, std::nullopt};
        if (!woken) co_return Taken{End::TimedOut, std::nullopt};
    }
}

PinGate::Handover PinGate::submit(pairing::SecretText pin,
                                  std::optional<std::string_view> handshake) {
    {
        std::lock_guard lock(mu_);
        Waiter* to = nullptr;
        if (handshake) {
            auto it = std::find_if(waiters_.begin(), waiters_.end(),
                                   [&](const Waiter& w) { return w.id == *handshake; });
            if (it == waiters_.end()) return Handover::NotWaiting;
            to = &*it;
        } else {
            if (waiters_.empty()) return Handover::NoneWaiting;
            if (waiters_.size() > 1) return Handover::SeveralWaiting;
            to = &waiters_.front();
        }
        to->pin = std::move(pin);
    }
    // The PIN is in its slot before the wake-up, so the woken handshake finds it.
    notify_.notify_all();
    return Handover::Delivered;
}

std::vector<WaitingHandshake> PinGate::waiting_handshakes() const {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    std::vector<WaitingHandshake> out;
    out.reserve(waiters_.size());
    for (const Waiter& w : waiters_) {
        out.push_back(WaitingHandshake{w.id, w.seeker,
                                       std::chrono::floor<std::chrono::seconds>(now - w.since)});
    }
    return out;
}

}  // namespace strevalix_host
