// The LINEAR path's per-frame work on the recording Vulkan stand-in and the
// stand-in CUDA driver: memfds play the dmabufs (each has its own inode,
// like a dmabuf), the staging buffer's CUDA mapping is host memory.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "cuda_fixture.hpp"
#include "dmabuf_fds.hpp"
#include "linux/zerocopy/linear_import.hpp"
#include "log_capture.hpp"
#include "util/unique_fd.hpp"
#include "vk_standin.hpp"

namespace zerocopy_test {
namespace {

using strevalix_host::UniqueFd;
using strevalix_host::zerocopy::LinearImporter;

constexpr const char* kStagingReady = "Vulkan→CUDA exportable staging buffer ready";

// The directory iterator holds a descriptor of its own, which is counted as well, so only the
// difference between two calls has a meaning.
std::size_t open_fds() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

template <class H>
std::uint64_t handle_number(H h) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h));
}

class LinearPath : public CudaTest {
  protected:
    LinearImporter importer() {
        return LinearImporter(
            [this] { return vk::VkBridge::on_device({}, gpu.functions(), gpu.parts()); });
    }
    // The live allocation that imports a dmabuf, by the dmabuf's inode.
    const StandInAllocation* import_of(std::uint64_t ino) const {
        // A duplicate has another number than the test's fd but leads to the same inode, so the
        // inode is what identifies the dmabuf. A negative imported_fd marks memory that imports
        // nothing. Null means that no live allocation holds this dmabuf.
        for (const auto& [n, a] : gpu.allocations) {
            if (a.imported_fd >= 0 && a.imported_inode == ino) return &a;
        }
        return nullptr;
    }
    // Staging memory is the exportable kind and imports are not, so this counts the staging
    // buffers alive.
    std::size_t exportable_allocations() const {
        return static_cast<std::size_t>(
            std::count_if(gpu.allocations.begin(), gpu.allocations.end(),
                          [](const auto& a) { return a.second.exportable; }));
    }

    VkStandIn gpu;
};

TEST_F(LinearPath, DmabufMustHoldTheFrameSpan) {
    // 1920 × 1080, stride 7680, offset 0: a span of 8 294 400 bytes.
    struct Case {
        std::size_t size;
        bool taken;
    };
    // An exact fit, one byte too few, and a dmabuf with room to spare.
    const Case cases[] = {{8'294'400, true}, {8'294'399, false}, {8'500'000, true}};
    auto linear = importer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto fd = dmabuf(c.size);
        // The baselines are taken once the dmabuf exists, so the test's own fd does not look like
        // a leak.
        const auto dups = gpu.property_fds.size();
        const auto buffers = gpu.calls("vkCreateBuffer");
        const auto fds = open_fds();
        auto frame = linear.import_linear(fd.get(), 0, 7680, 1920, 1080);
        if (!c.taken) {
            // The size has to be checked before anything is made: a refused frame leaves no
            // duplicate, no buffer and no open fd behind.
            ASSERT_FALSE(frame);
            EXPECT_EQ(frame.error().message(), "dmabuf smaller than frame span");
            EXPECT_EQ(gpu.property_fds.size(), dups) << "no duplicate made";
            EXPECT_EQ(gpu.calls("vkCreateBuffer"), buffers);
            EXPECT_EQ(open_fds(), fds);
            continue;
        }
        ASSERT_TRUE(frame) << frame.error().message();
        EXPECT_EQ(frame->width(), 1920u);
        EXPECT_EQ(frame->height(), 1080u);
        const auto* alloc = import_of(inode(fd.get()));
        ASSERT_NE(alloc, nullptr) << "the memory imports a duplicate of the dmabuf";
        EXPECT_NE(alloc->imported_fd, fd.get());
        EXPECT_EQ(alloc->size, std::max<VkDeviceSize>(standin_requirement(c.size), c.size));
        EXPECT_EQ(alloc->type, 1u) << "lowest type both the fd and the buffer allow";
        // The import is a dedicated allocation, and its buffer handle leads from the memory to the
        // buffer it was made for.
        const auto& buffer = gpu.buffers.at(handle_number(alloc->dedicated));
        EXPECT_EQ(buffer.size, c.size);
        EXPECT_EQ(buffer.usage, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
        EXPECT_EQ(buffer.handle_types, VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT);
        EXPECT_EQ(buffer.sharing, VK_SHARING_MODE_EXCLUSIVE);
        ASSERT_FALSE(gpu.copies.empty());
        EXPECT_EQ(gpu.copies.back().src, alloc->dedicated);
        EXPECT_EQ(gpu.copies.back().region.srcOffset, 0u);
        EXPECT_EQ(gpu.copies.back().region.dstOffset, 0u);
        EXPECT_EQ(gpu.copies.back().region.size, 8'294'400u) << "the span, not the dmabuf";
    }
}

