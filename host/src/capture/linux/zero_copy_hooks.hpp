// What the capture stream needs from the GPU side without depending on it:
// the dmabuf importer (EGL/Vulkan into CUDA memory) and the question whether
// the zero-copy encoder is VAAPI. The GPU modules install their
// implementations with set_zero_copy_hooks(); until then the stream runs
// without an importer and without the VAAPI hand-off.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "error.hpp"
#include "linux/zerocopy/device_buffer.hpp"
#include "linux/zerocopy/dmabuf_plane.hpp"

namespace strevalix_host::capture::pw {

using zerocopy::DmabufPlane;

// A started dmabuf importer; lives on the stream's thread.
class FrameImporter {
  public:
    virtual ~FrameImporter() = default;
    // The modifiers the importer's display can import for XRGB8888, in its
    // order; empty when it cannot tell.
    virtual std::vector<std::uint64_t> xrgb_modifiers() = 0;
    // A LINEAR buffer of one of the four 32-bit RGB formats.
    virtual Result<zerocopy::DeviceBuffer> import_linear(const DmabufPlane& plane,
                                                         std::uint32_t width,
                                                         std::uint32_t height) = 0;
    // A tiled buffer; with nv12 the result is converted to NV12.
    virtual Result<zerocopy::DeviceBuffer> import_inner(const DmabufPlane& plane,
                                                        std::uint32_t width, std::uint32_t height,
                                                        std::uint32_t fourcc,
                                                        std::uint64_t modifier, bool nv12) = 0;
    // Called on every parsed Format param (size or format may change).
    virtual void format_changed(std::uint32_t width, std::uint32_t height, std::uint64_t modifier) {
        (void)width;
        (void)height;
        (void)modifier;
    }
};

struct ZeroCopyHooks {
    // Starts an importer (on the stream's thread).
    std::function<Result<std::unique_ptr<FrameImporter>>()> make_importer;
    // Whether the zero-copy encoder is VAAPI.
    std::function<bool()> encoder_is_vaapi;
};

// Process-wide hooks used by streams started afterwards.
void set_zero_copy_hooks(ZeroCopyHooks hooks);
// The hooks as installed; without installed hooks, make_importer fails with
// "no dmabuf importer in this build" and encoder_is_vaapi answers false.
ZeroCopyHooks zero_copy_hooks();

}  // namespace strevalix_host::capture::pw
