// A pad state record as a client's input carries it, for the pad tests.
#pragma once

#include <cstdint>

#include "inject/pads/gamepad_event.hpp"

namespace padtest {

inline strevalix_host::inject::GamepadEvent::State pad_state(std::uint16_t index,
                                                             std::uint16_t active,
                                                             std::uint32_t buttons = 0) {
    strevalix_host::inject::GamepadEvent::State s;
    s.index = index;
    s.active = active;
    s.buttons = buttons;
    return s;
}

}  // namespace padtest
