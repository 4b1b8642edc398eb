// The log target of the GameStream video stream.
#pragma once

#include <string_view>

namespace strevalix_host::gamestream {

inline constexpr std::string_view kStreamTarget = "strevalix_host::gamestream::stream";

}  // namespace strevalix_host::gamestream
