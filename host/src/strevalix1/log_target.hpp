// The log target of the native host.
#pragma once

#include <string_view>

namespace strevalix_host::strevalix1 {

inline constexpr std::string_view kTarget = "strevalix_host::strevalix1";

}  // namespace strevalix_host::strevalix1
