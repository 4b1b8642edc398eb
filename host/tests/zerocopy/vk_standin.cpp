#include "vk_standin.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace zerocopy_test {
namespace {

VkStandIn* g_in = nullptr;

// Fixed non-null values that are never dereferenced. They stay below 0x100, where the numbering of
// buffers and memories starts, so the two ranges do not meet.
const VkDevice kDevice = reinterpret_cast<VkDevice>(std::uintptr_t{0xD0});
const VkInstance kInstance = reinterpret_cast<VkInstance>(std::uintptr_t{0x10});
const VkQueue kQueue = reinterpret_cast<VkQueue>(std::uintptr_t{0x90});

// Relies on handles being pointer types, as they are on 64-bit targets; number() is the inverse
// and gives the key used in the maps.
template <class H>
H handle(std::uint64_t n) {
    return reinterpret_cast<H>(static_cast<std::uintptr_t>(n));
}
template <class H>
std::uint64_t number(H h) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h));
}

// Counts and logs the call; the injected failure, or VK_SUCCESS.
VkResult enter(const char* entry) {
    // Counted and logged before the failure lookup, so calls made to fail show up in calls() and
    // events too.
    g_in->calls_[entry]++;
    g_in->events.emplace_back(entry);
    auto it = g_in->fail_.find(entry);
    if (it == g_in->fail_.end()) return VK_SUCCESS;
    // With skip = 2 the first two calls pass and bring it down to 0, and the third returns the
    // result.
    if (it->second.skip > 0) {
        it->second.skip--;
        return VK_SUCCESS;
    }
    const VkResult r = it->second.result;
    // An injected failure fires once; later calls succeed again until fail() is called anew.
    g_in->fail_.erase(it);
    return r;
}

// Walks a pNext chain, which works because every chained Vulkan structure begins with sType and
// pNext. Returns null when the type is absent; a hit points into the caller's own structure, so it
// is valid only during the call.
template <class T>
const T* find_in_chain(const void* next, VkStructureType type) {
    for (auto* s = static_cast<const VkBaseInStructure*>(next); s; s = s->pNext) {
        if (s->sType == type) return reinterpret_cast<const T*>(s);
    }
    return nullptr;
}

// Entries returning void drop the result of enter(), so a failure injected for one of them is used
// up without any effect.
VKAPI_ATTR void VKAPI_CALL destroy_instance(VkInstance, const VkAllocationCallbacks*) {
    (void)enter("vkDestroyInstance");
}
VKAPI_ATTR void VKAPI_CALL destroy_device(VkDevice, const VkAllocationCallbacks*) {
    (void)enter("vkDestroyDevice");
}
VKAPI_ATTR VkResult VKAPI_CALL device_wait_idle(VkDevice) {
    return enter("vkDeviceWaitIdle");
}

