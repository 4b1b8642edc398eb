// Blocking 2D copies on the calling thread's copy stream: a non-blocking
// stream of the device's highest priority, created at the thread's first
// copy, or the default stream when that cannot be had. A copy is complete
// when the call returns, so its source may be released or reused at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "linux/zerocopy/cuda_driver.hpp"
#include "linux/zerocopy/device_buffer.hpp"

namespace strevalix_host::zerocopy::cuda {

// Runs one 2D copy and waits for it; a failed copy reports `label`.
Result<void> copy_blocking(const CUDA_MEMCPY2D& copy, std::string_view label);

// Copies a pitched device image of the buffer's size (4 bytes per pixel)
// into the buffer's packed plane.
Result<void> copy_pitched_to_buffer(CUdeviceptr src, std::size_t src_pitch,
                                    const DeviceBuffer& buffer);

// The left 64 bytes of each of `rows` rows of a device plane, packed.
Result<std::vector<std::uint8_t>> read_plane_to_host(CUdeviceptr ptr, std::size_t pitch,
                                                     std::size_t rows);

// Unmaps one mapped graphics resource on the default stream (when the
// driver is there).
void cuGraphicsUnmapResources(CUgraphicsResource resource);

}  // namespace strevalix_host::zerocopy::cuda
