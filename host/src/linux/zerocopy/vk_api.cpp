/*
 * Loads Vulkan at run time and fills a table of function pointers in three stages, each relying on
 * the one before. Opening the loader yields vkGetInstanceProcAddr and vkCreateInstance; the
 * instance stage yields, among others, vkGetDeviceProcAddr; the device stage uses that for the
 * rest. The table is plain data, so its pointers are valid only while the returned library handle
 * stays open. Failed Vulkan calls become errors here as well.
 */
#include "linux/zerocopy/vk_api.hpp"

#include <dlfcn.h>

#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace strevalix_host::zerocopy::vk {
namespace {

// Guards the list behind library_names(); hold it for as long as the returned reference is used.
std::mutex g_names_mu;

std::vector<std::string>& library_names() {
    static std::vector<std::string> names{"libvulkan.so.1"};
    return names;
}

// Returns a copy, so the lock is not held while libraries are being opened.
std::vector<std::string> names_snapshot() {
    std::lock_guard lock(g_names_mu);
    return library_names();
}

Error missing(std::string_view name) {
    return Error(fmt::format("{} not exported", name));
}

// Resolves one entry point through `lookup` (a loader's GetProcAddr).
template <class Lookup, class Handle, class Fn>
bool resolve(Lookup lookup, Handle handle, const char* name, Fn& slot) {
    // The slot is overwritten even when the lookup fails, which leaves it null rather than stale.
    slot = reinterpret_cast<Fn>(lookup(handle, name));
    return slot != nullptr;
}

// Results without a case of their own share one generic name; vk_error adds the number that tells
// them apart.
const char* result_name(VkResult r) {
    switch (r) {
        case VK_SUCCESS:
            return "VK_SUCCESS";
        case VK_NOT_READY:
            return "VK_NOT_READY";
        case VK_TIMEOUT:
            return "VK_TIMEOUT";
        case VK_INCOMPLETE:
            return "VK_INCOMPLETE";
        case VK_ERROR_OUT_OF_HOST_MEMORY:
            return "VK_ERROR_OUT_OF_HOST_MEMORY";
        case VK_ERROR_OUT_OF_DEVICE_MEMORY:
            return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
        case VK_ERROR_INITIALIZATION_FAILED:
            return "VK_ERROR_INITIALIZATION_FAILED";
        case VK_ERROR_DEVICE_LOST:
            return "VK_ERROR_DEVICE_LOST";
        case VK_ERROR_LAYER_NOT_PRESENT:
            return "VK_ERROR_LAYER_NOT_PRESENT";
        case VK_ERROR_EXTENSION_NOT_PRESENT:
            return "VK_ERROR_EXTENSION_NOT_PRESENT";
        case VK_ERROR_FEATURE_NOT_PRESENT:
            return "VK_ERROR_FEATURE_NOT_PRESENT";
        case VK_ERROR_INCOMPATIBLE_DRIVER:
            return "VK_ERROR_INCOMPATIBLE_DRIVER";
        case VK_ERROR_TOO_MANY_OBJECTS:
            return "VK_ERROR_TOO_MANY_OBJECTS";
        case VK_ERROR_UNKNOWN:
            return "VK_ERROR_UNKNOWN";
        case VK_ERROR_INVALID_EXTERNAL_HANDLE:
            return "VK_ERROR_INVALID_EXTERNAL_HANDLE";
        default:
            return "VkResult";
    }
}

}  // namespace

