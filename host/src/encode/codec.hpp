// The video codecs the host can encode.
#pragma once

#include <cstdint>

namespace strevalix_host {

enum class Codec : std::uint8_t { H264 = 0, H265 = 1, Av1 = 2 };

}  // namespace strevalix_host
