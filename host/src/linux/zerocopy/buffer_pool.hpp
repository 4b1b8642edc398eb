// Pools of pitched device frames. A pool hands out DeviceBuffers of one
// kind and size; a released buffer's planes go back onto the pool's free
// lists (no driver call), and the pool frees every plane it holds when its
// last handle and its last buffer are gone. The lists have no bound: a pool
// keeps every plane it ever allocated until then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "error.hpp"
#include "linux/zerocopy/cuda_driver.hpp"
#include "linux/zerocopy/device_buffer.hpp"

namespace strevalix_host::zerocopy::cuda {

// An NV12 plane pair outside any pool: luma (width × height bytes) and
// interleaved chroma (even width × half height bytes, at least one row).
struct Nv12Planes {
    CUdeviceptr luma = 0;
    std::size_t luma_pitch = 0;
    CUdeviceptr chroma = 0;
    std::size_t chroma_pitch = 0;
};

Result<Nv12Planes> alloc_pitched_nv12(std::uint32_t width, std::uint32_t height);

// The release action of a buffer outside any pool: makes the process
// context current on the releasing thread and frees the planes.
DeviceBuffer::Release unpooled_release();

struct PoolInner;

class BufferPool {
  public:
    // A packed pool (4 bytes per pixel); allocates its first plane.
    static Result<BufferPool> create(std::uint32_t width, std::uint32_t height);
    // An NV12 pool whose pitches are those of `first`, which it takes as its
    // first free pair.
    static BufferPool create_nv12(std::uint32_t width, std::uint32_t height, Nv12Planes first);

    // A buffer of the pool's kind and size, from the free lists or newly
    // allocated.
    Result<DeviceBuffer> get() const;

    BufferKind kind() const { return kind_; }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::size_t pitch() const { return pitch_; }
    std::size_t chroma_pitch() const { return chroma_pitch_; }

  private:
    BufferPool(BufferKind kind, std::uint32_t width, std::uint32_t height, std::size_t pitch,
               std::size_t chroma_pitch, std::shared_ptr<PoolInner> inner)
        : kind_(kind),
          width_(width),
          height_(height),
          pitch_(pitch),
          chroma_pitch_(chroma_pitch),
          inner_(std::move(inner)) {}

    BufferKind kind_;
    std::uint32_t width_;
    std::uint32_t height_;
    std::size_t pitch_;
    std::size_t chroma_pitch_;
    std::shared_ptr<PoolInner> inner_;
};

}  // namespace strevalix_host::zerocopy::cuda
