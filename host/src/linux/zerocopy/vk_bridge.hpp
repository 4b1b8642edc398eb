// Moves LINEAR dmabufs into CUDA memory through Vulkan on the NVIDIA GPU:
// a dmabuf is imported as Vulkan memory behind a buffer, copied on the GPU
// into a staging buffer whose memory is exported as an opaque fd, and that
// fd is imported into CUDA once, so the frame never leaves the GPU.
//
// Imports are cached by the dmabuf's identity (device and inode), not by
// the fd number: a capture that reallocates its buffers may hand a new
// dmabuf on a number it used before. The capture empties the cache on every
// format change, which frees the imports of buffers it no longer has. Used
// on one thread (the capture's).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "error.hpp"
#include "linux/zerocopy/cuda_driver.hpp"
#include "linux/zerocopy/external_dmabuf.hpp"
#include "linux/zerocopy/vk_api.hpp"
#include "util/unique_fd.hpp"

namespace strevalix_host::zerocopy::vk {

// The PCI vendor id of NVIDIA, whose device the bridge looks for.
inline constexpr std::uint32_t kNvidiaVendor = 0x10DE;

// The device side a bridge runs on: made by VkBridge::create, or handed in
// by tests with a stand-in function table.
struct DeviceParts {
    VkInstance instance = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    std::uint32_t queue_family = 0;
    VkQueue queue = VK_NULL_HANDLE;
    VkPhysicalDeviceMemoryProperties memory{};
};

// A dmabuf imported as a Vulkan buffer over its whole size.
struct ImportedSource {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    std::uint64_t size = 0;
};

// The export staging buffer and its CUDA mapping; `external.size()` is the
// copy size it was made for.
struct DstBuf {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    std::uint64_t capacity = 0;
    cuda::ExternalDmabuf external;
};

class VkBridge {
  public:
    // Loads the loader, picks the NVIDIA device and makes the logical device
    // with the external-memory extensions, its queue, command buffer and
    // fence.
    static Result<std::unique_ptr<VkBridge>> create();
    // A bridge on a device made elsewhere: makes the command pool, command
    // buffer and fence through `fns`. Owns the device and instance after.
    static Result<std::unique_ptr<VkBridge>> on_device(VkLibrary library, const VkFunctions& fns,
                                                       const DeviceParts& parts);

    VkBridge(const VkBridge&) = delete;
    VkBridge& operator=(const VkBridge&) = delete;
    ~VkBridge();

    // The cached import of the dmabuf behind `fd`, made when absent; the
    // dmabuf must hold at least `span` bytes. The caller's fd stays open and
    // the caller's.
    Result<const ImportedSource*> import_src(int fd, std::uint64_t span);
    // A staging buffer of at least `size` bytes mapped into CUDA; only grows.
    Result<const DstBuf*> ensure_dst(std::uint64_t size);
    // Copies the first `size` bytes of `src` into the staging buffer on the
    // GPU and waits for the copy.
    Result<void> copy_to_dst(const ImportedSource& src, std::uint64_t size);
    // Frees every cached import (the capture's buffers were reallocated).
    void clear_imports();

    std::size_t import_count() const { return imports_.size(); }
    const DstBuf* dst() const { return dst_ ? &*dst_ : nullptr; }

  private:
    struct DmabufId {
        dev_t dev;
        ino_t ino;
        bool operator==(const DmabufId&) const = default;
    };
    struct DmabufIdHash {
        std::size_t operator()(const DmabufId& id) const;
    };

    VkBridge() = default;
    Result<void> make_commands();
    Result<ImportedSource> import_new(int fd, std::uint64_t span);
    Result<DstBuf> make_dst(std::uint64_t size);
    // A buffer of `size` bytes whose memory is shared through `handle`.
    Result<void> create_external_buffer(std::uint64_t size,
                                        VkExternalMemoryHandleTypeFlagBits handle,
                                        VkBufferUsageFlags usage, const char* label, VkBuffer& out);
    // Imports the staging memory's exported fd into CUDA and maps `bytes`
    // of it; the fd is the driver's on success and closed otherwise.
    static Result<cuda::ExternalDmabuf> import_into_cuda(UniqueFd fd, std::uint64_t bytes,
                                                         std::uint64_t needed);
    void release_source(const ImportedSource& src);
    void release_dst();

    VkLibrary library_;
    VkFunctions fns_;
    DeviceParts parts_;
    VkCommandPool pool_ = VK_NULL_HANDLE;
    VkCommandBuffer cmd_ = VK_NULL_HANDLE;
    VkFence fence_ = VK_NULL_HANDLE;
    std::unordered_map<DmabufId, ImportedSource, DmabufIdHash> imports_;
    std::optional<DstBuf> dst_;
};

namespace testing {
// Replaces the vendor id the device choice looks for (NVIDIA otherwise).
void set_wanted_vendor(std::uint32_t vendor);
}  // namespace testing

}  // namespace strevalix_host::zerocopy::vk
