// A frame in CUDA device memory, as captured frames carry it: one packed
// plane of 4 bytes per pixel, or an NV12 luma plane with its interleaved
// chroma plane. Releasing the buffer runs its release action once (back to
// its pool's free lists, or freed through the driver); the CUDA side that
// allocates buffers and supplies that action lives beside this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace strevalix_host::zerocopy {

// A device pointer as the CUDA driver API spells it.
using DevicePtr = std::uint64_t;

enum class BufferKind : std::uint8_t { Packed, Nv12 };

class DeviceBuffer {
  public:
    // Called once with the buffer when it is released.
    using Release = std::function<void(DeviceBuffer&)>;

    DeviceBuffer() = default;
    DeviceBuffer(BufferKind kind, std::uint32_t width, std::uint32_t height, DevicePtr ptr,
                 std::size_t pitch, DevicePtr chroma_ptr, std::size_t chroma_pitch, Release release)
        : kind_(kind),
          width_(width),
          height_(height),
          ptr_(ptr),
          pitch_(pitch),
          chroma_ptr_(chroma_ptr),
          chroma_pitch_(chroma_pitch),
          release_(std::move(release)) {}
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;
    DeviceBuffer(DeviceBuffer&& other) noexcept { take(other); }
    DeviceBuffer& operator=(DeviceBuffer&& other) noexcept {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }
    ~DeviceBuffer() { reset(); }

    BufferKind kind() const { return kind_; }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    // The packed plane, or the NV12 luma plane.
    DevicePtr ptr() const { return ptr_; }
    std::size_t pitch() const { return pitch_; }
    // NV12 only: the chroma plane (half height).
    DevicePtr chroma_ptr() const { return chroma_ptr_; }
    std::size_t chroma_pitch() const { return chroma_pitch_; }

    // Releases the planes now; the buffer is empty afterwards.
    void reset() {
        if (release_) {
            auto release = std::exchange(release_, nullptr);
            release(*this);
        }
        ptr_ = chroma_ptr_ = 0;
    }

  private:
    void take(DeviceBuffer& other) {
        kind_ = other.kind_;
        width_ = other.width_;
        height_ = other.height_;
        ptr_ = std::exchange(other.ptr_, 0);
        pitch_ = other.pitch_;
        chroma_ptr_ = std::exchange(other.chroma_ptr_, 0);
        chroma_pitch_ = other.chroma_pitch_;
        release_ = std::exchange(other.release_, nullptr);
    }

    BufferKind kind_ = BufferKind::Packed;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    DevicePtr ptr_ = 0;
    std::size_t pitch_ = 0;
    DevicePtr chroma_ptr_ = 0;
    std::size_t chroma_pitch_ = 0;
    Release release_;
};

}  // namespace strevalix_host::zerocopy
