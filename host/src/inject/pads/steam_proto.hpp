// The Steam Deck controller's feature protocol: the 64-byte feature reports
// its driver (the host's Steam client, or the kernel's hid-steam) writes with
// SET_REPORT and reads with GET_REPORT, the rumble command among them, and
// the two objects a Deck's device side shares with its manager.
#pragma once

#include <linux/uhid.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "inject/pads/rumble.hpp"
#include "inject/pads/steam_report.hpp"
#include "inject/pads/uhid_device.hpp"

namespace strevalix_host::inject {

// What a Deck's device side hands back: the latest rumble command, empty
// once taken.
struct SteamFeedback {
    std::optional<RumblePair> rumble;
    bool operator==(const SteamFeedback&) const = default;
};

// The latest input report, written by the manager and copied by the device
// side whenever the host asks for input.
class SharedReport {
  public:
    void store(const deck::Report& r) {
        std::lock_guard lock(mutex_);
        bytes_ = r;
    }
    deck::Report load() const {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

  private:
    mutable std::mutex mutex_;
    deck::Report bytes_ = deck::initial_report();
};

// The feedback the device side left for the manager.
class FeedbackSlot {
  public:
    // Replaces any pair not yet taken.
    void set_rumble(RumblePair r) {
        std::lock_guard lock(mutex_);
        value_.rumble = r;
    }
    SteamFeedback take() {
        std::lock_guard lock(mutex_);
        SteamFeedback out = value_;
        value_ = {};
        return out;
    }

  private:
    std::mutex mutex_;
    SteamFeedback value_;
};

namespace steam_proto {

inline constexpr std::uint8_t kGetAttributes = 0x83;
inline constexpr std::uint8_t kGetStringAttribute = 0xAE;
inline constexpr std::uint8_t kRumble = 0xEB;

// 0x53580000 + the pad slot index.
std::uint32_t unit_id(std::uint8_t index);
// "SXDK" and the unit id in 8 upper-case hexadecimal digits.
std::string serial(std::uint32_t unit_id);

// The rumble pair of a SET_REPORT payload: a 0xEB command of more than 8
// bytes, low at bytes 5-6 and high at 7-8 (little-endian).
std::optional<RumblePair> rumble_command(std::span<const std::uint8_t> payload);

// The feature state of one controller interface: the last SET_REPORT payload
// decides what the next GET_REPORT returns.
class FeatureState {
  public:
    explicit FeatureState(std::uint8_t index)
        : unit_id_(unit_id(index)), serial_(serial(unit_id_)) {}

    // A SET_REPORT payload: kept as the last payload; a rumble command is
    // left in `feedback`.
    void set_report(std::span<const std::uint8_t> payload, FeedbackSlot& feedback);
    // The 64-byte GET_REPORT reply.
    deck::Report get_report() const;

    const std::vector<std::uint8_t>& last_set() const { return last_set_; }
    const std::string& serial_number() const { return serial_; }

  private:
    std::uint32_t unit_id_;
    std::string serial_;
    std::vector<std::uint8_t> last_set_;
};

// The fixed answer of the UHID Deck to every GET_REPORT: report number 0,
// then AE 0B 01 "STREVALIX01" and zeros.
deck::Report uhid_feature_answer();

// Serves one event read from a UHID Deck's handle: feature requests are
// answered (failed replies are dropped) and a rumble command is returned.
std::optional<RumblePair> serve_uhid_event(UhidDevice& dev, const uhid_event& ev);

}  // namespace steam_proto

}  // namespace strevalix_host::inject

template <>
struct fmt::formatter<strevalix_host::inject::SteamFeedback> : fmt::formatter<std::string> {
    auto format(const strevalix_host::inject::SteamFeedback& v, format_context& ctx) const {
        const std::string rumble =
            v.rumble ? fmt::format("({}, {})", v.rumble->first, v.rumble->second) : "none";
        return fmt::formatter<std::string>::format(
            fmt::format("SteamFeedback {{ rumble: {} }}", rumble), ctx);
    }
};
