// The log targets of the zero-copy module: the module itself (its probe),
// its CUDA side and its EGL side.
#pragma once

#include <string_view>

namespace strevalix_host::zerocopy {

inline constexpr std::string_view kTarget = "strevalix_host::zerocopy";

}  // namespace strevalix_host::zerocopy

namespace strevalix_host::zerocopy::cuda {

inline constexpr std::string_view kTarget = "strevalix_host::zerocopy::cuda";

}  // namespace strevalix_host::zerocopy::cuda

namespace strevalix_host::zerocopy::egl {

inline constexpr std::string_view kTarget = "strevalix_host::zerocopy::egl";

}  // namespace strevalix_host::zerocopy::egl
