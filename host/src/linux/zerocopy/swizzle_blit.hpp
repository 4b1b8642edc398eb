// The packed conversion of the zero-copy import: one GL pass that keeps
// 4 bytes per pixel and stores them blue, green, red, alpha (the memory
// order of Bgrx/Bgra frames) into an RGBA8 texture registered with CUDA,
// copied into pooled packed device buffers. Made and used on the thread
// whose GL context and CUDA context are current.
#pragma once

#include <cstdint>
#include <optional>

#include "error.hpp"
#include "linux/zerocopy/buffer_pool.hpp"
#include "linux/zerocopy/gl.hpp"
#include "linux/zerocopy/registered_texture.hpp"

namespace strevalix_host::zerocopy {

class SwizzleBlit {
  public:
    static Result<SwizzleBlit> create(std::uint32_t width, std::uint32_t height);

    SwizzleBlit(SwizzleBlit&&) noexcept = default;
    SwizzleBlit& operator=(SwizzleBlit&&) noexcept = default;

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    // The source: linear filtering, no storage of its own.
    GLuint source_texture() const { return source_.get(); }
    const cuda::BufferPool& pool() const { return *pool_; }

    // Draws the source into the destination texture.
    void draw() const;
    // A buffer of the pool holding the destination's pixels.
    Result<DeviceBuffer> copy_to_buffer() const;

  private:
    SwizzleBlit() = default;

    // Destroyed bottom-up: the registration before the texture it names,
    // the pool reference last.
    std::optional<cuda::BufferPool> pool_;
    gl::Program program_;
    gl::VertexArray vao_;
    gl::Framebuffer fbo_;
    gl::Texture destination_;
    gl::Texture source_;
    cuda::RegisteredTexture registered_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

}  // namespace strevalix_host::zerocopy
