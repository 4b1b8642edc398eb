// RemapConfig: where the client's paddle buttons go on the Sony pads, from
// STREVALIX_STEAM_REMAP ("paddles=sticks", "paddles=bumpers", ...).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace strevalix_host::inject {

struct RemapConfig {
    enum class Paddles : std::uint8_t { None, StickClicks, Bumpers };
    Paddles paddles = Paddles::None;

    // Reads STREVALIX_STEAM_REMAP from the session environment.
    static RemapConfig from_env();
    // The variable's value; no value (or one that is not text) gives None.
    static RemapConfig parse(std::optional<std::string_view> value);

    // The button word with the paddles cleared or moved to their target.
    std::uint32_t apply(std::uint32_t buttons) const;

    bool operator==(const RemapConfig&) const = default;
};

}  // namespace strevalix_host::inject
