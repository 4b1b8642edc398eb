// The log target of the development pipeline.
#pragma once

#include <string_view>

namespace strevalix_host::spike {

inline constexpr std::string_view kTarget = "strevalix_host::spike";

}  // namespace strevalix_host::spike