VKAPI_ATTR VkResult VKAPI_CALL create_buffer(VkDevice, const VkBufferCreateInfo* info,
                                             const VkAllocationCallbacks*, VkBuffer* out) {
    // Leaving before anything is recorded means a failed call creates no entry, uses up no handle
    // number and leaves the output untouched.
    if (VkResult r = enter("vkCreateBuffer"); r != VK_SUCCESS) return r;
    StandInBuffer b;
    b.size = info->size;
    b.usage = info->usage;
    b.sharing = info->sharingMode;
    if (auto* ext = find_in_chain<VkExternalMemoryBufferCreateInfo>(
            info->pNext, VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO)) {
        b.handle_types = ext->handleTypes;
    }
    // Buffers and memories draw from the same counter, so a number never names both: a first
    // buffer gets 0x100 and the memory allocated after it 0x101.
    const std::uint64_t n = g_in->next_handle++;
    g_in->buffers[n] = b;
    *out = handle<VkBuffer>(n);
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL destroy_buffer(VkDevice, VkBuffer buffer, const VkAllocationCallbacks*) {
    (void)enter("vkDestroyBuffer");
    // A second destroy of the same buffer throws here, and so does VK_NULL_HANDLE, whose number 0
    // is never in the map.
    if (g_in->buffers.erase(number(buffer)) != 1) throw std::logic_error("unknown buffer");
}
VKAPI_ATTR void VKAPI_CALL get_requirements(VkDevice, VkBuffer buffer, VkMemoryRequirements* req) {
    (void)enter("vkGetBufferMemoryRequirements");
    req->size = standin_requirement(g_in->buffers.at(number(buffer)).size);
    req->alignment = 4096;
    req->memoryTypeBits = g_in->buffer_type_bits;
}

VKAPI_ATTR VkResult VKAPI_CALL allocate_memory(VkDevice, const VkMemoryAllocateInfo* info,
                                               const VkAllocationCallbacks*, VkDeviceMemory* out) {
    if (VkResult r = enter("vkAllocateMemory"); r != VK_SUCCESS) return r;
    StandInAllocation a;
    a.size = info->allocationSize;
    a.type = info->memoryTypeIndex;
    if (auto* d = find_in_chain<VkMemoryDedicatedAllocateInfo>(
            info->pNext, VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO)) {
        a.dedicated = d->buffer;
    }
    if (auto* i = find_in_chain<VkImportMemoryFdInfoKHR>(
            info->pNext, VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR)) {
        if (i->handleType != VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT) {
            // On this and the next error return the fd is not closed: as in Vulkan, ownership
            // passes only with a successful import.
            return VK_ERROR_INVALID_EXTERNAL_HANDLE;
        }
        struct stat st {};
        if (fstat(i->fd, &st) != 0) return VK_ERROR_INVALID_EXTERNAL_HANDLE;
        a.imported_fd = i->fd;
        // The inode identifies the file behind the fd, so a test can recognise it even if the
        // bridge imported a duplicate with another number.
        a.imported_inode = st.st_ino;
    }
    if (auto* e = find_in_chain<VkExportMemoryAllocateInfo>(
            info->pNext, VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO)) {
        // An exact match, not a mask test: asking for further handle types as well leaves the
        // memory unexportable.
        a.exportable = e->handleTypes == VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    }
    const std::uint64_t n = g_in->next_handle++;
    g_in->allocations[n] = a;
    *out = handle<VkDeviceMemory>(n);
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL free_memory(VkDevice, VkDeviceMemory memory,
                                       const VkAllocationCallbacks*) {
    (void)enter("vkFreeMemory");
    auto it = g_in->allocations.find(number(memory));
    if (it == g_in->allocations.end()) throw std::logic_error("unknown memory");
    // Closes only imported fds; memory that was not imported still has the default -1.
    if (it->second.imported_fd >= 0) close(it->second.imported_fd);
    g_in->allocations.erase(it);
}
VKAPI_ATTR VkResult VKAPI_CALL bind_memory(VkDevice, VkBuffer buffer, VkDeviceMemory memory,
                                           VkDeviceSize offset) {
    if (VkResult r = enter("vkBindBufferMemory"); r != VK_SUCCESS) return r;
    // Accepts only live handles and offset 0, which means one whole allocation per buffer. The
    // pairing itself is not stored.
    if (!g_in->buffers.count(number(buffer)) || !g_in->allocations.count(number(memory)) ||
        offset != 0) {
        return VK_ERROR_UNKNOWN;
    }
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL get_memory_fd(VkDevice, const VkMemoryGetFdInfoKHR* info, int* fd) {
    if (VkResult r = enter("vkGetMemoryFdKHR"); r != VK_SUCCESS) return r;
    auto& a = g_in->allocations.at(number(info->memory));
    if (!a.exportable || info->handleType != VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT) {
        return VK_ERROR_UNKNOWN;
    }
    *fd = memfd_create("standin-export", MFD_CLOEXEC);
    g_in->exported_fds.push_back(*fd);
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL get_memory_fd_properties(VkDevice,
                                                        VkExternalMemoryHandleTypeFlagBits type,
                                                        int fd, VkMemoryFdPropertiesKHR* props) {
    if (VkResult r = enter("vkGetMemoryFdPropertiesKHR"); r != VK_SUCCESS) return r;
    // Recorded before the type check, so a query with the wrong handle type is still visible,
    // while one stopped by an injected failure is not.
    g_in->property_fds.push_back(fd);
    if (type != VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT) return VK_ERROR_UNKNOWN;
    props->memoryTypeBits = g_in->fd_type_bits;
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL create_command_pool(VkDevice, const VkCommandPoolCreateInfo* info,
                                                   const VkAllocationCallbacks*,
                                                   VkCommandPool* out) {
    if (VkResult r = enter("vkCreateCommandPool"); r != VK_SUCCESS) return r;
    // Without this flag a command buffer from the pool could not be reset and recorded again one
    // by one.
    if (!(info->flags & VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT)) return VK_ERROR_UNKNOWN;
    *out = handle<VkCommandPool>(0xC0);
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL destroy_command_pool(VkDevice, VkCommandPool,
                                                const VkAllocationCallbacks*) {
    (void)enter("vkDestroyCommandPool");
}
VKAPI_ATTR VkResult VKAPI_CALL allocate_command_buffers(VkDevice,
                                                        const VkCommandBufferAllocateInfo*,
                                                        VkCommandBuffer* out) {
    if (VkResult r = enter("vkAllocateCommandBuffers"); r != VK_SUCCESS) return r;
    *out = handle<VkCommandBuffer>(0xCB);
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL begin_command_buffer(VkCommandBuffer,
                                                    const VkCommandBufferBeginInfo* info) {
    if (VkResult r = enter("vkBeginCommandBuffer"); r != VK_SUCCESS) return r;
    return (info->flags & VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT) ? VK_SUCCESS
                                                                       : VK_ERROR_UNKNOWN;
}
VKAPI_ATTR VkResult VKAPI_CALL end_command_buffer(VkCommandBuffer) {
    return enter("vkEndCommandBuffer");
}
VKAPI_ATTR void VKAPI_CALL cmd_copy_buffer(VkCommandBuffer, VkBuffer src, VkBuffer dst,
                                           std::uint32_t count, const VkBufferCopy* regions) {
    (void)enter("vkCmdCopyBuffer");
    // Copies are noted while being recorded, not when submitted, so they stay listed even if the
    // submit then fails.
    for (std::uint32_t i = 0; i < count; ++i) g_in->copies.push_back({src, dst, regions[i]});
}
VKAPI_ATTR VkResult VKAPI_CALL queue_submit(VkQueue, std::uint32_t count, const VkSubmitInfo*,
                                            VkFence fence) {
    if (VkResult r = enter("vkQueueSubmit"); r != VK_SUCCESS) return r;
    // Requires exactly one batch and a fence, since the fence is what a later wait would use.
    return count == 1 && fence ? VK_SUCCESS : VK_ERROR_UNKNOWN;
}
VKAPI_ATTR VkResult VKAPI_CALL create_fence(VkDevice, const VkFenceCreateInfo* info,
                                            const VkAllocationCallbacks*, VkFence* out) {
    if (VkResult r = enter("vkCreateFence"); r != VK_SUCCESS) return r;
    if (info->flags != 0) return VK_ERROR_UNKNOWN;  // must start unsignalled
    *out = handle<VkFence>(0xFE);
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL destroy_fence(VkDevice, VkFence, const VkAllocationCallbacks*) {
    (void)enter("vkDestroyFence");
}
VKAPI_ATTR VkResult VKAPI_CALL wait_for_fences(VkDevice, std::uint32_t, const VkFence*, VkBool32,
                                               std::uint64_t timeout) {
    if (VkResult r = enter("vkWaitForFences"); r != VK_SUCCESS) return r;
    // Pins the timeout to exactly one second in nanoseconds. The call returns at once and fence
    // state is not tracked, so an expired wait has to be injected with fail().
    return timeout == 1'000'000'000 ? VK_SUCCESS : VK_ERROR_UNKNOWN;
}
VKAPI_ATTR VkResult VKAPI_CALL reset_fences(VkDevice, std::uint32_t, const VkFence*) {
    return enter("vkResetFences");
}

}  // namespace

VkDeviceSize standin_requirement(VkDeviceSize size) {
    constexpr VkDeviceSize kGranule = 64 * 1024;
    // Rounds up to whole granules: 1 gives 65536, 65536 stays as it is, 65537 gives 131072, and 0
    // stays 0.
    return (size + kGranule - 1) / kGranule * kGranule;
}

VkStandIn::VkStandIn() {
    if (g_in) throw std::logic_error("one Vulkan stand-in at a time");
    g_in = this;
    fns_.destroy_instance = destroy_instance;
    fns_.destroy_device = destroy_device;
    fns_.device_wait_idle = device_wait_idle;
    fns_.create_buffer = create_buffer;
    fns_.destroy_buffer = destroy_buffer;
    fns_.get_buffer_memory_requirements = get_requirements;
    fns_.allocate_memory = allocate_memory;
    fns_.free_memory = free_memory;
    fns_.bind_buffer_memory = bind_memory;
    fns_.get_memory_fd = get_memory_fd;
    fns_.get_memory_fd_properties = get_memory_fd_properties;
    fns_.create_command_pool = create_command_pool;
    fns_.destroy_command_pool = destroy_command_pool;
    fns_.allocate_command_buffers = allocate_command_buffers;
    fns_.begin_command_buffer = begin_command_buffer;
    fns_.end_command_buffer = end_command_buffer;
    fns_.cmd_copy_buffer = cmd_copy_buffer;
    fns_.queue_submit = queue_submit;
    fns_.create_fence = create_fence;
    fns_.destroy_fence = destroy_fence;
    fns_.wait_for_fences = wait_for_fences;
    fns_.reset_fences = reset_fences;
}

VkStandIn::~VkStandIn() {
    // From here on a call through the table would go through a null pointer, so a bridge using it
    // must be destroyed first.
    g_in = nullptr;
}

vk::DeviceParts VkStandIn::parts() const {
    vk::DeviceParts p;
    p.instance = kInstance;
    p.device = kDevice;
    p.queue_family = 0;
    p.queue = kQueue;
    // 0 and 1 host memory, 2 device-local, 3 device-local and host-visible.
    p.memory.memoryTypeCount = 4;
    // With the default masks, buffers allow types 0 to 2 and a dmabuf fd types 1 and 2, so an
    // import can use 1 or 2, of which only 2 is device-local. Type 3 is ruled out until a test
    // widens the masks.
    p.memory.memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    p.memory.memoryTypes[1].propertyFlags =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    p.memory.memoryTypes[2].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    p.memory.memoryTypes[3].propertyFlags =
        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    return p;
}

std::unique_ptr<vk::VkBridge> VkStandIn::bridge() {
    auto b = vk::VkBridge::on_device(vk::VkLibrary{}, fns_, parts());
    // Turns a creation error into an exception carrying its message, so callers get a usable
    // bridge or a failed test.
    if (!b) throw std::runtime_error(b.error().message());
    return std::move(*b);
}

long VkStandIn::calls(const std::string& entry) const {
    // Uses find because operator[] would insert and is not available on a const map; an entry
    // never called counts as 0.
    auto it = calls_.find(entry);
    return it == calls_.end() ? 0 : it->second;
}

}  // namespace zerocopy_test
