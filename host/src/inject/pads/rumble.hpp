// The rumble pair every virtual pad hands back to the client.
#pragma once

#include <cstdint>
#include <utility>

namespace strevalix_host::inject {

// (low, high) motor strengths.
using RumblePair = std::pair<std::uint16_t, std::uint16_t>;

}  // namespace strevalix_host::inject