TEST_F(LinearPath, OffsetFrameIsReadFromThatFarIntoTheStagingBuffer) {
    constexpr std::uint32_t kW = 1920, kH = 1080, kStride = 7680, kOffset = 4096;
    // Offset plus stride times height: 4096 + 7680 × 1080 = 8 298 496.
    constexpr std::size_t kSpan = 8'298'496;
    auto fd = dmabuf(kSpan);
    auto linear = importer();
    // This first import is there to create the staging buffer. The test then fills it by hand, and
    // the second import, with the same span, reads from that same buffer.
    ASSERT_TRUE(linear.import_linear(fd.get(), kOffset, kStride, kW, kH));
    // The copy starts at byte 0 and takes the bytes before the offset along, so the offset must be
    // applied when CUDA reads the staging buffer.
    EXPECT_EQ(gpu.copies.back().region.size, kSpan);

    // What the GPU copy put into the staging buffer, as CUDA sees it.
    const auto* dst = linear.bridge()->dst();
    ASSERT_NE(dst, nullptr);
    ASSERT_GE(dst->external.size(), kSpan);
    std::uint8_t* staging = host(dst->external.ptr());
    // The first term alone repeats every 256 bytes. Both the offset 4096 and the stride 7680 are
    // multiples of 256, so a read that missed one of them would go unnoticed; the second term
    // shifts the pattern every 4099 bytes.
    for (std::size_t i = 0; i < kSpan; ++i)
        staging[i] = static_cast<std::uint8_t>(i * 7 + i / 4099);

    auto frame = linear.import_linear(fd.get(), kOffset, kStride, kW, kH);
    ASSERT_TRUE(frame) << frame.error().message();
    const std::uint8_t* out = host(frame->ptr());
    for (std::size_t row = 0; row < kH; ++row) {
        for (std::size_t x = 0; x < kW * 4; ++x) {
            // Rows are stride bytes apart in the staging buffer but pitch bytes apart in the
            // result. Row 1, byte 0 comes from 4096 + 7680 = 11 776, where the pattern gives (82
            // 432 + 2) mod 256 = 2.
            const std::size_t i = kOffset + row * kStride + x;
            ASSERT_EQ(out[row * frame->pitch() + x], static_cast<std::uint8_t>(i * 7 + i / 4099))
                << "row " << row << " byte " << x;
        }
    }
}

TEST_F(LinearPath, SameBufferAgainIsServedFromTheCache) {
    // 64 rows of 256 × 4 = 1024 bytes fill the 64 KiB exactly.
    auto fd = dmabuf(64 * 1024);
    auto linear = importer();
    ASSERT_TRUE(linear.import_linear(fd.get(), 0, 1024, 256, 64));
    // The position is put back to the start, so a seek to the end for the size would show in the
    // check after the second import.
    ASSERT_EQ(lseek(fd.get(), 0, SEEK_SET), 0);
    const auto fds = open_fds();
    const auto dups = gpu.property_fds.size();
    const auto buffers = gpu.calls("vkCreateBuffer");
    const auto allocations = gpu.calls("vkAllocateMemory");
    const auto src = gpu.copies.back().src;

    ASSERT_TRUE(linear.import_linear(fd.get(), 0, 1024, 256, 64));
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0) << "no seek";
    EXPECT_EQ(open_fds(), fds) << "no duplicate";
    EXPECT_EQ(gpu.property_fds.size(), dups);
    EXPECT_EQ(gpu.calls("vkCreateBuffer"), buffers);
    EXPECT_EQ(gpu.calls("vkAllocateMemory"), allocations);
    EXPECT_EQ(gpu.copies.back().src, src);
    // The repeated frame found its first import and did not add another.
    EXPECT_EQ(linear.bridge()->import_count(), 1u);
}

