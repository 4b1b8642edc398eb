// A fixture over Mesa's llvmpipe through EGL surfaceless and the stand-in
// CUDA driver: an OpenGL context current on the test's thread (made once
// per process, like the importer's), the process CUDA context current too,
// and helpers to upload test pictures and read device planes.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "cuda_fixture.hpp"
#include "linux/zerocopy/egl_api.hpp"
#include "linux/zerocopy/egl_context.hpp"
#include "linux/zerocopy/egl_importer.hpp"
#include "linux/zerocopy/gl.hpp"

namespace zerocopy_test {

namespace egl = strevalix_host::zerocopy::egl;

// The process's surfaceless display and GL context.
struct SurfacelessGl {
    egl::EglApi api;
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;

    static SurfacelessGl& instance() {
        static SurfacelessGl gl = make();
        return gl;
    }

  private:
    static SurfacelessGl make() {
        auto api = egl::EglApi::load();
        if (!api) throw std::runtime_error(api.error().message());
        SurfacelessGl gl{std::move(*api)};
        gl.display =
            gl.api.GetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        EGLint major = 0, minor = 0;
        if (gl.display == EGL_NO_DISPLAY || !gl.api.Initialize(gl.display, &major, &minor)) {
            throw std::runtime_error("no surfaceless EGL display");
        }
        auto ctx = egl::make_gl_context(gl.api, gl.display);
        if (!ctx) throw std::runtime_error(ctx.error().message());
        gl.context = *ctx;
        return gl;
    }
};

using Rgba = std::array<std::uint8_t, 4>;

class GlTest : public CudaTest {
  protected:
    void SetUp() override {
        CudaTest::SetUp();
        if (HasFatalFailure()) return;
        SurfacelessGl& gl = SurfacelessGl::instance();
        ASSERT_EQ(gl.api.GetCurrentContext(), gl.context);
    }

    // Gives `texture` RGBA8 storage of width × height (once) and uploads
    // the pixels, rows top to bottom.
    static void upload(GLuint texture, std::uint32_t width, std::uint32_t height,
                       const std::vector<Rgba>& pixels, bool allocate = true) {
        glBindTexture(GL_TEXTURE_2D, texture);
        if (allocate) {
            glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, static_cast<GLsizei>(width),
                           static_cast<GLsizei>(height));
        }
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(width),
                        static_cast<GLsizei>(height), GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        glBindTexture(GL_TEXTURE_2D, 0);
        ASSERT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
    // An importer on the surfaceless display whose dmabuf images are made
    // from the texture FRAME holds at each import (the "compositor's"
    // frame); ON_IMAGE sees each image made.
    static std::unique_ptr<strevalix_host::zerocopy::EglImporter> importer_on_texture(
        const strevalix_host::zerocopy::gl::Texture& frame,
        std::function<void(EGLImage)> on_image) {
        namespace zc = strevalix_host::zerocopy;
        auto api = egl::EglApi::load();
        EXPECT_TRUE(api);
        if (!api) return nullptr;
        SurfacelessGl& gl = SurfacelessGl::instance();
        auto made = zc::testing::importer_on(std::move(*api), gl.display, gl.context);
        EXPECT_TRUE(made) << made.error().message();
        if (!made) return nullptr;
        zc::testing::set_image_source(**made, [&frame, on_image = std::move(on_image)](
                                                  const zc::DmabufPlane&, std::uint32_t,
                                                  std::uint32_t, std::uint32_t, std::uint64_t) {
            SurfacelessGl& gl = SurfacelessGl::instance();
            EGLImage image = gl.api.CreateImage(
                gl.display, gl.context, EGL_GL_TEXTURE_2D,
                reinterpret_cast<EGLClientBuffer>(static_cast<std::uintptr_t>(frame.get())),
                nullptr);
            on_image(image);
            return image;
        });
        return std::move(*made);
    }
    // A plane's byte at (x bytes, row): the stand-in's device memory is host
    // memory.
    static std::uint8_t at(std::uint64_t plane, std::size_t pitch, std::size_t x, std::size_t row) {
        return host(plane)[row * pitch + x];
    }
    // The live GL object names in 1..255 of each kind, to see leaks.
    static std::vector<GLuint> live_gl_objects() {
        std::vector<GLuint> live;
        for (GLuint n = 1; n < 256; ++n) {
            if (glIsTexture(n)) live.push_back(n);
            if (glIsFramebuffer(n)) live.push_back(1000 + n);
            if (glIsVertexArray(n)) live.push_back(2000 + n);
            if (glIsProgram(n)) live.push_back(3000 + n);
        }
        return live;
    }
};

}  // namespace zerocopy_test
