// The bridge's per-frame work: importing dmabufs (cached), the exportable
// staging buffer mapped into CUDA, and the GPU copy between them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "linux/zerocopy/cuda_context.hpp"
#include "linux/zerocopy/vk_bridge.hpp"
#include "strevalix/log.hpp"
#include "util/unique_fd.hpp"

namespace strevalix_host::zerocopy::vk {
namespace {

using strevalix::log::kv;

// One second, in the nanoseconds that the fence wait takes.
constexpr std::uint64_t kFenceTimeoutNs = 1'000'000'000;

Error os_error(int code, std::string context) {
    return Error(std::strerror(code)).context(std::move(context));
}

// The lowest memory type allowed by `bits` whose properties include `need`.
std::optional<std::uint32_t> memory_type(const VkPhysicalDeviceMemoryProperties& memory,
                                         std::uint32_t bits, VkMemoryPropertyFlags need) {
    // The bound of 32 keeps the shift of 1U defined, as the mask has no more bits than that. With
    // bits 0b1010 and need 0, index 0 is skipped and index 1 is returned, since a need of 0 is met
    // by whichever type is allowed.
    for (std::uint32_t i = 0; i < memory.memoryTypeCount && i < 32; ++i) {
        const bool allowed = (bits & (1U << i)) != 0;
        if (allowed && (memory.memoryTypes[i].propertyFlags & need) == need) return i;
    }
    return std::nullopt;
}

}  // namespace

// The key comes from fstat, so two fd numbers for one dmabuf reach the same entry, and a reused
// number with a new dmabuf misses. A failed import is not stored, so the next call for that dmabuf
// tries again.
Result<const ImportedSource*> VkBridge::import_src(int fd, std::uint64_t span) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return err(os_error(errno, "fstat(dmabuf)"));
    const DmabufId id{st.st_dev, st.st_ino};
    if (auto it = imports_.find(id); it != imports_.end()) {
        // The same buffer under a larger frame than it was imported for.
        if (it->second.size < span) return err("dmabuf smaller than frame span");
        return &it->second;
    }
    auto made = import_new(fd, span);
    if (!made) return err(std::move(made.error()));
    // An unordered_map keeps its elements in place when it rehashes, so this pointer survives
    // later imports and ends with its entry.
    return &imports_.emplace(id, *made).first->second;
}

// Makes the buffer object only; each caller allocates and binds the memory afterwards with the
// same handle type. Vulkan has to know that type at creation, which is why it is chained through
// pNext.
Result<void> VkBridge::create_external_buffer(std::uint64_t size,
                                              VkExternalMemoryHandleTypeFlagBits handle,
                                              VkBufferUsageFlags usage, const char* label,
                                              VkBuffer& out) {
    VkExternalMemoryBufferCreateInfo external{};
    external.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO;
    external.handleTypes = handle;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.pNext = &external;
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    return check(fns_.create_buffer(parts_.device, &info, nullptr, &out), label);
}