TEST_F(LinearPath, NewBufferOnAReusedFdNumberIsImportedAnew) {
    auto first = dmabuf(64 * 1024);
    auto linear = importer();
    ASSERT_TRUE(linear.import_linear(first.get(), 0, 1024, 256, 64));
    const auto first_src = gpu.copies.back().src;

    // The capture reallocated: another dmabuf arrives on the same number.
    auto second = dmabuf(64 * 1024);
    const auto second_inode = inode(second.get());
    // dup2 closes the first dmabuf on this number and puts the second one there. With the reset
    // below, the old number is the only one the test still has for the new dmabuf.
    ASSERT_EQ(dup2(second.get(), first.get()), first.get());
    second.reset();

    ASSERT_TRUE(linear.import_linear(first.get(), 0, 1024, 256, 64));
    // The fd number alone cannot be the cache key, or the old picture would be served. The first
    // import is still held, so the count goes up to 2.
    EXPECT_EQ(linear.bridge()->import_count(), 2u);
    const auto* alloc = import_of(second_inode);
    ASSERT_NE(alloc, nullptr) << "the second dmabuf is imported";
    EXPECT_EQ(gpu.copies.back().src, alloc->dedicated);
    EXPECT_NE(gpu.copies.back().src, first_src);
}

TEST_F(LinearPath, FormatChangeFreesEveryImport) {
    auto linear = importer();
    // The fds stay open for the whole test, so each dmabuf keeps a number of its own and none is
    // reused by the next.
    std::vector<UniqueFd> bufs;
    for (int i = 0; i < 3; ++i) {
        bufs.push_back(dmabuf(64 * 1024));
        ASSERT_TRUE(linear.import_linear(bufs.back().get(), 0, 1024, 256, 64));
    }
    ASSERT_EQ(linear.bridge()->import_count(), 3u);
    ASSERT_EQ(gpu.property_fds.size(), 3u);
    // Index of the first event that the format change will record.
    const auto events_before = gpu.events.size();

    linear.format_changed();
    EXPECT_EQ(linear.bridge()->import_count(), 0u);
    // Each import owned the duplicate it was made from, so freeing the import has to close that fd
    // as well.
    for (int dup : gpu.property_fds) EXPECT_FALSE(is_open(dup)) << "duplicate " << dup;
    // Only the staging buffer and its memory are left.
    EXPECT_EQ(gpu.buffers.size(), 1u);
    ASSERT_EQ(gpu.allocations.size(), 1u);
    EXPECT_TRUE(gpu.allocations.begin()->second.exportable);
    ASSERT_GT(gpu.events.size(), events_before);
    // The GPU may still be reading an import, and Vulkan forbids freeing memory in use, so the
    // wait has to be the very first event.
    EXPECT_EQ(gpu.events[events_before], "vkDeviceWaitIdle") << "idle before freeing";

    // The first dmabuf is still open and unchanged, so an entry left in the cache would have
    // served it without a new buffer.
    const auto buffers = gpu.calls("vkCreateBuffer");
    ASSERT_TRUE(linear.import_linear(bufs[0].get(), 0, 1024, 256, 64));
    EXPECT_EQ(gpu.calls("vkCreateBuffer"), buffers + 1) << "imported anew after the change";
}

