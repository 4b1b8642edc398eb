// The log target of audio capture and the virtual microphone.
#pragma once

#include <string_view>

namespace strevalix_host::audio {

inline constexpr std::string_view kTarget = "strevalix_host::audio::linux";

}  // namespace strevalix_host::audio
