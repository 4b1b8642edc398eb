// Turns the dmabufs a capture stream receives into CUDA device buffers with
// no CPU copy: the dmabuf becomes an EGL image on the render node's GBM
// display, a GL pass draws it into a texture registered with CUDA (packed
// B, G, R, A, or NV12 in two passes), and the texture is copied into a
// pooled device buffer. Made on the capture thread and used only there; its
// GL context stays current on that thread for its whole life.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "linux/zerocopy/device_buffer.hpp"
#include "linux/zerocopy/dmabuf_plane.hpp"
#include "linux/zerocopy/egl_api.hpp"
#include "linux/zerocopy/gl.hpp"
#include "linux/zerocopy/nv12_blit.hpp"
#include "linux/zerocopy/swizzle_blit.hpp"

struct gbm_device;

namespace strevalix_host::zerocopy {

class EglImporter;

namespace testing {
// Makes the next EglImporter::create() use Mesa's surfaceless display
// instead of the render node, its GBM device and the GBM display.
void use_surfaceless_display(bool on);
// Makes an EGL image for a plane in place of the dmabuf import.
using ImageSource =
    std::function<EGLImage(const DmabufPlane& plane, std::uint32_t width, std::uint32_t height,
                           std::uint32_t fourcc, std::uint64_t modifier)>;
// An importer over a display and a GL context the caller made and keeps
// (current on this thread); it checks no extensions and owns neither.
Result<std::unique_ptr<EglImporter>> importer_on(egl::EglApi api, EGLDisplay display,
                                                 EGLContext context);
void set_image_source(EglImporter& importer, ImageSource source);
}  // namespace testing

class EglImporter {
  public:
    // Opens the render node with GBM, loads EGL, checks the dmabuf import
    // extensions, makes a surfaceless GL context current and gets the
    // process CUDA context.
    static Result<std::unique_ptr<EglImporter>> create();

    EglImporter(const EglImporter&) = delete;
    EglImporter& operator=(const EglImporter&) = delete;
    ~EglImporter();

    // A tiled dmabuf as a pooled device buffer: NV12 when nv12, else packed
    // B, G, R, A.
    Result<DeviceBuffer> import_inner(const DmabufPlane& plane, std::uint32_t width,
                                      std::uint32_t height, std::uint32_t fourcc,
                                      std::uint64_t modifier, bool nv12);

    // The EGL display and its entry-point lookup.
    EGLDisplay display() const { return display_; }
    void* proc_address(const char* name) const;
    // The modifiers the display imports for a DRM format, in its order;
    // empty when the query fails or reports none.
    std::vector<std::uint64_t> query_modifiers(std::uint32_t fourcc) const;

    // The NV12 converter, made at the first NV12 import (or by a caller
    // that drives it directly) and rebuilt on a size change.
    std::optional<Nv12Blit>& nv12_blit() { return nv12_; }
    const std::optional<SwizzleBlit>& swizzle_blit() const { return swizzle_; }

  private:
    EglImporter(egl::EglApi api) : api_(std::move(api)) {}
    friend Result<std::unique_ptr<EglImporter>> testing::importer_on(egl::EglApi, EGLDisplay,
                                                                     EGLContext);
    friend void testing::set_image_source(EglImporter&, testing::ImageSource);

    Result<void> finish_setup();
    EGLImage create_image(const DmabufPlane& plane, std::uint32_t width, std::uint32_t height,
                          std::uint32_t fourcc, std::uint64_t modifier) const;
    Result<void> attach_image(GLuint texture, EGLImage image) const;
    Result<DeviceBuffer> convert_nv12(EGLImage image, std::uint32_t width, std::uint32_t height);
    Result<DeviceBuffer> convert_packed(EGLImage image, std::uint32_t width, std::uint32_t height);

    int render_fd_ = -1;
    gbm_device* gbm_ = nullptr;
    egl::EglApi api_;
    EGLDisplay display_ = EGL_NO_DISPLAY;
    bool owns_display_ = false;
    EGLContext context_ = EGL_NO_CONTEXT;
    bool owns_context_ = false;
    gl::ImageTargetTexture2D image_target_ = nullptr;
    testing::ImageSource image_source_;
    std::optional<SwizzleBlit> swizzle_;
    std::optional<Nv12Blit> nv12_;
};

}  // namespace strevalix_host::zerocopy
