// The Vulkan entry points the dmabuf bridge uses, resolved at run time from
// the loader library (libvulkan.so.1) so that the host neither links nor
// needs it. Instance entry points come from vkGetInstanceProcAddr, device
// entry points from vkGetDeviceProcAddr on the bridge's device.
#pragma once

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan_core.h>

#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace strevalix_host::zerocopy::vk {

inline constexpr std::string_view kTarget = "strevalix_host::zerocopy::vulkan";

struct VkFunctions {
    // Global and instance level.
    PFN_vkGetInstanceProcAddr get_instance_proc_addr = nullptr;
    PFN_vkCreateInstance create_instance = nullptr;
    PFN_vkDestroyInstance destroy_instance = nullptr;
    PFN_vkEnumeratePhysicalDevices enumerate_physical_devices = nullptr;
    PFN_vkGetPhysicalDeviceProperties get_physical_device_properties = nullptr;
    PFN_vkGetPhysicalDeviceQueueFamilyProperties get_queue_family_properties = nullptr;
    PFN_vkGetPhysicalDeviceMemoryProperties get_memory_properties = nullptr;
    PFN_vkCreateDevice create_device = nullptr;
    PFN_vkGetDeviceProcAddr get_device_proc_addr = nullptr;
    // Device level.
    PFN_vkDestroyDevice destroy_device = nullptr;
    PFN_vkGetDeviceQueue get_device_queue = nullptr;
    PFN_vkDeviceWaitIdle device_wait_idle = nullptr;
    PFN_vkCreateBuffer create_buffer = nullptr;
    PFN_vkDestroyBuffer destroy_buffer = nullptr;
    PFN_vkGetBufferMemoryRequirements get_buffer_memory_requirements = nullptr;
    PFN_vkAllocateMemory allocate_memory = nullptr;
    PFN_vkFreeMemory free_memory = nullptr;
    PFN_vkBindBufferMemory bind_buffer_memory = nullptr;
    PFN_vkGetMemoryFdKHR get_memory_fd = nullptr;
    PFN_vkGetMemoryFdPropertiesKHR get_memory_fd_properties = nullptr;
    PFN_vkCreateCommandPool create_command_pool = nullptr;
    PFN_vkDestroyCommandPool destroy_command_pool = nullptr;
    PFN_vkAllocateCommandBuffers allocate_command_buffers = nullptr;
    PFN_vkBeginCommandBuffer begin_command_buffer = nullptr;
    PFN_vkEndCommandBuffer end_command_buffer = nullptr;
    PFN_vkCmdCopyBuffer cmd_copy_buffer = nullptr;
    PFN_vkQueueSubmit queue_submit = nullptr;
    PFN_vkCreateFence create_fence = nullptr;
    PFN_vkDestroyFence destroy_fence = nullptr;
    PFN_vkWaitForFences wait_for_fences = nullptr;
    PFN_vkResetFences reset_fences = nullptr;
};

// The opened loader library; closed when the owner goes.
class VkLibrary {
  public:
    VkLibrary() = default;
    explicit VkLibrary(void* handle) : handle_(handle) {}
    VkLibrary(const VkLibrary&) = delete;
    VkLibrary& operator=(const VkLibrary&) = delete;
    VkLibrary(VkLibrary&& other) noexcept;
    VkLibrary& operator=(VkLibrary&& other) noexcept;
    ~VkLibrary() { reset(); }

    void* handle() const { return handle_; }
    void reset();

  private:
    void* handle_ = nullptr;
};

// Opens the loader and resolves its global entry points (vkCreateInstance).
Result<VkLibrary> load_library(VkFunctions& fns);
// Resolves the instance entry points.
Result<void> load_instance_functions(VkInstance instance, VkFunctions& fns);
// Resolves the device entry points, the two external-memory ones included.
Result<void> load_device_functions(VkDevice device, VkFunctions& fns);

// A Vulkan result as an error: its name and number ("VK_ERROR_... (-7)").
Error vk_error(VkResult result);
// Turns a Vulkan result into a result with `context` over that error.
Result<void> check(VkResult result, std::string_view context);

namespace testing {
// Replaces the loader library names tried in order.
void set_library_names(std::vector<std::string> names);
}  // namespace testing

}  // namespace strevalix_host::zerocopy::vk
