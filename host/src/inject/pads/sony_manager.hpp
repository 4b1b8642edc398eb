// DualSenseManager and DualShock4Manager: up to 16 virtual Sony pads driven
// by GamepadEvents and the client's touch, trackpad and motion records, one
// slot per pad index. The first failed creation disables the manager.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "inject/pads/gamepad_event.hpp"
#include "inject/pads/pad_feedback.hpp"
#include "inject/pads/sony_pads.hpp"
#include "inject/pads/steam_remap.hpp"
#include "strevalix/datagram.hpp"

namespace strevalix_host::inject {

// What differs between the two kinds of pad.
struct DualSenseKind {
    using Pad = DualSensePad;
    static constexpr std::string_view kLogTarget = "strevalix_host::inject::dualsense";
    static constexpr const char* kCreated = "virtual DualSense created (UHID hid-playstation)";
    static constexpr const char* kFailed =
        "virtual DualSense creation failed — controller input disabled";
    static constexpr const char* kUnplugged = "controller unplugged (DualSense)";
    static constexpr std::uint32_t kTouchMaxY = dualsense::kTouchMaxY;
};

struct DualShock4Kind {
    using Pad = DualShock4Pad;
    static constexpr std::string_view kLogTarget = "strevalix_host::inject::dualshock4";
    static constexpr const char* kCreated = "virtual DualShock 4 created (UHID hid-playstation)";
    static constexpr const char* kFailed =
        "virtual DualShock 4 creation failed — controller input disabled";
    static constexpr const char* kUnplugged = "controller unplugged (DualShock 4)";
    static constexpr std::uint32_t kTouchMaxY = dualshock4::kTouchMaxY;
};

// The light, player-light and trigger feedback last forwarded for one pad:
// each is forwarded again only when it changes.
struct SentFeedback {
    std::optional<strevalix::HidOutput::Led> led;
    std::optional<strevalix::HidOutput::PlayerLeds> player;
    std::array<std::optional<std::vector<std::uint8_t>>, 2> triggers;  // left, right
};

// Of ITEMS (one pad's feedback of one pass) keeps the newest light,
// player-light and trigger item of each kind when it differs from what SENT
// last forwarded, and every other item; updates SENT.
std::vector<strevalix::HidOutput> changed_feedback(std::vector<strevalix::HidOutput> items,
                                                   SentFeedback& sent);

template <class Kind>
class SonyPadManager {
  public:
    using Pad = typename Kind::Pad;

    explicit SonyPadManager(RemapConfig remap = RemapConfig::from_env(),
                            UhidOpener opener = open_uhid,
                            PadClock::time_point now = PadClock::now());

    // Applies one pad state (indices above 15 are ignored) and writes it.
    void handle(const GamepadEvent::State& s, PadClock::time_point now = PadClock::now());
    // Applies a touch, trackpad or motion record and writes the pad.
    void apply(const strevalix::RichInput& in, PadClock::time_point now = PadClock::now());
    // The owner's duties: re-sends reports 8 ms old or older (refresh) and
    // collects every pad's feedback, in slot order; service does both.
    void refresh(PadClock::time_point now = PadClock::now());
    PadFeedback feedback();
    PadFeedback service(PadClock::time_point now = PadClock::now());

    void ensure(std::size_t index, PadClock::time_point now);
    void write(std::size_t index, PadClock::time_point now);

    bool disabled() const { return disabled_; }
    bool present(std::size_t index) const { return index < kMaxPads && pads_[index].has_value(); }
    const DsState& state(std::size_t index) const { return states_[index]; }

  private:
    void reset_slot(std::size_t i);
    void collect(std::size_t i, PadFeedback& out);

    RemapConfig remap_;
    UhidOpener opener_;
    std::array<std::optional<Pad>, kMaxPads> pads_;
    std::array<DsState, kMaxPads> states_{};
    std::array<RumblePair, kMaxPads> last_rumble_{};
    std::array<std::optional<std::array<std::uint8_t, 3>>, kMaxPads> last_lightbar_{};
    std::array<SentFeedback, kMaxPads> last_sent_{};  // DualSense
    std::array<PadClock::time_point, kMaxPads> last_write_{};
    bool disabled_ = false;
};

using DualSenseManager = SonyPadManager<DualSenseKind>;
using DualShock4Manager = SonyPadManager<DualShock4Kind>;

}  // namespace strevalix_host::inject
