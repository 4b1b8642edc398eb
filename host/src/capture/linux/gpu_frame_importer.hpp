// The capture stream's zero-copy importer on the GPU: tiled dmabufs go
// through the EGL importer (packed, or NV12 converted on the GPU), LINEAR
// ones through the Vulkan bridge, both into pooled CUDA buffers. A Format
// change means PipeWire reallocates its buffers, so the bridge forgets its
// dmabuf imports then. Made and used on the stream's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "capture/linux/zero_copy_hooks.hpp"
#include "error.hpp"
#include "linux/zerocopy/egl_importer.hpp"
#include "linux/zerocopy/linear_import.hpp"

namespace strevalix_host::capture::pw {

class GpuFrameImporter final : public FrameImporter {
  public:
    GpuFrameImporter(std::unique_ptr<zerocopy::EglImporter> egl, zerocopy::LinearImporter linear)
        : linear_(std::move(linear)), egl_(std::move(egl)) {}

    // Starts the EGL importer on the render node (with the process CUDA
    // context); the Vulkan bridge waits for the first LINEAR frame.
    static Result<std::unique_ptr<FrameImporter>> start();

    std::vector<std::uint64_t> xrgb_modifiers() override;
    Result<zerocopy::DeviceBuffer> import_linear(const DmabufPlane& plane, std::uint32_t width,
                                                 std::uint32_t height) override;
    Result<zerocopy::DeviceBuffer> import_inner(const DmabufPlane& plane, std::uint32_t width,
                                                std::uint32_t height, std::uint32_t fourcc,
                                                std::uint64_t modifier, bool nv12) override;
    void format_changed(std::uint32_t width, std::uint32_t height, std::uint64_t modifier) override;

  private:
    // Released after the EGL side, as the importer releases its bridge last.
    zerocopy::LinearImporter linear_;
    std::unique_ptr<zerocopy::EglImporter> egl_;
};

}  // namespace strevalix_host::capture::pw
