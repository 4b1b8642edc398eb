/*
 * Finds the readable float samples in a captured buffer's first plane without copying, so the
 * returned span points into the buffer's own memory.
 */
#include "audio/linux/capture_samples.hpp"

#include <algorithm>

#include <spa/buffer/buffer.h>

namespace strevalix_host::audio {

Result<std::optional<std::span<const std::uint8_t>>> captured_bytes(const spa_buffer& buffer) {
    if (buffer.n_datas == 0 || !buffer.datas) return std::nullopt;
    const spa_data& plane = buffer.datas[0];
    if (!plane.chunk) return err("data plane without a chunk record");
    if (!plane.data || plane.maxsize < plane.chunk->offset) return std::nullopt;
    const std::uint64_t start = plane.chunk->offset;
    // Added in 64 bits, so a large offset plus size cannot wrap.
    const std::uint64_t end = std::min<std::uint64_t>(start + plane.chunk->size, plane.maxsize);
    // Division drops a partial sample: 18 bytes give 4 samples, 16 bytes.
    const std::size_t samples = static_cast<std::size_t>(end - start) / sizeof(float);
    const auto* base = static_cast<const std::uint8_t*>(plane.data) + start;
    return std::span<const std::uint8_t>(base, samples * sizeof(float));
}

}  // namespace strevalix_host::audio
