// Windows virtual-key codes (what clients send) to Linux evdev key codes
// (what the compositors' injection protocols take).
#pragma once

#include <cstdint>
#include <optional>

namespace strevalix_host::inject {

// The evdev code for the low byte of `vk`, or none when the table has no
// entry for it (mouse buttons, F13..F24, media and input-method keys, ...).
// Callers drop an unmapped key with a DEBUG line; it is not an error.
std::optional<std::uint16_t> vk_to_evdev(std::uint32_t vk);

}  // namespace strevalix_host::inject
