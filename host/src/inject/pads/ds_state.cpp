/*
 * Converts a gamepad's button word, sticks and triggers into the layout Sony pads report, and
 * packs touch points into report bytes. from_gamepad starts from a neutral DsState and sets what
 * the event carries, so touch and motion keep their defaults.
 */
#include "inject/pads/ds_state.hpp"

#include <algorithm>

#include "strevalix/input.hpp"

namespace strevalix_host::inject {
namespace {

// Numbers the directions clockwise from up, so up with right gives 1 and down with left gives 5.
// Opposite directions pressed together centre the whole hat, even with a third one held.
std::uint8_t hat_of(std::uint32_t b) {
    using namespace strevalix::gamepad_button;
    const bool up = b & kDpadUp, down = b & kDpadDown, left = b & kDpadLeft, right = b & kDpadRight;
    if ((up && down) || (left && right)) return 8;
    if (up) return right ? 1 : left ? 7 : 0;
    if (down) return right ? 3 : left ? 5 : 4;
    if (right) return 2;
    if (left) return 6;
    return 8;
}

// Keeps the high byte and shifts it to unsigned: -32768 gives 0, 0 gives 128 and 32767 gives 255.
std::uint8_t stick_x(std::int16_t v) {
    return static_cast<std::uint8_t>((v >> 8) + 128);
}
// Flips the axis, as up is positive in the input but 0 in the report: 32767 gives 0, -32768 gives
// 255. A centred stick gives 127, one less than the default 0x80.
std::uint8_t stick_y(std::int16_t v) {
    return static_cast<std::uint8_t>(127 - (v >> 8));
}

}  // namespace

DsState DsState::from_gamepad(std::uint32_t b, std::int16_t lx, std::int16_t ly, std::int16_t rx,
                              std::int16_t ry, std::uint8_t lt, std::uint8_t rt) {
    using namespace strevalix::gamepad_button;
    DsState s;
    s.hat = hat_of(b);
    auto set = [&](int byte, std::uint32_t bit, std::uint8_t mask) {
        if (b & bit) s.buttons[byte] |= mask;
    };
    set(0, kA, 0x20);
    set(0, kB, 0x40);
    set(0, kX, 0x10);
    set(0, kY, 0x80);
    set(1, kLeftShoulder, 0x01);
    set(1, kRightShoulder, 0x02);
    // Any pull also sets the trigger's button bit, beside the analogue value stored in l2 or r2.
    if (lt > 0) s.buttons[1] |= 0x04;
    if (rt > 0) s.buttons[1] |= 0x08;
    set(1, kBack, 0x10);
    set(1, kStart, 0x20);
    set(1, kLeftStick, 0x40);
    set(1, kRightStick, 0x80);
    set(2, kGuide, 0x01);
    set(2, kTouchpad, 0x02);
    s.sticks = {stick_x(lx), stick_y(ly), stick_x(rx), stick_y(ry)};
    s.l2 = lt;
    s.r2 = rt;
    return s;
}

std::array<std::uint8_t, 4> pack_touch(const DsTouchPoint& p, std::uint16_t max_x,
                                       std::uint16_t max_y) {
    const std::uint16_t x = std::min(p.x, max_x);
    const std::uint16_t y = std::min(p.y, max_y);
    // Bit 7 of the first byte is set when there is no contact. The coordinates take 12 bits each
    // and share the third byte: x 1000 (0x3E8) and y 500 (0x1F4) become 0xE8, 0x43, 0x1F. Limits
    // above 4095 would lose their upper bits.
    return {static_cast<std::uint8_t>((p.id & 0x7f) | (p.contact ? 0 : 0x80)),
            static_cast<std::uint8_t>(x & 0xff),
            static_cast<std::uint8_t>(((x >> 8) & 0x0f) | ((y & 0x0f) << 4)),
            static_cast<std::uint8_t>((y >> 4) & 0xff)};
}

}  // namespace strevalix_host::inject
