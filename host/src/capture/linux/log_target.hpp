// The log target of the PipeWire capture code.
#pragma once

#include <string_view>

namespace strevalix_host::capture::pw {

inline constexpr std::string_view kTarget = "strevalix_host::capture::linux";

}  // namespace strevalix_host::capture::pw
