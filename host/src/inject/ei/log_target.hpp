// The log target of the EI client and of the EI injector built on it.
#pragma once

#include <string_view>

namespace strevalix_host::inject::ei {

inline constexpr std::string_view kLogTarget = "strevalix_host::inject::libei";

}  // namespace strevalix_host::inject::ei