TEST_F(LinearPath, StagingBufferOnlyGrows) {
    sxtest::LogCapture log;
    auto linear = importer();
    struct Frame {
        std::uint32_t width, height;
        std::uint64_t span;
        // A running total over the frames: 1 after the first, 2 once the buffer has grown, and
        // still 2 for the small frame at the end.
        std::size_t ready_lines;
    };
    // 256 × 64 (65 536 bytes), 512 × 128 (262 144 bytes), then 256 × 64
    // again; the stand-in's requirement granule is 64 KiB.
    const Frame frames[] = {{256, 64, 65'536, 1}, {512, 128, 262'144, 2}, {256, 64, 65'536, 2}};
    std::vector<UniqueFd> bufs;
    for (const auto& f : frames) {
        SCOPED_TRACE(f.width);
        bufs.push_back(dmabuf(f.span));
        auto frame = linear.import_linear(bufs.back().get(), 0, f.width * 4, f.width, f.height);
        ASSERT_TRUE(frame) << frame.error().message();
        EXPECT_EQ(log.count(kStagingReady), f.ready_lines);
        EXPECT_EQ(gpu.copies.back().region.size, f.span);
        // Growing replaces the staging buffer. The old memory and its CUDA import must both be
        // gone, so each count stays at one.
        EXPECT_EQ(exportable_allocations(), 1u);
        EXPECT_EQ(fake.live_external(), 1);
    }
    EXPECT_TRUE(log.saw("size=65536"));
    EXPECT_TRUE(log.saw("size=262144"));
    const auto* dst = linear.bridge()->dst();
    ASSERT_NE(dst, nullptr);
    // The size of the largest frame so far: 512 × 4 × 128 = 262 144.
    EXPECT_EQ(dst->external.size(), 262'144u);
    EXPECT_EQ(gpu.copies.back().dst, dst->buffer) << "the small frame keeps the larger buffer";
    EXPECT_EQ(gpu.buffers.at(handle_number(dst->buffer)).usage, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    EXPECT_EQ(gpu.buffers.at(handle_number(dst->buffer)).handle_types,
              VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT);
    for (const auto& [n, a] : gpu.allocations) {
        if (a.exportable) {
            EXPECT_EQ(a.type, 2u) << "lowest device-local type";
        }
    }
}

// Where a frame fails, and what must be closed or freed afterwards.
TEST_F(LinearPath, EveryFailureClosesItsFdsAndFreesWhatItMade) {
    // How far a frame gets before it fails. Import leaves nothing behind, Staging leaves the
    // finished import in the cache, and Copy leaves the import and the staging buffer. The counts
    // expected below are derived from this.
    enum class Stage { Import, Staging, Copy };
    struct Case {
        const char* name;
        Stage stage;
        std::string message;  // the start of the error
        const char* vk_entry = nullptr;
        VkResult vk_result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
        // Calls of the entry that succeed first. Creating a buffer, allocating and binding happen
        // once for the import and then once for the staging buffer, so 1 moves the failure to the
        // staging buffer.
        int skip = 0;
        const char* cuda_entry = nullptr;
        // Masks of memory types, where bit n allows type n. The defaults share types 1 and 2. An
        // fd mask of 0b1000 shares none with the buffer, so the import fails; a buffer mask of
        // 0b0011 still leaves type 1 for the import but not the device-local type 2 for staging.
        std::uint32_t fd_bits = 0b0110;
        std::uint32_t buffer_bits = 0b0111;
        bool cuda_took_fd = false;  // the mapping failed after the import took it
    };
    const Case cases[] = {
        {"import buffer", Stage::Import, "create import buffer: VK_ERROR_OUT_OF_DEVICE_MEMORY (-2)",
         "vkCreateBuffer"},
        {"fd properties", Stage::Import,
         "vkGetMemoryFdPropertiesKHR:", "vkGetMemoryFdPropertiesKHR"},
        {"import type", Stage::Import, "no compatible Vulkan memory type", nullptr, VK_SUCCESS, 0,
         nullptr, 0b1000},
        {"import memory", Stage::Import, "import dmabuf memory: VK_ERROR_OUT_OF_DEVICE_MEMORY",
         "vkAllocateMemory"},
        {"import bind", Stage::Import, "bind import memory:", "vkBindBufferMemory"},
        {"export buffer", Stage::Staging, "create export buffer:", "vkCreateBuffer",
         VK_ERROR_OUT_OF_DEVICE_MEMORY, 1},
        {"export type", Stage::Staging, "no compatible Vulkan memory type", nullptr, VK_SUCCESS, 0,
         nullptr, 0b0110, 0b0011},
        {"export memory", Stage::Staging, "allocate exportable memory:", "vkAllocateMemory",
         VK_ERROR_OUT_OF_DEVICE_MEMORY, 1},
        {"export bind", Stage::Staging, "bind export memory:", "vkBindBufferMemory",
         VK_ERROR_OUT_OF_DEVICE_MEMORY, 1},
        {"export fd", Stage::Staging, "vkGetMemoryFdKHR:", "vkGetMemoryFdKHR"},
        {"CUDA import", Stage::Staging,
         "cuImportExternalMemory(OPAQUE_FD from Vulkan): cuImportExternalMemory failed (2) — "
         "LINEAR dmabuf import unsupported?",
         nullptr, VK_SUCCESS, 0, "cuImportExternalMemory"},
        {"CUDA mapping", Stage::Staging,
         "cuImportExternalMemory(OPAQUE_FD from Vulkan): cuExternalMemoryGetMappedBuffer failed "
         "(2)",
         nullptr, VK_SUCCESS, 0, "cuExternalMemoryGetMappedBuffer", 0b0110, 0b0111, true},
        {"begin", Stage::Copy, "begin cmd:", "vkBeginCommandBuffer"},
        {"end", Stage::Copy, "end cmd:", "vkEndCommandBuffer"},
        {"submit", Stage::Copy, "queue submit:", "vkQueueSubmit"},
        {"fence time-out", Stage::Copy, "fence wait: VK_TIMEOUT (2)", "vkWaitForFences",
         VK_TIMEOUT},
        {"fence reset", Stage::Copy, "reset fence:", "vkResetFences"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set in each round, so the masks of one case do not carry over to the next.
        gpu.fd_type_bits = c.fd_bits;
        gpu.buffer_type_bits = c.buffer_bits;
        if (c.vk_entry) gpu.fail(c.vk_entry, c.vk_result, c.skip);
        if (c.cuda_entry) fake.fail(c.cuda_entry, 2);
        // Fd numbers are reused, so numbers recorded in an earlier round could belong to something
        // else by now.
        gpu.property_fds.clear();
        gpu.exported_fds.clear();
        auto fd = dmabuf(64 * 1024);
        const auto fds = open_fds();
        {
            auto linear = importer();
            auto frame = linear.import_linear(fd.get(), 0, 1024, 256, 64);
            ASSERT_FALSE(frame);
            // rfind with position 0 can match only at the start, so this tests for a prefix and
            // lets the text after it vary.
            EXPECT_EQ(frame.error().message().rfind(c.message, 0), 0u) << frame.error().message();
            gpu.fail_.clear();
            // The bridge outlives a failed frame, and an import that was finished stays cached in
            // it even when a later stage fails.
            const bool imported = c.stage != Stage::Import;
            const bool staged = c.stage == Stage::Copy;
            EXPECT_EQ(linear.bridge()->import_count(), imported ? 1u : 0u);
            // A cached import keeps its duplicate open; a failed import has to close it before the
            // error is returned.
            for (int dup : gpu.property_fds) EXPECT_EQ(is_open(dup), imported) << "duplicate";
            // A staging buffer hands its fd to CUDA; a failed one closes it
            // unless CUDA took it.
            const bool cuda_holds = staged || c.cuda_took_fd;
            for (int exported : gpu.exported_fds) {
                EXPECT_EQ(is_open(exported), cuda_holds) << "export";
            }
            // One buffer and one allocation belong to a finished import, and one more of each to a
            // finished staging buffer.
            EXPECT_EQ(gpu.buffers.size(), (imported ? 1u : 0u) + (staged ? 1u : 0u));
            EXPECT_EQ(gpu.allocations.size(), (imported ? 1u : 0u) + (staged ? 1u : 0u));
            // Zero also when only the mapping failed: the memory object that CUDA had already
            // imported has to be destroyed then.
            EXPECT_EQ(fake.live_external(), staged ? 1 : 0);
            // The duplicate of a finished import and an fd taken by CUDA are the only descriptors
            // a frame may leave open.
            EXPECT_EQ(open_fds(), fds + (imported ? 1 : 0) + (cuda_holds ? 1 : 0));
            for (int exported : gpu.exported_fds) {
                if (cuda_holds) close(exported);  // the stand-in driver never closes it
            }
        }
        // Releasing the bridge frees everything else.
        EXPECT_TRUE(gpu.buffers.empty());
        EXPECT_TRUE(gpu.allocations.empty());
        EXPECT_EQ(fake.live_external(), 0);
        fake.fail("cuImportExternalMemory", 0);
        fake.fail("cuExternalMemoryGetMappedBuffer", 0);
    }
}

TEST_F(LinearPath, ReleaseWaitsThenFreesInOrder) {
    auto fd = dmabuf(64 * 1024);
    std::size_t from = 0;
    {
        auto linear = importer();
        ASSERT_TRUE(linear.import_linear(fd.get(), 0, 1024, 256, 64));
        // Marks the end of the frame's own work, so the slice taken below holds just the events of
        // the release.
        from = gpu.events.size();
    }
    const std::vector<std::string> tail(gpu.events.begin() + static_cast<std::ptrdiff_t>(from),
                                        gpu.events.end());
    ASSERT_FALSE(tail.empty());
    EXPECT_EQ(tail.front(), "vkDeviceWaitIdle");
    // The fence and the command pool are made from the device and the device from the instance,
    // and Vulkan wants children destroyed before their parent.
    const std::vector<std::string> last4(tail.end() - 4, tail.end());
    EXPECT_EQ(last4, (std::vector<std::string>{"vkDestroyFence", "vkDestroyCommandPool",
                                               "vkDestroyDevice", "vkDestroyInstance"}));
    // One for the import and one for the staging buffer.
    EXPECT_EQ(std::count(tail.begin(), tail.end(), "vkDestroyBuffer"), 2);
    EXPECT_EQ(std::count(tail.begin(), tail.end(), "vkFreeMemory"), 2);
    EXPECT_TRUE(gpu.buffers.empty());
    EXPECT_TRUE(gpu.allocations.empty());
    EXPECT_EQ(fake.live_external(), 0);
    EXPECT_EQ(fake.live_allocations(), 0) << "pool and mapping freed";
}

TEST_F(LinearPath, CommandObjectFailuresReleaseTheDevice) {
    struct Case {
        const char* entry;
        const char* message;
    };
    const Case cases[] = {{"vkCreateCommandPool", "create command pool"},
                          {"vkAllocateCommandBuffers", "allocate command buffer"},
                          {"vkCreateFence", "create fence"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        // Cleared so that the last events looked at below come from this round.
        gpu.events.clear();
        gpu.fail(c.entry, VK_ERROR_OUT_OF_HOST_MEMORY);
        auto bridge = vk::VkBridge::on_device({}, gpu.functions(), gpu.parts());
        ASSERT_FALSE(bridge);
        EXPECT_EQ(bridge.error().chain().front(), c.message);
        // The bridge takes over the device and the instance it is given, even when its creation
        // fails, and has to destroy them in this order.
        EXPECT_EQ(gpu.events.back(), "vkDestroyInstance");
        EXPECT_EQ(gpu.events[gpu.events.size() - 2], "vkDestroyDevice");
    }
}

TEST_F(LinearPath, FailedBridgeCreationIsTriedAgainNextFrame) {
    int attempts = 0;
    LinearImporter linear([&]() -> strevalix_host::Result<std::unique_ptr<vk::VkBridge>> {
        // Only the first call fails; later ones give a working bridge.
        if (++attempts == 1) return strevalix_host::err("no NVIDIA Vulkan device");
        return vk::VkBridge::on_device({}, gpu.functions(), gpu.parts());
    });
    auto fd = dmabuf(64 * 1024);
    auto first = linear.import_linear(fd.get(), 0, 1024, 256, 64);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), "no NVIDIA Vulkan device");
    // A failure is not remembered: the bridge stays null, so the next frame calls the factory
    // again.
    EXPECT_EQ(linear.bridge(), nullptr);
    ASSERT_TRUE(linear.import_linear(fd.get(), 0, 1024, 256, 64));
    EXPECT_EQ(attempts, 2);
}

}  // namespace
}  // namespace zerocopy_test
