// Wall-clock time as the media timestamps and clock replies carry it.
#pragma once

#include <chrono>
#include <cstdint>

namespace strevalix_host::strevalix1 {

// Nanoseconds since the Unix epoch; 0 when the clock reads before it.
inline std::uint64_t wall_clock_ns() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace strevalix_host::strevalix1
