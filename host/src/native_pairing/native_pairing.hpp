// The native pairing store: the PIN window, the trust store of paired client
// certificates and the devices that knocked while pairing is required and
// wait for the operator's decision.
//
// Locks: the window lock may be held while the trust-store lock is taken,
// never the reverse; the pending lock is never held together with another.
// The save lock serialises changes of the trust store and their file
// writes; it is taken before the trust-store lock and never while the
// window, trust-store or pending lock is held, and the trust-store lock is
// never held while the file is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "error.hpp"
#include "native_pairing/trust_store_file.hpp"
#include "util/decision_notifier.hpp"

namespace strevalix_host::native_pairing {

using MonoClock = std::chrono::steady_clock;
// The monotonic time source; tests substitute their own.
using NowFn = std::function<MonoClock::time_point()>;

inline constexpr std::uint32_t kMinPinTtlSecs = 15;
inline constexpr std::uint32_t kMaxPinTtlSecs = 600;
inline constexpr std::uint32_t kDefaultPinTtlSecs = 120;
inline constexpr std::size_t kMaxPending = 32;
inline constexpr std::size_t kMaxPendingPerPeer = 4;
inline constexpr std::chrono::seconds kPendingLifetime{600};
inline constexpr std::size_t kMaxDeviceNameBytes = 64;

enum class PinAttemptKind { NotArmed, OtherDevice, Pin };

struct PinAttempt {
    PinAttemptKind kind = PinAttemptKind::NotArmed;
    std::string pin;  // set for Pin only
};

struct WindowStatus {
    bool armed = false;
    std::optional<std::string> pin;
    std::optional<std::uint64_t> expires_in_secs;
    std::uint32_t paired_clients = 0;
};

// How a parked device's wait ended: approved, denied by the operator, out
// of time, its request pushed out by newer knocks, or its request too old.
enum class PairingDecision { Approved, Denied, TimedOut, Evicted, Expired };

struct PendingRequest {
    std::string name;
    std::string fingerprint;
    MonoClock::time_point last_knock;
    std::uint32_t id = 0;
    bool parked = false;
    std::optional<boost::asio::ip::address> peer;
};

// One row of `pending`.
struct PendingInfo {
    std::uint32_t id = 0;
    std::string name;
    std::string fingerprint;
    std::uint64_t age_secs = 0;
};

// The PIN window.
struct Armed {
    std::optional<std::string> pin;
    std::optional<std::string> bound_fingerprint;
    std::optional<MonoClock::time_point> expires;
};

struct Pending {
    std::vector<PendingRequest> requests;
    std::uint32_t next_id = 0;
    // Requests that left without a decision (evicted by newer knocks, or
    // expired), newest last, until their waiting device learns how (at most
    // kMaxPending are kept).
    std::deque<std::pair<std::string, PairingDecision>> ended;
};

// The length of a PIN window asked for with `ttl_secs`: clamped to 15..600,
// 120 when absent.
std::uint32_t effective_pin_ttl(std::optional<std::uint32_t> ttl_secs);
// The fingerprint a PIN window asked for with `fingerprint` is bound to:
// trimmed of white space and ASCII-lower-cased; none when absent or blank.
std::optional<std::string> window_binding(std::optional<std::string_view> fingerprint);

// A four-digit PIN ("0007"), drawn uniformly from 0..9999 from the
// kernel's CSPRNG by rejection sampling.
std::string random_pin();

// The label stored for a device: control characters and bidirectional or
// format marks removed, white space collapsed, at most 64 bytes, and
// "device <first 8 characters of the fingerprint>" when nothing is left.
std::string sanitize_device_name(std::string_view name, std::string_view fingerprint);

class NativePairing : public std::enable_shared_from_this<NativePairing> {
  public:
    // Builds the store. `path` defaults to the configuration directory's
    // "strevalix1-paired.json"; an unreadable or malformed file gives an
    // empty trust store. With `armed` the PIN window opens at once, without
    // a time limit and unbound, with `pin` or a new random PIN; otherwise a
    // given PIN is discarded.
    static std::shared_ptr<NativePairing> load_with(std::optional<std::filesystem::path> path,
                                                    std::optional<std::string> pin, bool armed,
                                                    NowFn now = {});

    ~NativePairing();
    NativePairing(const NativePairing&) = delete;
    NativePairing& operator=(const NativePairing&) = delete;

    // --- PIN window ---
    // Opens a new window of effective_pin_ttl(ttl_secs) seconds, bound to
    // window_binding(fingerprint), with a new PIN, which is returned.
    std::string arm(std::optional<std::uint32_t> ttl_secs,
                    std::optional<std::string_view> fingerprint);
    void disarm();
    PinAttempt pin_for_attempt(std::string_view fingerprint);
    WindowStatus status();

    // --- trust store ---
    bool is_paired(std::string_view fingerprint);
    // Pins a device (replacing any entry with the same fingerprint), saves
    // the file, drops the device's pending requests and wakes waiters. A
    // failed save changes nothing and is returned.
    Result<> add(std::string_view name, std::string_view fingerprint);
    std::vector<PairedClient> clients();
    // True when something was removed; false when nothing matched (the file
    // is not written); the save error otherwise.
    Result<bool> remove(std::string_view fingerprint);
    std::filesystem::path trust_store_path();

    // --- knocking devices ---
    void note_pending(std::string_view name, std::string_view fingerprint,
                      std::optional<boost::asio::ip::address> peer);
    void set_parked(std::string_view fingerprint, bool parked);
    std::vector<PendingInfo> pending();
    std::optional<std::pair<std::string, std::string>> pending_by_id(std::uint32_t id);
    bool deny(std::uint32_t id);

    // Parks the device's request and waits until the operator approves it
    // (the device is in the trust store), denies it (or it is evicted or
    // expires), or `timeout` passes. The request is unparked on every way
    // out, also when the wait is cancelled or abandoned.
    boost::asio::awaitable<PairingDecision> wait_for_decision(std::string fingerprint,
                                                              MonoClock::duration timeout);

    // The notifier woken by `add`, `deny` and evictions.
    DecisionNotifier& decisions() { return decisions_; }

  private:
    NativePairing(TrustStore store, NowFn now);
    MonoClock::time_point now() const { return now_(); }
    void expire_pending(Pending& p, MonoClock::time_point now) const;
    // Applies `change` to a copy of the list; when it reports a change, saves
    // the copy and then installs it. `changed` tells whether it did.
    Result<> save_changed(const std::function<bool(std::vector<PairedClient>&)>& change,
                          bool& changed);
    static void close_window(Armed& w);

    NowFn now_;
    DecisionNotifier decisions_;
    std::mutex window_mu_;
    Armed window_;
    std::mutex save_mu_;
    bool keep_aside_on_save_ = false;  // guarded by save_mu_
    std::mutex store_mu_;
    TrustStore store_;  // clients guarded by store_mu_; path fixed
    std::mutex pending_mu_;
    Pending pending_;
};

}  // namespace strevalix_host::native_pairing
