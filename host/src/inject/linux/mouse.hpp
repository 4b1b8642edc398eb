// Pointer rules shared by the Wayland injectors: button codes, scroll values
// and absolute positions in the client's reference size.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>

#include "strevalix/input.hpp"

namespace strevalix_host::inject {

constexpr std::int32_t as_i32(std::uint32_t word) {
    return std::bit_cast<std::int32_t>(word);
}

// Buttons 1..5 (left, middle, right, side, extra) as Linux button codes:
// BTN_LEFT 272, BTN_MIDDLE 274, BTN_RIGHT 273, BTN_SIDE 275, BTN_EXTRA 276.
constexpr std::optional<std::uint32_t> linux_button(std::uint32_t button) {
    switch (button) {
        case 1:
            return 272;
        case 2:
            return 274;
        case 3:
            return 273;
        case 4:
            return 275;
        case 5:
            return 276;
        default:
            return std::nullopt;
    }
}

struct ScrollValue {
    std::uint32_t axis;  // wl_pointer axis: 0 vertical, 1 horizontal
    double value;        // 15 per notch; wheel forward is negative
};

// A Scroll event: amount / 120 × 15, negated on the vertical axis.
inline ScrollValue scroll_value(const strevalix::InputEvent& ev) {
    const bool horizontal = ev.a == strevalix::kScrollHorizontal;
    const double v = static_cast<double>(as_i32(ev.b)) / 120.0 * 15.0;
    return {horizontal ? 1u : 0u, horizontal ? v : -v};
}

struct ReferencePoint {
    std::uint32_t x, y;           // clamped to 0..width and 0..height, both ends included
    std::uint32_t width, height;  // the reference size
};

// The position of an absolute event clamped into its reference size; none
// when the reference width or height is 0.
inline std::optional<ReferencePoint> clamp_to_reference(const strevalix::InputEvent& ev) {
    const auto size = strevalix::unpack_reference_size(ev.d);
    if (size.width == 0 || size.height == 0) return std::nullopt;
    auto clamp = [](std::int32_t v, std::uint32_t hi) {
        return v < 0 ? 0u : static_cast<std::uint32_t>(v) > hi ? hi : static_cast<std::uint32_t>(v);
    };
    return ReferencePoint{clamp(as_i32(ev.b), size.width), clamp(as_i32(ev.c), size.height),
                          size.width, size.height};
}

}  // namespace strevalix_host::inject
