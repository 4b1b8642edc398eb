// Input events for the injector tests, written with signed positions.
#pragma once

#include <cstdint>

#include "strevalix/input.hpp"

namespace injecttest {

inline strevalix::InputEvent ev(std::uint8_t kind, std::uint32_t a = 0, std::int32_t b = 0,
                                std::int32_t c = 0, std::uint32_t d = 0) {
    return {kind, a, static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(c), d};
}

// A client's reference size, W × H, as events carry it.
constexpr std::uint32_t ref(std::uint16_t w, std::uint16_t h) {
    return (static_cast<std::uint32_t>(w) << 16) | h;
}

}  // namespace injecttest
