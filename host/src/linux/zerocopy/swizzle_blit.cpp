/*
 * Runs a GL pass into a texture that CUDA has registered, then copies that texture into a pooled
 * device buffer. A frame goes from the source texture through draw() to the destination, and
 * copy_to_buffer() reads whatever the destination holds, so draw() must come first. Program,
 * framebuffer, registration and pool are made once for a fixed size and reused for each frame.
 */
#include "linux/zerocopy/swizzle_blit.hpp"

#include <fmt/format.h>

#include "linux/zerocopy/cuda_copy.hpp"
#include "linux/zerocopy/gl_program.hpp"

namespace strevalix_host::zerocopy {

// Builds into a local object, so an early return destroys whatever has been made so far through
// its members.
Result<SwizzleBlit> SwizzleBlit::create(std::uint32_t width, std::uint32_t height) {
    SwizzleBlit blit;
    blit.width_ = width;
    blit.height_ = height;
    auto program = gl::compile_program_with(gl::kSwizzleShader);
    if (!program) return err(std::move(program.error()));
    blit.program_ = std::move(*program);
    blit.vao_ = gl::make_vertex_array();
    blit.fbo_ = gl::make_framebuffer();
    blit.destination_ = gl::make_storage_texture(GL_RGBA8, static_cast<GLsizei>(width),
                                                 static_cast<GLsizei>(height), GL_NEAREST);
    blit.source_ = gl::make_source_texture();
    // The destination is attached once and stays attached to this framebuffer, so draw() only has
    // to bind the framebuffer.
    glBindFramebuffer(GL_FRAMEBUFFER, blit.fbo_.get());
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                           blit.destination_.get(), 0);
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        return err(fmt::format("blit FBO incomplete ({:#x})", status));
    }
    // Registration needs the texture to have its storage already, so it follows the framebuffer
    // setup.
    auto registered = cuda::RegisteredTexture::register_image(blit.destination_.get());
    if (!registered) return err(std::move(registered.error()));
    blit.registered_ = std::move(*registered);
    auto pool = cuda::BufferPool::create(width, height);
    if (!pool) return err(std::move(pool.error()));
    blit.pool_ = std::move(*pool);
    return blit;
}

// Binds all the state it needs and then sets the bindings back to 0, not to what they were before;
// the viewport stays changed.
void SwizzleBlit::draw() const {
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_.get());
    glViewport(0, 0, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_));
    glUseProgram(program_.get());
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, source_.get());
    // A core profile context refuses to draw without a vertex array bound, even when no vertex
    // buffers are used.
    glBindVertexArray(vao_.get());
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glBindVertexArray(0);
    glBindTexture(GL_TEXTURE_2D, 0);
    glUseProgram(0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // Submits the queued GL commands without waiting for them to finish.
    glFlush();
}

// The buffer is taken from the pool before mapping, so an exhausted or failing pool leaves nothing
// to unmap.
Result<DeviceBuffer> SwizzleBlit::copy_to_buffer() const {
    auto buffer = pool_->get();
    if (!buffer) return err(std::move(buffer.error()));
    const cuda::CudaApi* api = cuda::cuda_api();
    if (!api) return err(cuda::driver_error(cuda::kUnknownError, "cuGraphicsMapResources"));
    // Mapping makes CUDA wait for the GL drawing issued before it.
    CUgraphicsResource resource = registered_.resource();
    if (auto r = cuda::check(api->graphics_map_resources(1, &resource, nullptr),
                             "cuGraphicsMapResources");
        !r) {
        return err(std::move(r.error()));
    }
    CUarray array = nullptr;
    if (api->graphics_sub_resource_get_mapped_array(&array, resource, 0, 0) != CUDA_SUCCESS) {
        cuda::cuGraphicsUnmapResources(resource);
        return err("cuGraphicsSubResourceGetMappedArray failed");
    }
    CUDA_MEMCPY2D copy{};
    copy.srcMemoryType = CU_MEMORYTYPE_ARRAY;
    copy.srcArray = array;
    copy.dstMemoryType = CU_MEMORYTYPE_DEVICE;
    copy.dstDevice = buffer->ptr();
    copy.dstPitch = buffer->pitch();
    // Four bytes per pixel: a width of 1920 gives rows of 7680 bytes. The destination pitch may be
    // larger, as it comes from the buffer.
    copy.WidthInBytes = static_cast<std::size_t>(width_) * 4;
    copy.Height = height_;
    auto copied = cuda::copy_blocking(copy, "cuMemcpy2DAsync_v2");
    // Released before the copy's result is looked at, so both outcomes leave the texture unmapped
    // for the next draw().
    cuda::cuGraphicsUnmapResources(resource);
    if (!copied) return err(std::move(copied.error()));
    return std::move(*buffer);
}

}  // namespace strevalix_host::zerocopy
