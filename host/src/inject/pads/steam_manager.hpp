// SteamControllerManager: up to 16 virtual Steam Deck controllers driven by
// GamepadEvents and the client's touch, trackpad and motion records, one slot
// per pad index. The first failed creation disables the manager.
#pragma once

#include <array>
#include <optional>

#include "inject/pads/gamepad_event.hpp"
#include "inject/pads/pad_feedback.hpp"
#include "inject/pads/rumble.hpp"
#include "inject/pads/steam_controller.hpp"
#include "inject/pads/steam_report.hpp"
#include "strevalix/datagram.hpp"

namespace strevalix_host::inject {

class SteamControllerManager {
  public:
    explicit SteamControllerManager(DeckLadder ladder = {},
                                    PadClock::time_point now = PadClock::now());

    // Applies one pad state (indices above 15 are ignored) and writes it.
    void handle(const GamepadEvent::State& s, PadClock::time_point now = PadClock::now());
    // Applies a touch, trackpad or motion record and writes the pad.
    void apply(const strevalix::RichInput& in, PadClock::time_point now = PadClock::now());
    // Keep-alive: UHID Decks younger than 650 ms are written on every pass,
    // every other Deck once its last report is 8 ms old.
    void refresh(PadClock::time_point now = PadClock::now());
    // Takes every Deck's pending rumble (UHID Decks: serves their events) and
    // returns the pairs that changed, in slot order.
    PadFeedback feedback();
    PadFeedback service(PadClock::time_point now = PadClock::now());

    void ensure(std::size_t index, PadClock::time_point now);
    void write(std::size_t index, PadClock::time_point now);

    bool disabled() const { return disabled_; }
    bool present(std::size_t index) const { return index < kMaxPads && pads_[index].has_value(); }
    const DeckState& state(std::size_t index) const { return states_[index]; }
    const DeckTransport* transport(std::size_t index) const {
        return present(index) ? &*pads_[index] : nullptr;
    }

  private:
    void reset_slot(std::size_t i);

    DeckLadder ladder_;
    std::array<std::optional<DeckTransport>, kMaxPads> pads_;
    std::array<DeckState, kMaxPads> states_{};
    std::array<RumblePair, kMaxPads> last_rumble_{};
    std::array<PadClock::time_point, kMaxPads> last_write_{};
    bool disabled_ = false;
};

// The button word a UHID Deck sends at `now`: bit 14 alone during its first
// 650 ms, then bit 14 passed through in holds of under 350 ms.
std::uint64_t uhid_mode_pulse(UhidDeck& deck, std::uint64_t buttons, PadClock::time_point now);

}  // namespace strevalix_host::inject
