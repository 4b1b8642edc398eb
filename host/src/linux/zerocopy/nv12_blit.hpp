// The RGB → NV12 converter of the zero-copy import: a luma pass at full
// size into an R8 texture and a chroma pass at half size into an RG8
// texture (BT.709, limited range), both registered with CUDA and copied
// into pooled NV12 device buffers. Made and used on the thread whose GL
// context and CUDA context are current.
#pragma once

#include <cstdint>
#include <optional>

#include "error.hpp"
#include "linux/zerocopy/buffer_pool.hpp"
#include "linux/zerocopy/gl.hpp"
#include "linux/zerocopy/registered_texture.hpp"

namespace strevalix_host::zerocopy {

class Nv12Blit {
  public:
    // Both sizes must be even.
    static Result<Nv12Blit> create(std::uint32_t width, std::uint32_t height);

    Nv12Blit(Nv12Blit&&) noexcept = default;
    Nv12Blit& operator=(Nv12Blit&&) noexcept = default;

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    // The RGB source: linear filtering, no storage of its own until an EGL
    // image or an upload gives it one.
    GLuint source_texture() const { return source_.get(); }
    // Whether storage was allocated for the source texture (by an upload).
    bool source_allocated = false;
    // The render targets: R8 width × height, RG8 width / 2 × height / 2.
    GLuint luma_texture() const { return luma_.get(); }
    GLuint chroma_texture() const { return chroma_.get(); }
    const cuda::RegisteredTexture& luma_target() const { return luma_reg_; }
    const cuda::RegisteredTexture& chroma_target() const { return chroma_reg_; }
    const cuda::BufferPool& pool() const { return *pool_; }

    // Draws the luma and chroma passes from the source texture.
    void run_passes() const;
    // A buffer of the pool holding the two targets' contents.
    Result<DeviceBuffer> copy_to_buffer() const;

  private:
    Nv12Blit() = default;

    // Destroyed bottom-up: the CUDA registrations go before the textures
    // they name, the pool reference last.
    std::optional<cuda::BufferPool> pool_;
    gl::Program luma_program_;
    gl::Program chroma_program_;
    gl::VertexArray vao_;
    gl::Framebuffer luma_fbo_;
    gl::Framebuffer chroma_fbo_;
    gl::Texture luma_;
    gl::Texture chroma_;
    gl::Texture source_;
    cuda::RegisteredTexture luma_reg_;
    cuda::RegisteredTexture chroma_reg_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

// Copies an NV12 converter's targets into `buffer` (luma width × height,
// chroma even width × height / 2).
Result<void> copy_nv12_targets(const cuda::RegisteredTexture& luma,
                               const cuda::RegisteredTexture& chroma, const DeviceBuffer& buffer);

}  // namespace strevalix_host::zerocopy
