// VkBridge::create against the real loader and Mesa's software device
// (lavapipe), which is not NVIDIA and lacks dma-buf import.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "linux/zerocopy/vk_bridge.hpp"
#include "log_capture.hpp"

namespace zerocopy_test {
namespace {

namespace vk = strevalix_host::zerocopy::vk;

constexpr std::uint32_t kLavapipeVendor = 0x10005;

class Lavapipe : public ::testing::Test {
  protected:
    // Lavapipe keeps an allocation of its own in a global each time the
    // loader loads it; every unload loses it, which the leak checker then
    // reports against a module it can no longer name. Held loaded for the
    // process, the driver keeps what it has.
    static void SetUpTestSuite() {
        lavapipe_ = ::dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
    }
    static void TearDownTestSuite() {
        if (lavapipe_ != nullptr) ::dlclose(lavapipe_);
    }
    void SetUp() override {
        // Only lavapipe, whatever else the machine has.
        setenv("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
        setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
    }
    void TearDown() override {
        vk::testing::set_wanted_vendor(vk::kNvidiaVendor);
        vk::testing::set_library_names({"libvulkan.so.1"});
    }

  private:
    static inline void* lavapipe_ = nullptr;
};

TEST_F(Lavapipe, CreationFailsAtTheStepThatDoesNotHold) {
    struct Case {
        const char* name;
        std::uint32_t vendor;
        std::string message;
    };
    const Case cases[] = {
        {"not NVIDIA", vk::kNvidiaVendor, "no NVIDIA Vulkan device"},
        {"no dma-buf import", kLavapipeVendor,
         "vkCreateDevice (external-memory extensions supported?): "
         "VK_ERROR_EXTENSION_NOT_PRESENT (-7)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vk::testing::set_wanted_vendor(c.vendor);
        sxtest::LogCapture log;
        // Twice: a failed creation leaves nothing behind that stops the next.
        for (int i = 0; i < 2; ++i) {
            auto bridge = vk::VkBridge::create();
            ASSERT_FALSE(bridge);
            EXPECT_EQ(bridge.error().message(), c.message);
        }
        EXPECT_FALSE(log.saw("Vulkan bridge ready"));
    }
}

TEST_F(Lavapipe, MissingLoaderIsReportedAsSuch) {
    vk::testing::set_library_names({"libvulkan-missing-for-tests.so.1"});
    auto bridge = vk::VkBridge::create();
    ASSERT_FALSE(bridge);
    EXPECT_EQ(bridge.error().chain().front(), "load libvulkan");
    EXPECT_NE(bridge.error().message().find("libvulkan-missing-for-tests.so.1"), std::string::npos)
        << bridge.error().message();
}

}  // namespace
}  // namespace zerocopy_test
