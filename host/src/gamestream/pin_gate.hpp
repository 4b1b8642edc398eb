// Where a GameStream pairing handshake waits for the PIN that the operator
// submits through the management API. A PIN goes only to a handshake that
// is waiting when it arrives, and only when it is the one waiting: with
// two waiting the operator could not know which device gets it. A PIN its
// handshake did not take (the handshake gave up or timed out) is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gamestream/pair_crypto.hpp"
#include "util/decision_notifier.hpp"

namespace strevalix_host {

class PinGate {
  public:
    static constexpr std::uint32_t MAX_WAITING = 4;

    enum class Handover { Delivered, NoneWaiting, SeveralWaiting };

    // Handshakes waiting for a PIN right now (0..4).
    std::atomic<std::uint32_t> waiting{0};

    // Waits up to `timeout` for a PIN handed to this handshake. Nothing
    // comes back when four already wait (with a WARN line), when the time
    // passes, or when the wait is cancelled; the count is lowered on every
    // way out.
    boost::asio::awaitable<std::optional<pairing::SecretText>> take(
        std::chrono::steady_clock::duration timeout);

    // Hands `pin` to the one waiting handshake, replacing a PIN it has not
    // taken yet, and wakes it. The check and the hand-over are one step.
    Handover submit(pairing::SecretText pin);

  private:
    struct Slot {
        std::uint64_t owner = 0;
        pairing::SecretText pin;
    };

    bool enter();
    std::uint64_t register_waiter();
    void leave(std::uint64_t id);
    std::optional<pairing::SecretText> take_own(std::uint64_t id);

    std::mutex mu_;
    std::uint64_t next_id_ = 1;
    std::vector<std::uint64_t> waiters_;  // registered ids, in arrival order
    std::optional<Slot> slot_;
    DecisionNotifier notify_;
};

}  // namespace strevalix_host
