/*
 * Turns captured dmabufs into CUDA device buffers by way of EGL images and OpenGL textures.
 * create() builds the chain of render node, GBM device, EGL display, GL context and CUDA context,
 * and the destructor takes the EGL and GBM parts down in reverse. Each import wraps the dmabuf in
 * an EGL image, attaches it to the source texture of a cached blit, draws, and copies the result
 * into a buffer. The GL context is current only on the thread that created the importer, so
 * imports belong on that thread.
 */
#include "linux/zerocopy/egl_importer.hpp"

#include <fcntl.h>
#include <gbm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "linux/zerocopy/cuda_context.hpp"
#include "linux/zerocopy/egl_context.hpp"
#include "linux/zerocopy/log_target.hpp"
#include "strevalix/log.hpp"

namespace strevalix_host::zerocopy {
namespace {

constexpr const char* kRenderNode = "/dev/dri/renderD128";
// At most this many pending GL errors are cleared before an attach.
constexpr int kMaxPendingGlErrors = 32;

// Read once at the start of create(), so a change affects later importers and not existing ones.
std::atomic<bool> g_surfaceless{false};

using QueryModifiers = EGLBoolean (*)(EGLDisplay, EGLint, EGLint, EGLuint64KHR*, EGLBoolean*,
                                      EGLint*);

}  // namespace

Result<std::unique_ptr<EglImporter>> EglImporter::create() {
    const bool surfaceless = g_surfaceless.load();
    int fd = -1;
    gbm_device* gbm = nullptr;
    if (!surfaceless) {
        fd = ::open(kRenderNode, O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            return err(
                Error(std::strerror(errno)).context(fmt::format("open {} for GBM", kRenderNode)));
        }
        gbm = gbm_create_device(fd);
        if (!gbm) {
            ::close(fd);
            return err("gbm_create_device failed");
        }
    }
    // Until the importer exists, nothing else owns these two. The GBM device goes first because it
    // works on the fd.
    auto cleanup_node = [&] {
        if (gbm) gbm_device_destroy(gbm);
        if (fd >= 0) ::close(fd);
    };
    auto api = egl::EglApi::load();
    if (!api) {
        cleanup_node();
        return err(std::move(api.error()));
    }
    std::unique_ptr<EglImporter> importer(new EglImporter(std::move(*api)));
    // From here the importer releases what it holds.
    importer->render_fd_ = fd;
    importer->gbm_ = gbm;
    // Refers to the importer's own copy, since the local `api` has been moved from.
    const egl::EglApi& egl = importer->api_;
    const EGLAttrib no_attributes[] = {EGL_NONE};
    if (surfaceless) {
        // owns_display_ is set only in the GBM branch. EGL returns the same display for the same
        // arguments, so terminating this one would end it for every other importer sharing it.
        importer->display_ =
            egl.GetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    } else {
        importer->display_ = egl.GetPlatformDisplay(EGL_PLATFORM_GBM_KHR, gbm, no_attributes);
        importer->owns_display_ = true;
    }
    if (importer->display_ == EGL_NO_DISPLAY) {
        return err(
            egl.last_error().context("eglGetPlatformDisplay(GBM) on the NVIDIA render node"));
    }
    if (auto r = egl::initialize_display(egl, importer->display_); !r) {
        return err(std::move(r.error()));
    }
    auto context = egl::make_gl_context(egl, importer->display_);
    if (!context) return err(std::move(context.error()));
    // Stored at once, so that a failure in finish_setup() still has the context destroyed with the
    // importer.
    importer->context_ = *context;
    importer->owns_context_ = true;
    if (auto r = importer->finish_setup(); !r) return err(std::move(r.error()));
    SX_INFO(egl::kTarget,
            "zero-copy EGL importer ready (GBM platform + GL texture interop, dma_buf_import + "
            "modifiers)");
    return importer;
}

Result<void> EglImporter::finish_setup() {
    // This is an extension function of GL, so it comes through eglGetProcAddress and not from the
    // EGL library's exports.
    image_target_ = reinterpret_cast<gl::ImageTargetTexture2D>(
        api_.GetProcAddress("glEGLImageTargetTexture2DOES"));
    if (!image_target_) return err("GL lacks glEGLImageTargetTexture2DOES", ErrorKind::Unavailable);
    // Creating the CUDA context during setup makes a machine without usable CUDA fail here and not
    // at its first frame.
    if (auto ctx = cuda::context(); !ctx) {
        return err(std::move(ctx.error()).context("create CUDA context"));
    }
    return {};
}

EglImporter::~EglImporter() {
    // GL objects and CUDA registrations go while the context is current.
    swizzle_.reset();
    nv12_.reset();
    // EGL defers destroying a context that is still current, so it is unbound first. If this
    // thread has another context current, that one is left alone.
    if (owns_context_ && context_ != EGL_NO_CONTEXT) {
        if (api_.GetCurrentContext() == context_) {
            api_.MakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        }
        api_.DestroyContext(display_, context_);
    }
    // Each layer rests on the next: the display uses the GBM device, which uses the render node's
    // fd. Reversing the order would pull the base from under a live object.
    if (owns_display_ && display_ != EGL_NO_DISPLAY) api_.Terminate(display_);
    if (gbm_) gbm_device_destroy(gbm_);
    if (render_fd_ >= 0) ::close(render_fd_);
}

void* EglImporter::proc_address(const char* name) const {
    return reinterpret_cast<void*>(api_.GetProcAddress(name));
}

std::vector<std::uint64_t> EglImporter::query_modifiers(std::uint32_t fourcc) const {
    auto query = reinterpret_cast<QueryModifiers>(proc_address("eglQueryDmaBufModifiersEXT"));
    // A missing function, a failed query and an empty set all give an empty list, so callers
    // cannot tell them apart.
    if (!query) return {};
    EGLint count = 0;
    // With a maximum of 0 the query writes only the number of modifiers, which sizes the arrays
    // for the second call.
    if (query(display_, static_cast<EGLint>(fourcc), 0, nullptr, nullptr, &count) != EGL_TRUE ||
        count <= 0) {
        return {};
    }
    std::vector<EGLuint64KHR> modifiers(static_cast<std::size_t>(count));
    std::vector<EGLBoolean> external_only(static_cast<std::size_t>(count));
    EGLint returned = 0;
    if (query(display_, static_cast<EGLint>(fourcc), count, modifiers.data(), external_only.data(),
              &returned) != EGL_TRUE) {
        return {};
    }
    // The second call may report another number than the first: with a count of 5 and 3 returned,
    // the list shrinks to 3. Clamping keeps a negative or larger value from reaching resize().
    modifiers.resize(static_cast<std::size_t>(std::clamp(returned, 0, count)));
    return {modifiers.begin(), modifiers.end()};
}

EGLImage EglImporter::create_image(const DmabufPlane& plane, std::uint32_t width,
                                   std::uint32_t height, std::uint32_t fourcc,
                                   std::uint64_t modifier) const {
    // A test's image source replaces only this step; its image goes through the same attach, draw
    // and destroy as a real one.
    if (image_source_) return image_source_(plane, width, height, fourcc, modifier);
    // The attribute list describes a single plane. EGL takes the 64-bit modifier in two halves:
    // 0x0102030405060708 gives 0x05060708 as LO and 0x01020304 as HI.
    const EGLAttrib attributes[] = {
        EGL_WIDTH,
        width,
        EGL_HEIGHT,
        height,
        EGL_LINUX_DRM_FOURCC_EXT,
        fourcc,
        EGL_DMA_BUF_PLANE0_FD_EXT,
        plane.fd,
        EGL_DMA_BUF_PLANE0_OFFSET_EXT,
        plane.offset,
        EGL_DMA_BUF_PLANE0_PITCH_EXT,
        plane.stride,
        EGL_DMA_BUF_PLANE0_MODIFIER_LO_EXT,
        static_cast<EGLAttrib>(modifier & 0xFFFFFFFFU),
        EGL_DMA_BUF_PLANE0_MODIFIER_HI_EXT,
        static_cast<EGLAttrib>(modifier >> 32),
        EGL_NONE,
    };
    // For a dmabuf the context and client buffer must be empty, as the attributes alone describe
    // the source.
    return api_.CreateImage(display_, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, attributes);
}

Result<DeviceBuffer> EglImporter::import_inner(const DmabufPlane& plane, std::uint32_t width,
                                               std::uint32_t height, std::uint32_t fourcc,
                                               std::uint64_t modifier, bool nv12) {
    EGLImage image = create_image(plane, width, height, fourcc, modifier);
    if (image == EGL_NO_IMAGE) {
        return err(api_.last_error().context(
            "eglCreateImage(EGL_LINUX_DMA_BUF_EXT) — modifier mismatch?"));
    }
    // The lambda gathers the returns of both conversions in one place, so the image is destroyed
    // once after any of them.
    auto buffer = [&]() -> Result<DeviceBuffer> {
        // CUDA's current context is per-thread state, so it is set on each import before GL
        // interop and copies need it.
        if (auto r = cuda::make_current(); !r) return err(std::move(r.error()));
        return nv12 ? convert_nv12(image, width, height) : convert_packed(image, width, height);
    }();
    // On every way out; a failure to destroy it changes nothing for the frame.
    (void)api_.DestroyImage(display_, image);
    return buffer;
}

Result<void> EglImporter::attach_image(GLuint texture, EGLImage image) const {
    glBindTexture(GL_TEXTURE_2D, texture);
    // GL keeps errors until they are read, so an old one would be blamed on the attach below. The
    // limit ends the loop if glGetError keeps reporting errors, as it may without a usable
    // context.
    for (int i = 0; i < kMaxPendingGlErrors && glGetError() != GL_NO_ERROR; ++i) {
    }
    image_target_(GL_TEXTURE_2D, image);
    // Read before the unbind, so that the result belongs to the attach alone; the texture is
    // unbound on failure too.
    const GLenum error = glGetError();
    glBindTexture(GL_TEXTURE_2D, 0);
    if (error != GL_NO_ERROR) {
        return err(fmt::format("glEGLImageTargetTexture2DOES failed ({:#x})", error));
    }
    return {};
}

Result<DeviceBuffer> EglImporter::convert_nv12(EGLImage image, std::uint32_t width,
                                               std::uint32_t height) {
    // The blit is kept between frames and rebuilt only when the size changes: after 1920x1080
    // frames, the first 1280x720 frame replaces it and the following ones reuse it.
    if (!nv12_ || nv12_->width() != width || nv12_->height() != height) {
        // The new blit is created before the old one goes, so a failed creation leaves the old one
        // ready for frames of its size. Both exist for a moment during the switch.
        auto blit = Nv12Blit::create(width, height);
        if (!blit) return err(std::move(blit.error()));
        // The old state goes first, registrations before their textures.
        nv12_.reset();
        nv12_.emplace(std::move(*blit));
    }
    if (auto r = attach_image(nv12_->source_texture(), image); !r) {
        return err(std::move(r.error()));
    }
    // The passes sample the texture just attached, and the copy reads what they drew, so the order
    // of these three steps is fixed.
    nv12_->run_passes();
    return nv12_->copy_to_buffer();
}

Result<DeviceBuffer> EglImporter::convert_packed(EGLImage image, std::uint32_t width,
                                                 std::uint32_t height) {
    // Packed frames have a cache of their own, so alternating between packed and NV12 frames of
    // steady sizes rebuilds neither blit.
    if (!swizzle_ || swizzle_->width() != width || swizzle_->height() != height) {
        auto blit = SwizzleBlit::create(width, height);
        if (!blit) return err(std::move(blit.error()));
        swizzle_.reset();
        swizzle_.emplace(std::move(*blit));
    }
    if (auto r = attach_image(swizzle_->source_texture(), image); !r) {
        return err(std::move(r.error()));
    }
    // Has to follow the attach and precede the copy, as in the NV12 path.
    swizzle_->draw();
    return swizzle_->copy_to_buffer();
}

namespace testing {

void use_surfaceless_display(bool on) {
    g_surfaceless.store(on);
}

// Wraps a display and context that the caller set up, and leaves both ownership flags alone. The
// display must be initialised and the context current before frames are imported.
Result<std::unique_ptr<EglImporter>> importer_on(egl::EglApi api, EGLDisplay display,
                                                 EGLContext context) {
    std::unique_ptr<EglImporter> importer(new EglImporter(std::move(api)));
    importer->display_ = display;
    importer->context_ = context;
    if (auto r = importer->finish_setup(); !r) return err(std::move(r.error()));
    return importer;
}

// Affects imports from the next one on; an empty source brings back the real dmabuf import.
void set_image_source(EglImporter& importer, ImageSource source) {
    importer.image_source_ = std::move(source);
}

}  // namespace testing
}  // namespace strevalix_host::zerocopy
