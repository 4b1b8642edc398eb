/*
 * Turns a setting string into a paddle target and rewrites button words with it. parse reads the
 * string once into a RemapConfig, and apply then works from that stored choice alone, folding the
 * upper and lower paddle of a side into one button.
 */
#include "inject/pads/steam_remap.hpp"

#include <string>

#include "strevalix/input.hpp"
#include "util/env_var.hpp"
#include "util/text.hpp"

namespace strevalix_host::inject {

RemapConfig RemapConfig::from_env() {
    auto v = env_var("STREVALIX_STEAM_REMAP");
    if (!v) return {};
    return parse(std::string_view(*v));
}

// Entries are separated by commas or semicolons, and unknown keys are skipped. The last paddles
// entry wins, even with an unknown target: "paddles=sticks;paddles=x" ends as None.
RemapConfig RemapConfig::parse(std::optional<std::string_view> value) {
    RemapConfig out;
    if (!value || !text::is_valid_utf8(*value)) return out;
    std::string_view rest = *value;
    while (true) {
        // Without a further separator cut is npos, so substr takes the whole remainder and the
        // loop ends after it.
        const auto cut = rest.find_first_of(",;");
        const std::string_view entry = rest.substr(0, cut);
        const auto eq = entry.find('=');
        if (eq != std::string_view::npos &&
            text::ascii_lower(text::trim(entry.substr(0, eq))) == "paddles") {
            const std::string target = text::ascii_lower(text::trim(entry.substr(eq + 1)));
            if (target == "l3r3" || target == "sticks" || target == "stickclicks") {
                out.paddles = Paddles::StickClicks;
            } else if (target == "lbrb" || target == "bumpers" || target == "shoulders") {
                out.paddles = Paddles::Bumpers;
            } else {
                out.paddles = Paddles::None;
            }
        }
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return out;
}

std::uint32_t RemapConfig::apply(std::uint32_t buttons) const {
    using namespace strevalix::gamepad_button;
    const bool left = buttons & (kPaddleLeftUpper | kPaddleLeftLower);
    const bool right = buttons & (kPaddleRightUpper | kPaddleRightLower);
    // left and right must be read before this clears the paddle bits.
    buttons &= ~kPaddles;
    switch (paddles) {
        case Paddles::StickClicks:
            if (left) buttons |= kLeftStick;
            if (right) buttons |= kRightStick;
            break;
        case Paddles::Bumpers:
            if (left) buttons |= kLeftShoulder;
            if (right) buttons |= kRightShoulder;
            break;
        case Paddles::None:
            break;
    }
    return buttons;
}

}  // namespace strevalix_host::inject
