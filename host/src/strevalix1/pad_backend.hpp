// PadBackend: a session's virtual gamepads of one kind, chosen once from the
// negotiated gamepad kind. It keeps each pad's input state from the client's
// gamepad button and axis events, creates the pads on first use, applies
// the client's touch, trackpad and motion records and collects the pads'
// rumble and feedback outputs. Dropping it destroys every pad it created.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "inject/pads/gamepad_manager.hpp"
#include "inject/pads/sony_manager.hpp"
#include "inject/pads/steam_manager.hpp"
#include "inject/pads/uhid_device.hpp"
#include "strevalix/datagram.hpp"
#include "strevalix/input.hpp"

namespace strevalix_host::strevalix1 {

// Where the pads are made; tests point them at stand-ins.
struct PadDevices {
    inject::UhidOpener uhid = inject::open_uhid;
    std::string uinput = inject::kUinputPath;
    // The paddle remap of the Sony pads; without a value it is read from
    // the session environment when the back-end is built.
    std::optional<inject::RemapConfig> remap;
    // How the Steam Deck controllers are made (transport ladder).
    inject::DeckLadder deck;
};

// One pad's state as the client's events left it.
struct PadInputState {
    std::uint32_t buttons = 0;
    std::int16_t lx = 0, ly = 0, rx = 0, ry = 0;
    std::uint8_t lt = 0, rt = 0;
    bool operator==(const PadInputState&) const = default;
};

class PadBackend {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Kind : std::uint8_t { Xbox360, XboxOne, DualSense, DualShock4, SteamDeck };

    // The back-end for a negotiated gamepad kind, logged as it is chosen.
    static PadBackend select(std::uint8_t gamepad_kind, PadDevices devices = {},
                             Clock::time_point now = Clock::now());

    Kind kind() const { return kind_; }

    // A GamepadButtons or GamepadAxis event; events for pads above 15 or
    // unknown axes change nothing.
    void on_event(const strevalix::InputEvent& ev, Clock::time_point now = Clock::now());
    // A touch, trackpad or motion record for a pad that exists.
    void on_rich(const strevalix::RichInput& in, Clock::time_point now = Clock::now());
    // The rumble changes and feedback outputs of every pad, in slot order.
    inject::PadFeedback feedback();
    // Re-sends reports that have gone stale.
    void refresh(Clock::time_point now = Clock::now());

    const PadInputState& state(std::size_t pad) const { return states_.at(pad); }
    std::uint16_t active() const { return active_; }
    // Whether the manager gave up creating pads after a failure.
    bool disabled() const;
    bool present(std::size_t pad) const;

  private:
    using Pads = std::variant<inject::GamepadManager, inject::DualSenseManager,
                              inject::DualShock4Manager, inject::SteamControllerManager>;
    PadBackend(Kind kind, Pads pads) : kind_(kind), pads_(std::move(pads)) {}

    Kind kind_;
    Pads pads_;
    std::array<PadInputState, strevalix::kMaxPads> states_{};
    std::uint16_t active_ = 0;
};

}  // namespace strevalix_host::strevalix1
