/*
 * Converts an RGB source texture to NV12 with two draws and copies both results into a pooled
 * device buffer. The programs, targets, registrations and pool are built once for a fixed size.
 * For each frame the source is filled first, then run_passes draws, then copy_to_buffer copies;
 * the order matters because the copy takes whatever the targets hold.
 */
#include "linux/zerocopy/nv12_blit.hpp"

#include <fmt/format.h>

#include "linux/zerocopy/gl_program.hpp"

namespace strevalix_host::zerocopy {
namespace {

// Tests completeness at creation, so the passes can draw without checking again. The binding
// returns to 0 before the status is judged, which leaves the same GL state on success and failure.
Result<void> attach(const gl::Framebuffer& fbo, const gl::Texture& texture) {
    glBindFramebuffer(GL_FRAMEBUFFER, fbo.get());
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture.get(), 0);
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        return err(
            fmt::format("NV12 blit FBO incomplete ({:#x}) — GL_R8/GL_RG8 not renderable?", status));
    }
    return {};
}

void draw_pass(const gl::Framebuffer& fbo, const gl::Program& program, GLuint source,
               std::uint32_t width, std::uint32_t height) {
    glBindFramebuffer(GL_FRAMEBUFFER, fbo.get());
    glViewport(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
    glUseProgram(program.get());
    glBindTexture(GL_TEXTURE_2D, source);
    // No vertex buffer is needed, since the vertex stage derives its three corners from
    // gl_VertexID, but the core profile still requires the vertex array that run_passes binds.
    glDrawArrays(GL_TRIANGLES, 0, 3);
}

}  // namespace

Result<Nv12Blit> Nv12Blit::create(std::uint32_t width, std::uint32_t height) {
    // Chroma has half the size in both directions, so an odd height such as 1081 would leave a row
    // without its pair.
    if (width % 2 != 0 || height % 2 != 0) {
        return err(fmt::format("NV12 convert needs even dimensions (got {}x{})", width, height));
    }
    // An early return below destroys this partly filled object; GL names still at 0 delete
    // nothing.
    Nv12Blit blit;
    blit.width_ = width;
    blit.height_ = height;
    auto luma_program = gl::compile_program_with(gl::kLumaShader);
    if (!luma_program) return err(std::move(luma_program.error()));
    auto chroma_program = gl::compile_program_with(gl::kChromaShader);
    if (!chroma_program) return err(std::move(chroma_program.error()));
    blit.luma_program_ = std::move(*luma_program);
    blit.chroma_program_ = std::move(*chroma_program);
    blit.vao_ = gl::make_vertex_array();
    blit.luma_fbo_ = gl::make_framebuffer();
    blit.chroma_fbo_ = gl::make_framebuffer();
    const auto w = static_cast<GLsizei>(width);
    const auto h = static_cast<GLsizei>(height);
    blit.luma_ = gl::make_storage_texture(GL_R8, w, h, GL_NEAREST);
    blit.chroma_ = gl::make_storage_texture(GL_RG8, w / 2, h / 2, GL_NEAREST);
    blit.source_ = gl::make_source_texture();
    // The targets need their storage by now, because a framebuffer whose attachment has no image
    // is incomplete.
    if (auto r = attach(blit.luma_fbo_, blit.luma_); !r) return err(std::move(r.error()));
    if (auto r = attach(blit.chroma_fbo_, blit.chroma_); !r) return err(std::move(r.error()));
    auto luma_reg = cuda::RegisteredTexture::register_image(blit.luma_.get());
    if (!luma_reg) return err(std::move(luma_reg.error()));
    blit.luma_reg_ = std::move(*luma_reg);
    auto chroma_reg = cuda::RegisteredTexture::register_image(blit.chroma_.get());
    if (!chroma_reg) return err(std::move(chroma_reg.error()));
    blit.chroma_reg_ = std::move(*chroma_reg);
    auto planes = cuda::alloc_pitched_nv12(width, height);
    if (!planes) return err(std::move(planes.error()));
    blit.pool_ = cuda::BufferPool::create_nv12(width, height, *planes);
    return blit;
}

void Nv12Blit::run_passes() const {
    glActiveTexture(GL_TEXTURE0);
    glBindVertexArray(vao_.get());
    // A 1920x1080 frame is drawn at 1920x1080 for luma and at 960x540 for chroma, both from the
    // same source on unit 0.
    draw_pass(luma_fbo_, luma_program_, source_.get(), width_, height_);
    draw_pass(chroma_fbo_, chroma_program_, source_.get(), width_ / 2, height_ / 2);
    glBindTexture(GL_TEXTURE_2D, 0);
    glUseProgram(0);
    glBindVertexArray(0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // Submits the queued draws without waiting for them to finish.
    glFlush();
}

Result<DeviceBuffer> Nv12Blit::copy_to_buffer() const {
    auto buffer = pool_->get();
    if (!buffer) return err(std::move(buffer.error()));
    // A failed copy drops the buffer, which returns it to the pool.
    if (auto r = copy_nv12_targets(luma_reg_, chroma_reg_, *buffer); !r) {
        return err(std::move(r.error()));
    }
    return std::move(*buffer);
}

Result<void> copy_nv12_targets(const cuda::RegisteredTexture& luma,
                               const cuda::RegisteredTexture& chroma, const DeviceBuffer& buffer) {
    if (buffer.kind() != BufferKind::Nv12) return err("copy_mapped_nv12 on a non-NV12 buffer");
    // Luma goes first and its error ends the call, so after a failure the buffer may lack the new
    // chroma.
    if (auto r =
            luma.copy_mapped_plane(buffer.ptr(), buffer.pitch(), buffer.width(), buffer.height());
        !r) {
        return r;
    }
    // A chroma row holds width / 2 pairs of two bytes, so its byte width is the luma width with
    // the low bit cleared: 1920 gives 960 pairs, again 1920 bytes.
    return chroma.copy_mapped_plane(buffer.chroma_ptr(), buffer.chroma_pitch(),
                                    buffer.width() & ~1U, buffer.height() / 2);
}

}  // namespace strevalix_host::zerocopy
