// A recording stand-in for the bridge's Vulkan function table: buffers and
// memories are numbered handles, imported fds are kept (and closed when
// their memory is freed, as a driver does), exported fds are fresh memfds,
// and any entry point can be made to fail. One stand-in at a time.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "linux/zerocopy/vk_bridge.hpp"

namespace zerocopy_test {

namespace vk = strevalix_host::zerocopy::vk;

struct StandInAllocation {
    VkDeviceSize size = 0;
    std::uint32_t type = 0;
    VkBuffer dedicated = VK_NULL_HANDLE;
    int imported_fd = -1;  // owned until freed
    std::uint64_t imported_inode = 0;
    bool exportable = false;
};

struct StandInBuffer {
    VkDeviceSize size = 0;
    VkBufferUsageFlags usage = 0;
    VkExternalMemoryHandleTypeFlags handle_types = 0;
    VkSharingMode sharing = VK_SHARING_MODE_CONCURRENT;
};

struct StandInCopy {
    VkBuffer src = VK_NULL_HANDLE;
    VkBuffer dst = VK_NULL_HANDLE;
    VkBufferCopy region{};
};

class VkStandIn {
  public:
    VkStandIn();
    ~VkStandIn();
    VkStandIn(const VkStandIn&) = delete;
    VkStandIn& operator=(const VkStandIn&) = delete;

    const vk::VkFunctions& functions() const { return fns_; }
    vk::DeviceParts parts() const;
    // A bridge on the stand-in.
    std::unique_ptr<vk::VkBridge> bridge();

    // After `skip` calls pass, the next call of `entry` returns `result`.
    void fail(const std::string& entry, VkResult result, int skip = 0) {
        fail_[entry] = {result, skip};
    }
    long calls(const std::string& entry) const;

    // Memory type bits a dmabuf fd allows, and that every buffer allows.
    std::uint32_t fd_type_bits = 0b0110;
    std::uint32_t buffer_type_bits = 0b0111;

    std::vector<std::string> events;                         // entry points in call order
    std::map<std::uint64_t, StandInBuffer> buffers;          // live
    std::map<std::uint64_t, StandInAllocation> allocations;  // live
    std::vector<StandInCopy> copies;
    std::vector<int> property_fds;  // fds given to vkGetMemoryFdPropertiesKHR
    std::vector<int> exported_fds;  // fds handed out by vkGetMemoryFdKHR
    struct Failure {
        VkResult result;
        int skip;
    };
    std::map<std::string, Failure> fail_;
    std::map<std::string, long> calls_;
    std::uint64_t next_handle = 0x100;

  private:
    vk::VkFunctions fns_;
};

// A requirement size as the stand-in reports it (64 KiB granules).
VkDeviceSize standin_requirement(VkDeviceSize size);

}  // namespace zerocopy_test
