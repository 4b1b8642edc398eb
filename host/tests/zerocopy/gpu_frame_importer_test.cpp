// The capture's GPU importer over the real EGL importer on llvmpipe (EGL
// images made from GL textures stand in for dmabufs), the Vulkan bridge on
// the recording stand-in and the stand-in CUDA driver: tiled frames become
// pooled CUDA buffers, LINEAR frames go through the bridge, and a Format
// change of the stream empties the bridge's dmabuf imports.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "capture/linux/gpu_frame_importer.hpp"
#include "capture/linux/stream_params.hpp"
#include "dmabuf_fds.hpp"
#include "gl_fixture.hpp"
#include "log_capture.hpp"
#include "util/unique_fd.hpp"
#include "vk_standin.hpp"

namespace zerocopy_test {
namespace {

namespace zc = strevalix_host::zerocopy;
namespace pw = strevalix_host::capture::pw;
using strevalix_host::Result;
using strevalix_host::UniqueFd;

constexpr std::uint32_t kXr24 = 0x34325258;
constexpr std::uint64_t kTiled = 0x0300000000606014ULL;

class GpuFrameImporterTest : public GlTest {
  protected:
    void SetUp() override {
        GlTest::SetUp();
        if (HasFatalFailure()) return;
        auto egl = importer_on_texture(frame, [this](EGLImage) { ++images; });
        ASSERT_TRUE(egl);
        importer = std::make_unique<pw::GpuFrameImporter>(
            std::move(egl), zc::LinearImporter([this] {
                ++bridges;
                return zc::vk::VkBridge::on_device({}, gpu.functions(), gpu.parts());
            }));
    }
    void TearDown() override {
        importer.reset();
        frame.reset();
    }

    void set_frame(std::uint32_t width, std::uint32_t height, Rgba colour) {
        frame = zc::gl::make_texture();
        upload(frame.get(), width, height, std::vector<Rgba>(width * height, colour));
    }
    // The live allocation that imports a dmabuf, by the dmabuf's inode.
    const StandInAllocation* import_of(std::uint64_t ino) const {
        for (const auto& [n, a] : gpu.allocations) {
            if (a.imported_fd >= 0 && a.imported_inode == ino) return &a;
        }
        return nullptr;
    }
    Result<zc::DeviceBuffer> linear_frame(int fd) {
        return importer->import_linear(pw::DmabufPlane{fd, 0, 1024}, 256, 64);
    }

