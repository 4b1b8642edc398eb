// GamepadEvent: what the producers (the native session's input thread, the
// GameStream control channel) hand every virtual pad manager.
#pragma once

#include <cstdint>
#include <variant>

#include "strevalix/input.hpp"

namespace strevalix_host::inject {

// The button bits of GamepadEvent::State::buttons are the wire's
// (strevalix::gamepad_button), the same for every pad kind; pads are
// numbered 0..15 and managers ignore higher indices.
using strevalix::kMaxPads;

struct GamepadEvent {
    // The whole state of one pad.
    struct State {
        std::uint32_t buttons = 0;
        std::uint16_t index = 0;
        std::uint16_t active = 0;                     // bit i set while pad i is connected
        std::int16_t lx = 0, ly = 0, rx = 0, ry = 0;  // Y positive upwards
        std::uint8_t lt = 0, rt = 0;
        bool operator==(const State&) const = default;
    };
    // A controller arrived (GameStream); `kind` is only logged.
    struct Arrival {
        std::uint8_t index = 0;
        std::uint8_t kind = 0;
        bool operator==(const Arrival&) const = default;
    };

    std::variant<State, Arrival> value;
    bool operator==(const GamepadEvent&) const = default;
};

}  // namespace strevalix_host::inject