VkLibrary::VkLibrary(VkLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

// Closes the library already held before taking over the other one; the self-check keeps a
// self-move from closing its own handle.
VkLibrary& VkLibrary::operator=(VkLibrary&& other) noexcept {
    if (this != &other) {
        reset();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

void VkLibrary::reset() {
    // The handle is cleared as it is closed, so a repeated reset or the destructor after it does
    // not close it twice.
    if (handle_) dlclose(std::exchange(handle_, nullptr));
}

// Tries the names in order, and only a failure to open moves on to the next. A library that opens
// but lacks an entry point ends the search with an error, and its handle is closed on return.
Result<VkLibrary> load_library(VkFunctions& fns) {
    // This text is reported only when the list of names is empty; otherwise the error of the last
    // name tried replaces it.
    std::string error = "no library name";
    for (const auto& name : names_snapshot()) {
        VkLibrary lib(dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL));
        if (!lib.handle()) {
            // dlerror may return null, which a std::string must not be built from. The text is
            // copied at once because later loader calls can overwrite it.
            const char* e = dlerror();
            error = e ? e : "unknown loader error";
            continue;
        }
        fns.get_instance_proc_addr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(
            dlsym(lib.handle(), "vkGetInstanceProcAddr"));
        if (!fns.get_instance_proc_addr) {
            return err(missing("vkGetInstanceProcAddr").context("load libvulkan"));
        }
        // vkCreateInstance is a global command, so it is looked up with a null instance.
        if (!resolve(fns.get_instance_proc_addr, VkInstance{}, "vkCreateInstance",
                     fns.create_instance)) {
            return err(missing("vkCreateInstance").context("load libvulkan"));
        }
        return lib;
    }
    return err(Error(std::move(error)).context("load libvulkan"));
}

// Needs get_instance_proc_addr from load_library. On failure the slots resolved so far stay filled
// and later ones keep their earlier values.
Result<void> load_instance_functions(VkInstance instance, VkFunctions& fns) {
    const auto get = fns.get_instance_proc_addr;
    const auto one = [&](const char* name, auto& slot) -> Result<void> {
        if (resolve(get, instance, name, slot)) return {};
        return err(missing(name).context("load Vulkan instance functions"));
    };
    Result<void> r;
    // The chain stops at the first missing name and leaves its error in r. vkDestroyInstance comes
    // first so that, when a later name is missing, the caller can still destroy the instance.
    if (!((r = one("vkDestroyInstance", fns.destroy_instance)) &&
          (r = one("vkEnumeratePhysicalDevices", fns.enumerate_physical_devices)) &&
          (r = one("vkGetPhysicalDeviceProperties", fns.get_physical_device_properties)) &&
          (r = one("vkGetPhysicalDeviceQueueFamilyProperties", fns.get_queue_family_properties)) &&
          (r = one("vkGetPhysicalDeviceMemoryProperties", fns.get_memory_properties)) &&
          (r = one("vkCreateDevice", fns.create_device)) &&
          (r = one("vkGetDeviceProcAddr", fns.get_device_proc_addr)))) {
        return r;
    }
    return {};
}

// Needs get_device_proc_addr from load_instance_functions. The KHR names resolve only if the
// device was created with the external memory fd extension enabled.
Result<void> load_device_functions(VkDevice device, VkFunctions& fns) {
    const auto get = fns.get_device_proc_addr;
    const auto one = [&](const char* name, auto& slot) -> Result<void> {
        if (resolve(get, device, name, slot)) return {};
        return err(missing(name).context("load Vulkan device functions"));
    };
    Result<void> r;
    // Stops at the first missing name, as in the instance stage, so a failure leaves the table
    // partly filled and not fit for a bridge.
    if (!((r = one("vkDestroyDevice", fns.destroy_device)) &&
          (r = one("vkGetDeviceQueue", fns.get_device_queue)) &&
          (r = one("vkDeviceWaitIdle", fns.device_wait_idle)) &&
          (r = one("vkCreateBuffer", fns.create_buffer)) &&
          (r = one("vkDestroyBuffer", fns.destroy_buffer)) &&
          (r = one("vkGetBufferMemoryRequirements", fns.get_buffer_memory_requirements)) &&
          (r = one("vkAllocateMemory", fns.allocate_memory)) &&
          (r = one("vkFreeMemory", fns.free_memory)) &&
          (r = one("vkBindBufferMemory", fns.bind_buffer_memory)) &&
          (r = one("vkGetMemoryFdKHR", fns.get_memory_fd)) &&
          (r = one("vkGetMemoryFdPropertiesKHR", fns.get_memory_fd_properties)) &&
          (r = one("vkCreateCommandPool", fns.create_command_pool)) &&
          (r = one("vkDestroyCommandPool", fns.destroy_command_pool)) &&
          (r = one("vkAllocateCommandBuffers", fns.allocate_command_buffers)) &&
          (r = one("vkBeginCommandBuffer", fns.begin_command_buffer)) &&
          (r = one("vkEndCommandBuffer", fns.end_command_buffer)) &&
          (r = one("vkCmdCopyBuffer", fns.cmd_copy_buffer)) &&
          (r = one("vkQueueSubmit", fns.queue_submit)) &&
          (r = one("vkCreateFence", fns.create_fence)) &&
          (r = one("vkDestroyFence", fns.destroy_fence)) &&
          (r = one("vkWaitForFences", fns.wait_for_fences)) &&
          (r = one("vkResetFences", fns.reset_fences)))) {
        return r;
    }
    return {};
}

// For example, VK_ERROR_DEVICE_LOST gives "VK_ERROR_DEVICE_LOST (-4)", while a code without a case
// gives "VkResult" with its number.
Error vk_error(VkResult result) {
    return Error(fmt::format("{} ({})", result_name(result), static_cast<int>(result)));
}

// Only VK_SUCCESS passes. Positive status codes such as VK_TIMEOUT and VK_INCOMPLETE become errors
// too, so a caller that expects them must test the result before calling this.
Result<void> check(VkResult result, std::string_view context) {
    if (result == VK_SUCCESS) return {};
    return err(vk_error(result).context(std::string(context)));
}

namespace testing {
// Affects later load_library calls only; a library already open stays as it is.
void set_library_names(std::vector<std::string> names) {
    std::lock_guard lock(g_names_mu);
    library_names() = std::move(names);
}
}  // namespace testing

}  // namespace strevalix_host::zerocopy::vk