    VkStandIn gpu;
    int bridges = 0;
    int images = 0;
    zc::gl::Texture frame;
    std::unique_ptr<pw::FrameImporter> importer;
};

TEST_F(GpuFrameImporterTest, TiledFramesBecomePooledDeviceBuffers) {
    struct Case {
        bool nv12;
        Rgba colour;
        zc::BufferKind kind;
        std::vector<std::uint8_t> first_bytes;  // of the (luma) plane's first row
        std::uint8_t chroma;                    // U and V, NV12 only
    } cases[] = {
        {true, Rgba{255, 255, 255, 255}, zc::BufferKind::Nv12, {235, 235, 235, 235}, 128},
        {false, Rgba{1, 2, 3, 255}, zc::BufferKind::Packed, {3, 2, 1, 255, 3, 2, 1, 255}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nv12 ? "nv12" : "packed");
        set_frame(4, 4, c.colour);
        const int images_before = images;
        auto out = importer->import_inner(pw::DmabufPlane{-1, 0, 16}, 4, 4, kXr24, kTiled, c.nv12);
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(images, images_before + 1);
        ASSERT_EQ(out->kind(), c.kind);
        EXPECT_EQ(out->width(), 4U);
        for (std::size_t i = 0; i < c.first_bytes.size(); ++i) {
            EXPECT_EQ(at(out->ptr(), out->pitch(), i, 0), c.first_bytes[i]) << "byte " << i;
        }
        if (c.nv12) {
            EXPECT_EQ(at(out->chroma_ptr(), out->chroma_pitch(), 0, 1), c.chroma);
            EXPECT_EQ(at(out->chroma_ptr(), out->chroma_pitch(), 1, 1), c.chroma);
        }
        // Released, the buffer goes back to its pool and serves the next frame.
        const std::uint64_t plane = out->ptr();
        out->reset();
        const long allocations = fake.live_allocations();
        auto again =
            importer->import_inner(pw::DmabufPlane{-1, 0, 16}, 4, 4, kXr24, kTiled, c.nv12);
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(again->ptr(), plane);
        EXPECT_EQ(fake.live_allocations(), allocations);
    }
    EXPECT_EQ(bridges, 0) << "tiled frames never reach the Vulkan bridge";
}

TEST_F(GpuFrameImporterTest, LinearFramesGoThroughTheBridge) {
    // 256 × 64, rows 1024 bytes apart, 4096 bytes into the dmabuf.
    constexpr std::size_t kSpan = 1024 * 64 + 4096;
    auto fd = dmabuf(kSpan);
    auto out = importer->import_linear(pw::DmabufPlane{fd.get(), 4096, 1024}, 256, 64);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->kind(), zc::BufferKind::Packed);
    EXPECT_EQ(out->width(), 256U);
    EXPECT_EQ(out->height(), 64U);
    EXPECT_EQ(bridges, 1);
    EXPECT_EQ(images, 0) << "no EGL image for a LINEAR frame";
    const auto* imported = import_of(inode(fd.get()));
    ASSERT_NE(imported, nullptr);
    ASSERT_FALSE(gpu.copies.empty());
    EXPECT_EQ(gpu.copies.back().src, imported->dedicated);
    EXPECT_EQ(gpu.copies.back().region.size, kSpan) << "stride × height + offset";
    EXPECT_TRUE(fake.is_live(out->ptr()));
}

TEST_F(GpuFrameImporterTest, FormatChangeEmptiesTheBridgesImports) {
    // Before any LINEAR frame there is no bridge, and none is made for it.
    importer->format_changed(256, 64, 0);
    EXPECT_EQ(bridges, 0);

    auto first = dmabuf(64 * 1024);
    auto other = dmabuf(64 * 1024);
    ASSERT_TRUE(linear_frame(first.get()));
    ASSERT_TRUE(linear_frame(other.get()));
    const std::uint64_t first_inode = inode(first.get());
    ASSERT_NE(import_of(first_inode), nullptr);
    ASSERT_EQ(gpu.property_fds.size(), 2U);

    // PipeWire renegotiates and reallocates: its old buffers go, and a new
    // one may arrive on a number an old one had.
    importer->format_changed(512, 128, 0);
    EXPECT_EQ(import_of(first_inode), nullptr);
    EXPECT_EQ(import_of(inode(other.get())), nullptr);
    for (int dup : gpu.property_fds) EXPECT_FALSE(is_open(dup)) << "duplicate " << dup;

    auto replacement = dmabuf(64 * 1024);
    const std::uint64_t replacement_inode = inode(replacement.get());
    ASSERT_EQ(dup2(replacement.get(), first.get()), first.get());
    replacement.reset();
    ASSERT_TRUE(linear_frame(first.get()));
    const auto* imported = import_of(replacement_inode);
    ASSERT_NE(imported, nullptr) << "the new dmabuf is imported";
    EXPECT_EQ(gpu.copies.back().src, imported->dedicated);
    EXPECT_EQ(bridges, 1) << "the bridge itself stays";
}

// The stream's route choice over hooks that start this importer: a failed
// start is the capture's WARN and the CPU route; a started one advertises
// its modifiers and LINEAR.
TEST_F(GpuFrameImporterTest, RouteChoiceStartsTheImporterThroughTheHooks) {
    {
        sxtest::LogCapture log;
        pw::ZeroCopyHooks hooks{&pw::GpuFrameImporter::start, [] { return false; }};
        zc::testing::use_surfaceless_display(true);
        auto route = pw::choose_route(true, std::nullopt, false, hooks);
        zc::testing::use_surfaceless_display(false);
        EXPECT_EQ(route.importer, nullptr);
        EXPECT_TRUE(route.cpu_route);
        EXPECT_EQ(log.count("zero-copy import unavailable — using CPU path "
                            "error=EGL lacks EGL_EXT_image_dma_buf_import"),
                  1U);
    }
    sxtest::LogCapture log;
    pw::FrameImporter* ours = importer.get();
    std::vector<std::uint64_t> modifiers = importer->xrgb_modifiers();
    if (std::find(modifiers.begin(), modifiers.end(), 0) == modifiers.end()) modifiers.push_back(0);
    pw::ZeroCopyHooks hooks{
        [this]() -> Result<std::unique_ptr<pw::FrameImporter>> { return std::move(importer); },
        [] { return false; }};
    auto route = pw::choose_route(true, std::nullopt, false, hooks);
    ASSERT_EQ(route.importer.get(), ours);
    EXPECT_FALSE(route.cpu_route);
    EXPECT_EQ(route.modifiers, modifiers);
    EXPECT_TRUE(log.saw("zero-copy: advertising EGL-importable dmabuf modifiers"));
}

}  // namespace
}  // namespace zerocopy_test
