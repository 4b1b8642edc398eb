// The samples one captured PipeWire buffer carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "error.hpp"

struct spa_buffer;

namespace strevalix_host::audio {

// The valid bytes of the buffer's first plane, whole samples only: from the
// chunk's offset to the smaller of offset + size and the plane's maximum
// size. Nothing when the buffer has no plane, the plane is not mapped or the
// offset lies beyond the maximum size; an error when the plane has no chunk
// record.
Result<std::optional<std::span<const std::uint8_t>>> captured_bytes(const spa_buffer& buffer);

}  // namespace strevalix_host::audio
