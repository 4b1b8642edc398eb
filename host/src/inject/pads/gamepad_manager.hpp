// GamepadManager: up to 16 uinput Xbox pads driven by GamepadEvents, one slot
// per pad index. The first failed creation disables it for good.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "inject/pads/gamepad_event.hpp"
#include "inject/pads/virtual_pad.hpp"

namespace strevalix_host::inject {

class GamepadManager {
  public:
    // `device` is the uinput node (tests point it elsewhere).
    explicit GamepadManager(const PadIdentity& identity, std::string device = kUinputPath);

    // Creates the pad of `index` unless it exists, the index is above 15 or
    // the manager is disabled.
    void ensure(std::size_t index);
    void handle(const GamepadEvent& ev);

    // The pad in slot `index`, if any (the owner pumps force feedback).
    VirtualPad* pad(std::size_t index);
    bool present(std::size_t index) const { return index < kMaxPads && pads_[index].has_value(); }
    bool disabled() const { return disabled_; }

  private:
    void handle_state(const GamepadEvent::State& s);

    PadIdentity identity_;
    std::string device_;
    std::array<std::optional<VirtualPad>, kMaxPads> pads_;
    bool disabled_ = false;
};

}  // namespace strevalix_host::inject