// Builds the import in the order Vulkan needs: buffer first, then a memory type that suits both
// buffer and fd, then the allocation that takes the fd, then the bind. ImportedSource has no
// destructor, so on success the returned handles belong to the caller.
Result<ImportedSource> VkBridge::import_new(int fd, std::uint64_t span) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) return err(os_error(errno, "lseek(dmabuf)"));
    if (end < 1) return err(Error("empty dmabuf").context("lseek(dmabuf)"));
    const auto size = static_cast<std::uint64_t>(end);
    // The span is checked against the real size before a Vulkan object exists: a 1920x1080 frame
    // at 4 bytes a pixel spans 8294400 bytes, and a dmabuf of 8290304 is refused.
    if (size < span) return err("dmabuf smaller than frame span");
    // A successful import takes over the fd it is given, so Vulkan gets a duplicate and the
    // caller's fd stays usable.
    UniqueFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!dup) return err(os_error(errno, "dup(dmabuf fd)"));

    ImportedSource src;
    src.size = size;
    if (auto r = create_external_buffer(size, VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT,
                                        VK_BUFFER_USAGE_TRANSFER_SRC_BIT, "create import buffer",
                                        src.buffer);
        !r) {
        return err(std::move(r.error()));
    }
    // Captures src by reference, so the cleanup sees the handles as they stand when a step fails,
    // not as they were here.
    const auto fail = [&](Error e) {
        release_source(src);
        return err(std::move(e));
    };

    VkMemoryFdPropertiesKHR fd_props{};
    fd_props.sType = VK_STRUCTURE_TYPE_MEMORY_FD_PROPERTIES_KHR;
    if (auto r = check(fns_.get_memory_fd_properties(parts_.device,
                                                     VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT,
                                                     dup.get(), &fd_props),
                       "vkGetMemoryFdPropertiesKHR");
        !r) {
        return fail(std::move(r.error()));
    }
    VkMemoryRequirements req{};
    fns_.get_buffer_memory_requirements(parts_.device, src.buffer, &req);
    // The fd and the buffer each limit the usable types, and only a type in both masks works:
    // 0b0110 and 0b0011 leave 0b0010, which is index 1. No property is asked for, because the
    // exporter already chose where the memory lives.
    const auto type = memory_type(parts_.memory, fd_props.memoryTypeBits & req.memoryTypeBits, 0);
    if (!type) return fail(Error("no compatible Vulkan memory type"));

    VkMemoryDedicatedAllocateInfo dedicated{};
    dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
    dedicated.buffer = src.buffer;
    VkImportMemoryFdInfoKHR import{};
    import.sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR;
    import.pNext = &dedicated;
    import.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT;
    import.fd = dup.get();
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.pNext = &import;
    // The buffer's requirement can differ from the dmabuf's size, so the larger of the two is
    // taken.
    alloc.allocationSize = std::max<std::uint64_t>(req.size, size);
    alloc.memoryTypeIndex = *type;
    if (auto r = fns_.allocate_memory(parts_.device, &alloc, nullptr, &src.memory);
        r != VK_SUCCESS) {
        // The output handle means nothing after a failed allocation; null tells the cleanup that
        // there is no memory to free.
        src.memory = VK_NULL_HANDLE;
        return fail(vk_error(r).context("import dmabuf memory"));  // closes the duplicate
    }
    // The memory owns the duplicate now.
    (void)dup.release();
    if (auto r = check(fns_.bind_buffer_memory(parts_.device, src.buffer, src.memory, 0),
                       "bind import memory");
        !r) {
        return fail(std::move(r.error()));
    }
    return src;
}

// Reuses the staging buffer while its capacity suffices; a larger request replaces it, buffer,
// memory and CUDA mapping together. A pointer from an earlier call must therefore not be used for
// the old buffer's handles after a growing call.
Result<const DstBuf*> VkBridge::ensure_dst(std::uint64_t size) {
    if (dst_ && dst_->capacity >= size) return &*dst_;
    release_dst();
    auto made = make_dst(size);
    if (!made) return err(std::move(made.error()));
    dst_ = std::move(*made);
    SX_INFO(kTarget, "Vulkan→CUDA exportable staging buffer ready", kv("size", size));
    return &*dst_;
}

