// The log target of the CUDA side of the zero-copy paths.
#pragma once

#include <string_view>

namespace strevalix_host::zerocopy::cuda {

inline constexpr std::string_view kTarget = "strevalix_host::zerocopy::cuda";

}  // namespace strevalix_host::zerocopy::cuda

namespace strevalix_host::zerocopy::egl {

inline constexpr std::string_view kTarget = "strevalix_host::zerocopy::egl";

}  // namespace strevalix_host::zerocopy::egl
