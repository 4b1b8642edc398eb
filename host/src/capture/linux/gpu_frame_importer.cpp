/*
 * Passes the stream's import calls to two back ends, the EGL importer for buffers with a tiled
 * modifier and the linear importer for the rest. The caller picks the path; nothing here checks
 * the modifier. start() creates the object only once EGL is up, so the methods use egl_ without a
 * null check.
 */
#include "capture/linux/gpu_frame_importer.hpp"

namespace strevalix_host::capture::pw {
namespace {

constexpr std::uint32_t kXrgb8888 = 0x34325258;  // DRM fourcc "XR24"

}  // namespace

Result<std::unique_ptr<FrameImporter>> GpuFrameImporter::start() {
    auto egl = zerocopy::EglImporter::create();
    // An EGL failure ends the start with its error, and then linear import is not available
    // either.
    if (!egl) return err(std::move(egl.error()));
    return std::unique_ptr<FrameImporter>(
        std::make_unique<GpuFrameImporter>(std::move(*egl), zerocopy::LinearImporter()));
}

std::vector<std::uint64_t> GpuFrameImporter::xrgb_modifiers() {
    // Queried for XR24 alone, not for the other formats that drm_fourcc() knows.
    return egl_->query_modifiers(kXrgb8888);
}

Result<zerocopy::DeviceBuffer> GpuFrameImporter::import_linear(const DmabufPlane& plane,
                                                               std::uint32_t width,
                                                               std::uint32_t height) {
    return linear_.import_linear(plane.fd, plane.offset, plane.stride, width, height);
}

Result<zerocopy::DeviceBuffer> GpuFrameImporter::import_inner(const DmabufPlane& plane,
                                                              std::uint32_t width,
                                                              std::uint32_t height,
                                                              std::uint32_t fourcc,
                                                              std::uint64_t modifier, bool nv12) {
    return egl_->import_inner(plane, width, height, fourcc, modifier, nv12);
}

void GpuFrameImporter::format_changed(std::uint32_t /*width*/, std::uint32_t /*height*/,
                                      std::uint64_t /*modifier*/) {
    // Only the linear side is told; the new size and modifier are not needed for that.
    linear_.format_changed();
}

}  // namespace strevalix_host::capture::pw
