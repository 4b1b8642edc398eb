// LINEAR dmabufs of the 32-bit RGB formats into pooled CUDA frames through
// the Vulkan bridge, rows as they are in the dmabuf (no channel reordering).
// The bridge is made at the first frame; a failed creation leaves none, and
// the next frame tries again. Used on the capture's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "error.hpp"
#include "linux/zerocopy/buffer_pool.hpp"
#include "linux/zerocopy/device_buffer.hpp"
#include "linux/zerocopy/vk_bridge.hpp"

namespace strevalix_host::zerocopy {

class LinearImporter {
  public:
    using BridgeFactory = std::function<Result<std::unique_ptr<vk::VkBridge>>()>;

    LinearImporter() : LinearImporter(&vk::VkBridge::create) {}
    explicit LinearImporter(BridgeFactory make_bridge) : make_bridge_(std::move(make_bridge)) {}

    // The frame of `width` × `height` pixels at `offset` in the dmabuf
    // behind `fd`, rows `stride` bytes apart, as a packed buffer.
    Result<DeviceBuffer> import_linear(int fd, std::uint32_t offset, std::uint32_t stride,
                                       std::uint32_t width, std::uint32_t height);
    // The capture's buffers were reallocated: drops every dmabuf import.
    void format_changed();

    vk::VkBridge* bridge() const { return bridge_.get(); }

  private:
    BridgeFactory make_bridge_;
    std::optional<cuda::BufferPool> pool_;
    std::unique_ptr<vk::VkBridge> bridge_;
};

}  // namespace strevalix_host::zerocopy