// Allocates device memory that Vulkan may export, binds it to the buffer, exports it as an fd and
// hands that to CUDA. Both APIs then address the same memory, so what copy_to_dst writes is what
// the CUDA pointer reads.
Result<DstBuf> VkBridge::make_dst(std::uint64_t size) {
    DstBuf dst;
    if (auto r = create_external_buffer(size, VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT,
                                        VK_BUFFER_USAGE_TRANSFER_DST_BIT, "create export buffer",
                                        dst.buffer);
        !r) {
        return err(std::move(r.error()));
    }
    // Until the function returns, dst's Vulkan handles have no other owner, so each later failure
    // must leave through here.
    const auto fail = [&](Error e) {
        fns_.destroy_buffer(parts_.device, dst.buffer, nullptr);
        if (dst.memory) fns_.free_memory(parts_.device, dst.memory, nullptr);
        return err(std::move(e));
    };
    VkMemoryRequirements req{};
    fns_.get_buffer_memory_requirements(parts_.device, dst.buffer, &req);
    const auto type =
        memory_type(parts_.memory, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (!type) return fail(Error("no compatible Vulkan memory type"));

    VkMemoryDedicatedAllocateInfo dedicated{};
    dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
    dedicated.buffer = dst.buffer;
    // The allocation info points to the export info, which points to the dedicated info; dropping
    // a link would silently lose that request.
    VkExportMemoryAllocateInfo exportable{};
    exportable.sType = VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO;
    exportable.pNext = &dedicated;
    exportable.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.pNext = &exportable;
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = *type;
    if (auto r = fns_.allocate_memory(parts_.device, &alloc, nullptr, &dst.memory);
        r != VK_SUCCESS) {
        dst.memory = VK_NULL_HANDLE;
        return fail(vk_error(r).context("allocate exportable memory"));
    }
    if (auto r = check(fns_.bind_buffer_memory(parts_.device, dst.buffer, dst.memory, 0),
                       "bind export memory");
        !r) {
        return fail(std::move(r.error()));
    }
    // The capacity is what Vulkan requires, which can exceed the size asked for through alignment.
    dst.capacity = req.size;

    VkMemoryGetFdInfoKHR get_fd{};
    get_fd.sType = VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR;
    get_fd.memory = dst.memory;
    get_fd.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    int raw_fd = -1;
    if (auto r = check(fns_.get_memory_fd(parts_.device, &get_fd, &raw_fd), "vkGetMemoryFdKHR");
        !r) {
        return fail(std::move(r.error()));
    }
    // CUDA must be told the allocation's size, while the mapping object records the size asked
    // for: a request of 1000 bytes that needs 1024 is imported and mapped as 1024 and recorded as
    // 1000.
    auto external_memory = import_into_cuda(UniqueFd(raw_fd), req.size, size);
    if (!external_memory) return fail(std::move(external_memory.error()));
    dst.external = std::move(*external_memory);
    return dst;
}

Result<cuda::ExternalDmabuf> VkBridge::import_into_cuda(UniqueFd fd, std::uint64_t bytes,
                                                        std::uint64_t needed) {
    constexpr const char* kContext = "cuImportExternalMemory(OPAQUE_FD from Vulkan)";
    // CUDA calls work on the calling thread's current context, so this comes before the import.
    cuda::make_current_if_created();
    const cuda::CudaApi* api = cuda::cuda_api();
    CUDA_EXTERNAL_MEMORY_HANDLE_DESC desc{};
    desc.type = CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD;
    desc.handle.fd = fd.get();
    desc.size = bytes;
    CUexternalMemory memory = nullptr;
    // A null api becomes an error code, so the check below covers it too, and api is dereferenced
    // later only after an import succeeded.
    const int imported =
        api ? static_cast<int>(api->import_external_memory(&memory, &desc)) : cuda::kUnknownError;
    if (imported != CUDA_SUCCESS) {
        return err(Error(fmt::format("cuImportExternalMemory failed ({}) — LINEAR dmabuf import "
                                     "unsupported?",
                                     imported))
                       .context(kContext));  // the fd closes here
    }
    // The driver owns the fd now.
    (void)fd.release();
    CUDA_EXTERNAL_MEMORY_BUFFER_DESC buffer{};
    buffer.offset = 0;
    buffer.size = bytes;
    CUdeviceptr ptr = 0;
    // No ExternalDmabuf exists yet to own the imported memory, so a failed mapping has to destroy
    // it by hand.
    if (auto r = api->external_memory_get_mapped_buffer(&ptr, memory, &buffer); r != CUDA_SUCCESS) {
        (void)api->destroy_external_memory(memory);
        return err(
            Error(fmt::format("cuExternalMemoryGetMappedBuffer failed ({})", static_cast<int>(r)))
                .context(kContext));
    }
    return cuda::ExternalDmabuf(memory, ptr, static_cast<std::size_t>(needed));
}

// Records, submits and waits for one copy, reusing the single command buffer and fence, so calls
// must not overlap. ensure_dst has to have succeeded first, and Vulkan requires size to be above
// zero and within both buffers.
Result<void> VkBridge::copy_to_dst(const ImportedSource& src, std::uint64_t size) {
    if (!dst_) return err("no staging buffer");
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (auto r = check(fns_.begin_command_buffer(cmd_, &begin), "begin cmd"); !r) return r;
    VkBufferCopy region{};
    region.srcOffset = 0;
    region.dstOffset = 0;
    region.size = size;
    fns_.cmd_copy_buffer(cmd_, src.buffer, dst_->buffer, 1, &region);
    if (auto r = check(fns_.end_command_buffer(cmd_), "end cmd"); !r) return r;
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd_;
    // The fence is signalled when the submitted copy completes; waiting on it keeps the caller
    // from reading a half-written frame through CUDA.
    if (auto r = check(fns_.queue_submit(parts_.queue, 1, &submit, fence_), "queue submit"); !r) {
        return r;
    }
    // VK_TIMEOUT is a success code to Vulkan, and a failed frame here.
    if (auto r = check(fns_.wait_for_fences(parts_.device, 1, &fence_, VK_TRUE, kFenceTimeoutNs),
                       "fence wait");
        !r) {
        return r;
    }
    // A fence has to be unsignalled when it is submitted, so it is reset for the next frame's
    // copy.
    return check(fns_.reset_fences(parts_.device, 1, &fence_), "reset fence");
}

}  // namespace strevalix_host::zerocopy::vk
