// The stream a GameStream client asked for with /launch.
#pragma once

#include <cstdint>

namespace strevalix_host {

struct LaunchSession {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    bool operator==(const LaunchSession&) const = default;
};

}  // namespace strevalix_host
