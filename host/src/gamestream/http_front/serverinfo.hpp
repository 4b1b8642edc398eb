// The reply to /serverinfo: who the host is, its ports, the codecs it
// encodes and whether the asking client is paired.
#pragma once

#include <cstdint>
#include <string>

#include "gamestream/identity/host.hpp"

namespace strevalix_host::nvhttp {

// The XML body. `https` decides the `mac` value; `paired` is the gate's
// answer (always false on plain HTTP).
std::string serverinfo_body(const Host& host, bool https, bool paired, std::uint32_t codec_mask);

}  // namespace strevalix_host::nvhttp
