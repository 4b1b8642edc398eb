// The bridge's device: choosing the NVIDIA GPU, making the logical device
// and its command objects, and releasing all of it.
#include "linux/zerocopy/vk_bridge.hpp"

#include <atomic>
#include <functional>
#include <vector>

#include "linux/zerocopy/cuda_context.hpp"
#include "strevalix/log.hpp"

namespace strevalix_host::zerocopy::vk {
namespace {

// Vendor ID that pick_gpu looks for. It is atomic so that it can be replaced while another thread
// is creating a bridge.
std::atomic<std::uint32_t> g_wanted_vendor{kNvidiaVendor};

// Asks for the count, then for the handles. If the number grows from 1 to 2 between the calls, the
// second returns VK_INCOMPLETE and the loop starts over with the new count.
Result<std::vector<VkPhysicalDevice>> enumerate_gpus(const VkFunctions& fns, VkInstance instance) {
    std::vector<VkPhysicalDevice> gpus;
    VkResult r = VK_INCOMPLETE;
    while (r == VK_INCOMPLETE) {
        std::uint32_t count = 0;
        r = fns.enumerate_physical_devices(instance, &count, nullptr);
        if (r != VK_SUCCESS) break;
        gpus.resize(count);
        r = fns.enumerate_physical_devices(instance, &count, gpus.data());
        // The second call sets count to the number of handles written, so the vector shrinks if
        // there are fewer than first reported.
        gpus.resize(count);
    }
    if (r != VK_SUCCESS) return err(vk_error(r).context("enumerate GPUs"));
    return gpus;
}

// Returns the first match in enumeration order; with two GPUs of the wanted vendor, the second is
// never considered.
std::optional<VkPhysicalDevice> pick_gpu(const VkFunctions& fns,
                                         const std::vector<VkPhysicalDevice>& gpus) {
    const std::uint32_t wanted = g_wanted_vendor.load();
    for (VkPhysicalDevice gpu : gpus) {
        VkPhysicalDeviceProperties props{};
        fns.get_physical_device_properties(gpu, &props);
        if (props.vendorID == wanted) return gpu;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> pick_queue_family(const VkFunctions& fns, VkPhysicalDevice gpu) {
    std::uint32_t count = 0;
    fns.get_queue_family_properties(gpu, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    fns.get_queue_family_properties(gpu, &count, families.data());
    // Vulkan lets graphics and compute queues do transfers even when the transfer bit is not
    // reported, so any one of the three bits is enough for buffer copies.
    constexpr VkQueueFlags kUsable =
        VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;
    // The lowest usable index wins; a dedicated transfer family is not preferred.
    for (std::uint32_t i = 0; i < count; ++i) {
        if (families[i].queueFlags & kUsable) return i;
    }
    return std::nullopt;
}

Result<VkDevice> make_device(const VkFunctions& fns, VkPhysicalDevice gpu, std::uint32_t family) {
    // The create info structures hold pointers to this value, to the queue info and to the
    // extension array, so all of them must outlive the vkCreateDevice call.
    const float priority = 1.0F;
    VkDeviceQueueCreateInfo queue{};
    queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue.queueFamilyIndex = family;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    // Without the fd extension, load_device_functions could not resolve vkGetMemoryFdKHR and
    // vkGetMemoryFdPropertiesKHR. The second extension adds the dma-buf handle type. Keep
    // enabledExtensionCount in step with this array.
    const char* extensions[] = {VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME,
                                VK_EXT_EXTERNAL_MEMORY_DMA_BUF_EXTENSION_NAME};
    VkDeviceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue;
    info.enabledExtensionCount = 2;
    info.ppEnabledExtensionNames = extensions;
    VkDevice device = VK_NULL_HANDLE;
    if (auto r = check(fns.create_device(gpu, &info, nullptr, &device),
                       "vkCreateDevice (external-memory extensions supported?)");
        !r) {
        return err(std::move(r.error()));
    }
    return device;
}

}  // namespace

// Mixes the two hashes unevenly because a plain XOR would give the same value for swapped numbers,
// such as dev 1, ino 2 and dev 2, ino 1, and zero whenever both hashes are equal.
std::size_t VkBridge::DmabufIdHash::operator()(const DmabufId& id) const {
    const std::size_t a = std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(id.dev));
    const std::size_t b = std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(id.ino));
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

// Works on a local function table and copies it into the bridge once after the instance stage and
// again after the device stage. Handles are stored in parts_ only when the bridge's own table can
// destroy them, because the destructor acts on whatever handles it finds there.
Result<std::unique_ptr<VkBridge>> VkBridge::create() {
    VkFunctions fns;
    auto library = load_library(fns);
    if (!library) return err(std::move(library.error()));

    // From here the bridge owns what is made, so every failure releases it.
    std::unique_ptr<VkBridge> bridge(new VkBridge());
    bridge->library_ = std::move(*library);

    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    // The external memory support that both device extensions build on is core from Vulkan 1.1.
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    if (auto r = check(fns.create_instance(&info, nullptr, &instance), "vkCreateInstance"); !r) {
        return err(std::move(r.error()));
    }
    // The outcome is checked only after the table and the instance are stored, so that a partial
    // failure still destroys the instance through the bridge.
    auto loaded = load_instance_functions(instance, fns);
    bridge->fns_ = fns;
    // Without its destroy entry point the instance cannot be released.
    if (fns.destroy_instance) bridge->parts_.instance = instance;
    if (!loaded) return err(std::move(loaded.error()));

    auto gpus = enumerate_gpus(fns, instance);
    if (!gpus) return err(std::move(gpus.error()));
    const auto gpu = pick_gpu(fns, *gpus);
    if (!gpu) return err("no NVIDIA Vulkan device", ErrorKind::Unavailable);
    const auto family = pick_queue_family(fns, *gpu);
    if (!family) return err("no transfer-capable queue family", ErrorKind::Unavailable);
    auto device = make_device(fns, *gpu, *family);
    if (!device) return err(std::move(device.error()));
    // The device is not in parts_ yet, so the destructor would not release it and this branch must
    // do so itself. The bridge's table has no device entry points at this stage.
    if (auto r = load_device_functions(*device, fns); !r) {
        auto destroy = reinterpret_cast<PFN_vkDestroyDevice>(
            fns.get_device_proc_addr(*device, "vkDestroyDevice"));
        if (destroy) destroy(*device, nullptr);
        return err(std::move(r.error()));
    }
    bridge->fns_ = fns;
    // Set only once every device function has resolved, since the destructor calls several of them
    // whenever a device is present.
    bridge->parts_.device = *device;
    bridge->parts_.queue_family = *family;
    fns.get_device_queue(*device, *family, 0, &bridge->parts_.queue);
    fns.get_memory_properties(*gpu, &bridge->parts_.memory);

    // If this fails, the bridge goes out of scope and releases the device, the instance and any
    // command objects already made.
    if (auto r = bridge->make_commands(); !r) return err(std::move(r.error()));
    return bridge;
}

// Takes over a device made elsewhere. The table must already hold the device functions, and the
// destroy function of the instance if parts has one. The bridge destroys both handles at its end,
// and also when make_commands fails here.
Result<std::unique_ptr<VkBridge>> VkBridge::on_device(VkLibrary library, const VkFunctions& fns,
                                                      const DeviceParts& parts) {
    std::unique_ptr<VkBridge> bridge(new VkBridge());
    bridge->library_ = std::move(library);
    bridge->fns_ = fns;
    bridge->parts_ = parts;
    if (auto r = bridge->make_commands(); !r) return err(std::move(r.error()));
    return bridge;
}

// Makes one command pool, one command buffer and one fence for the life of the bridge. Each handle
// is a member, so after a failure halfway the destructor frees those that exist.
Result<void> VkBridge::make_commands() {
    VkCommandPoolCreateInfo pool{};
    pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Lets the single command buffer be reset and recorded again on its own, without resetting the
    // whole pool.
    pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool.queueFamilyIndex = parts_.queue_family;
    if (auto r = check(fns_.create_command_pool(parts_.device, &pool, nullptr, &pool_),
                       "create command pool");
        !r) {
        return r;
    }
    VkCommandBufferAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    alloc.commandPool = pool_;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    if (auto r = check(fns_.allocate_command_buffers(parts_.device, &alloc, &cmd_),
                       "allocate command buffer");
        !r) {
        return r;
    }
    // No flags are set, so the fence starts unsignalled and a wait on it lasts until a submission
    // signals it.
    VkFenceCreateInfo fence{};
    fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    if (auto r = check(fns_.create_fence(parts_.device, &fence, nullptr, &fence_), "create fence");
        !r) {
        return r;
    }
    SX_INFO(kTarget, "Vulkan bridge ready (dmabuf import → OPAQUE_FD export → CUDA)");
    return {};
}

// Tears down in reverse order of creation: work is waited for, then buffers and memory go, then
// the command objects, the device and the instance. With no device, as after an early failure in
// create(), only the instance and the library are released.
VkBridge::~VkBridge() {
    if (parts_.device) {
        (void)fns_.device_wait_idle(parts_.device);
        clear_imports();
        release_dst();
        if (fence_) fns_.destroy_fence(parts_.device, fence_, nullptr);
        // Frees the command buffer with it.
        if (pool_) fns_.destroy_command_pool(parts_.device, pool_, nullptr);
        fns_.destroy_device(parts_.device, nullptr);
    }
    if (parts_.instance) fns_.destroy_instance(parts_.instance, nullptr);
    // Must come last, as the function pointers used above belong to this library.
    library_.reset();
}

// Empties the whole import cache. With nothing cached it returns before the wait, so calling it
// again costs nothing.
void VkBridge::clear_imports() {
    if (imports_.empty()) return;
    // A copy that timed out may still read a source.
    (void)fns_.device_wait_idle(parts_.device);
    for (const auto& [id, src] : imports_) release_source(src);
    imports_.clear();
}

// Destroys the handles but leaves the cache entry to the caller, who must also make sure the
// device no longer uses them. The null checks let a source with only one of the two handles be
// released.
void VkBridge::release_source(const ImportedSource& src) {
    if (src.buffer) fns_.destroy_buffer(parts_.device, src.buffer, nullptr);
    if (src.memory) fns_.free_memory(parts_.device, src.memory, nullptr);
}

// Does nothing without a destination. Otherwise the Vulkan buffer goes before the memory it is
// bound to, and the CUDA side is dropped last by the reset.
void VkBridge::release_dst() {
    if (!dst_) return;
    // A copy that timed out may still write into it.
    (void)fns_.device_wait_idle(parts_.device);
    if (dst_->buffer) fns_.destroy_buffer(parts_.device, dst_->buffer, nullptr);
    if (dst_->memory) fns_.free_memory(parts_.device, dst_->memory, nullptr);
    // Frees the mapping and the import with the process context current.
    dst_.reset();
}

namespace testing {
// Takes effect at the next VkBridge::create(), which reads the value when picking a GPU; bridges
// that already exist keep their device.
void set_wanted_vendor(std::uint32_t vendor) {
    g_wanted_vendor.store(vendor);
}
}  // namespace testing

}  // namespace strevalix_host::zerocopy::vk
