// DsState: the input state of a virtual DualSense or DualShock 4, and its
// conversion from a GamepadEvent's button word, sticks and triggers.
#pragma once

#include <array>
#include <cstdint>

namespace strevalix_host::inject {

struct DsTouchPoint {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint8_t id = 0;  // bits 0-6
    bool contact = false;
    bool operator==(const DsTouchPoint&) const = default;
};

struct DsState {
    std::array<DsTouchPoint, 2> touch{};
    // Byte 0: 0x10 Square, 0x20 Cross, 0x40 Circle, 0x80 Triangle.
    // Byte 1: 0x01 L1, 0x02 R1, 0x04 L2, 0x08 R2, 0x10 Create, 0x20 Options,
    //         0x40 L3, 0x80 R3. Byte 2: 0x01 PS, 0x02 touchpad. Byte 3: 0.
    std::array<std::uint8_t, 4> buttons{};
    std::array<std::int16_t, 6> motion{};  // gyro x, y, z, accelerometer x, y, z
    std::array<std::uint8_t, 4> sticks{0x80, 0x80, 0x80, 0x80};  // 0 left/up, 255 right/down
    std::uint8_t l2 = 0;
    std::uint8_t r2 = 0;
    std::uint8_t hat = 8;  // 0 up, clockwise to 7 up-left; 8 centred

    static DsState from_gamepad(std::uint32_t buttons, std::int16_t lx, std::int16_t ly,
                                std::int16_t rx, std::int16_t ry, std::uint8_t lt, std::uint8_t rt);

    bool operator==(const DsState&) const = default;
};

// Packs one touch point into its 4 report bytes, x limited to max_x and y to
// max_y.
std::array<std::uint8_t, 4> pack_touch(const DsTouchPoint& p, std::uint16_t max_x,
                                       std::uint16_t max_y);

}  // namespace strevalix_host::inject
