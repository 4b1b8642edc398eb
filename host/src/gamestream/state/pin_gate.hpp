// Where a GameStream pairing handshake waits for the PIN that the operator
// submits through the management API. A PIN goes only to a handshake that
// is waiting when it arrives: the one the operator names by its id, or,
// when none is named, the only one waiting (with two waiting the operator
// could not know which device gets it). Each waiting handshake holds its
// own PIN until it takes it, so PINs handed to two handshakes at once both
// arrive. A PIN its handshake did not take (the handshake gave up or timed
// out) is dropped.
//
// One address holds at most one place: a device sends its certificate
// exchange once, and a stranger on the LAN cannot fill the wait alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "gamestream/state/pair_crypto.hpp"
#include "util/decision_notifier.hpp"

namespace strevalix_host {

// Who waits: the address of its request and the lower-case hex SHA-256 of
// the certificate it sent.
struct PinSeeker {
    boost::asio::ip::address address;
    std::string fingerprint;
};

// A handshake waiting right now, as the operator sees it.
struct WaitingHandshake {
    std::string id;  // short, unique among those waiting
    PinSeeker seeker;
    std::chrono::seconds waited{0};
};

class PinGate {
  public:
    static constexpr std::uint32_t MAX_WAITING = 4;

    enum class Handover { Delivered, NoneWaiting, SeveralWaiting, NotWaiting };

    // Handshakes waiting for a PIN right now (0..4).
    std::atomic<std::uint32_t> waiting{0};

    // How a wait for a PIN ended.
    enum class End {
        Pin,       // the PIN handed to this handshake
        Refused,   // four already wait, or one from the same address does
        TimedOut,  // no PIN within the time
        Left,      // the wait was cancelled: its request went away
    };
    struct Taken {
        End end = End::TimedOut;
        std::optional<pairing::SecretText> pin;  // with End::Pin
    };

    // Waits up to `timeout` for a PIN handed to this handshake. A refusal
    // comes back at once, with a WARN line unless `warn` says no; the
    // count is lowered on every way out. `waiting` is called once the
    // handshake waits.
    boost::asio::awaitable<Taken> take(std::chrono::steady_clock::duration timeout,
                                       PinSeeker seeker, std::function<bool()> warn = {},
                                       std::function<void()> waiting = {});

    // Hands `pin` to the waiting handshake of id `handshake` (NotWaiting
    // when no such one waits), or without an id to the one waiting
    // handshake, replacing a PIN that handshake has not taken yet (never
    // another's), and wakes it. The check and the hand-over are one step.
    Handover submit(pairing::SecretText pin, std::optional<std::string_view> handshake = {});

    // The waiting handshakes in arrival order.
    std::vector<WaitingHandshake> waiting_handshakes() const;

  private:
    struct Waiter {
        std::uint64_t key = 0;
        std::string id;
        PinSeeker seeker;
        std::chrono::steady_clock::time_point since;
        // Handed to it and not taken yet.
        std::optional<pairing::SecretText> pin;
    };
    std::optional<std::uint64_t> enter(PinSeeker seeker, const std::function<bool()>& warn);
    std::string fresh_id() const;
    void leave(std::uint64_t key);
    std::optional<pairing::SecretText> take_own(std::uint64_t key);

    mutable std::mutex mu_;
    std::uint64_t next_key_ = 1;
    std::vector<Waiter> waiters_;  // in arrival order
    DecisionNotifier notify_;
};

}  // namespace strevalix_host
