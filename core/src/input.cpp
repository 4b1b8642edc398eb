/*
 * Clamps gamepad axis values to the range of their axis, and pointer or touch positions to the
 * reference size packed in the same event. An unknown axis, another event kind or a zero-sized
 * reference gives nullopt.
 */
#include "strevalix/input.hpp"

#include <algorithm>

namespace strevalix {

std::optional<GamepadAxisValue> clamp_gamepad_axis(std::uint32_t axis, std::uint32_t raw_value) {
    // The word holds a signed number: 0xFFFFFFFF is -1, which a stick keeps and a trigger clamps
    // to 0.
    const auto value = static_cast<std::int32_t>(raw_value);
    switch (axis) {
        case gamepad_axis::kLeftX:
        case gamepad_axis::kLeftY:
        case gamepad_axis::kRightX:
        case gamepad_axis::kRightY:
            return GamepadAxisValue{axis, std::clamp(value, -32768, 32767)};
        case gamepad_axis::kLeftTrigger:
        case gamepad_axis::kRightTrigger:
            return GamepadAxisValue{axis, std::clamp(value, 0, 255)};
        default:
            return std::nullopt;
    }
}

std::optional<AbsolutePosition> absolute_position(const InputEvent& ev) {
    if (ev.kind != InputEvent::MouseMoveAbs && ev.kind != InputEvent::TouchDown &&
        ev.kind != InputEvent::TouchMotion) {
        return std::nullopt;
    }
    const ReferenceSize size = unpack_reference_size(ev.d);
    if (size.width == 0 || size.height == 0) return std::nullopt;
    const auto x = static_cast<std::int32_t>(ev.b);
    const auto y = static_cast<std::int32_t>(ev.c);
    // With width 1920, x = 5000 becomes 1919. Without the zero check the upper bound would be -1,
    // below the lower one.
    return AbsolutePosition{std::clamp(x, 0, static_cast<std::int32_t>(size.width) - 1),
                            std::clamp(y, 0, static_cast<std::int32_t>(size.height) - 1), size};
}

}  // namespace strevalix
