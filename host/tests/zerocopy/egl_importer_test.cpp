// The EGL importer on llvmpipe: EGL loads and initialises for real, and a
// surfaceless display stands in for the render node's GBM display. llvmpipe
// imports no dmabufs, so the import tests hand the importer EGL images made
// from GL textures; everything after the image (attaching it, the passes,
// the CUDA copies, the image's destruction) runs as for a captured frame.
#include <sys/mman.h>
#include <unistd.h>

#include "gl_fixture.hpp"
#include "linux/zerocopy/egl_importer.hpp"

namespace zerocopy_test {
namespace {

namespace zc = strevalix_host::zerocopy;
using zc::BufferKind;
using zc::DeviceBuffer;
using zc::DmabufPlane;
using zc::EglImporter;

constexpr std::uint32_t kXr24 = 0x34325258;
constexpr std::uint64_t kTiled = 0x0300000000606014ULL;

// Each case swaps in library names that cannot work: the first pair does not exist, so the error
// names the last one tried; the second library loads but lacks the EGL entry points.
TEST(EglLoadTest, MissingOrIncompleteLibrariesAreReportedWithTheLoadContext) {
    struct Case {
        std::vector<std::string> names;
        std::string message_start;
    } cases[] = {
        {{"libstrevalix-absent-egl.so.1", "libstrevalix-absent-egl.so"},
         "load libEGL (EGL 1.5 dynamic instance): libstrevalix-absent-egl.so:"},
        {{"libOpenGL.so.0"},
         "load libEGL (EGL 1.5 dynamic instance): missing EGL 1.5 entry point eglChooseConfig"},
    };
    for (const auto& c : cases) {
        egl::testing::set_library_names(c.names);
        auto api = egl::EglApi::load();
        ASSERT_FALSE(api);
        // rfind with position 0 can match only at the very start, so this is a prefix test; the
        // loader's own text after it may vary.
        EXPECT_EQ(api.error().message().rfind(c.message_start, 0), 0U) << api.error().message();
    }
    // The names outlive the test, so the usual ones go back before any later test loads EGL. The
    // successful load also shows that earlier failures are not remembered.
    egl::testing::set_library_names({"libEGL.so.1", "libEGL.so"});
    EXPECT_TRUE(egl::EglApi::load());
}

TEST(EglImporterCreateTest, LlvmpipeLacksDmabufImport) {
    zc::testing::use_surfaceless_display(true);
    auto importer = EglImporter::create();
    // Switched off before the assertions, since a failing ASSERT returns at once and would leave
    // the surfaceless display on for later tests.
    zc::testing::use_surfaceless_display(false);
    ASSERT_FALSE(importer);
    EXPECT_EQ(importer.error().message(), "EGL lacks EGL_EXT_image_dma_buf_import");
}

class EglImporterTest : public GlTest {
  protected:
    void SetUp() override {
        GlTest::SetUp();
        // An ASSERT in the base SetUp returns only from that function, so its failure has to be
        // checked before its GL state is used.
        if (HasFatalFailure()) return;
        importer = importer_on_texture(frame, [this](EGLImage image) { images.push_back(image); });
        ASSERT_TRUE(importer);
    }
    void TearDown() override {
        // Members would be destroyed in reverse order, the frame before the importer; the explicit
        // resets make the importer go first.
        importer.reset();
        frame.reset();
    }

    // The next frame the "compositor" hands over.
    void set_frame(std::uint32_t width, std::uint32_t height, const std::vector<Rgba>& pixels) {
        frame = zc::gl::make_texture();
        upload(frame.get(), width, height, pixels);
    }
    strevalix_host::Result<DeviceBuffer> import(std::uint32_t width, std::uint32_t height,
                                                bool nv12) {
        // The test's image source supplies the image, so the descriptor can be -1. The stride is
        // four bytes per pixel, such as 16 for a width of 4.
        return importer->import_inner(DmabufPlane{-1, 0, width * 4}, width, height, kXr24, kTiled,
                                      nv12);
    }
    // Whether every image handed to the importer is gone.
    bool images_destroyed() {
        // Destroying is the probe: EGL refuses a handle that is already gone, so EGL_TRUE means
        // the importer left the image alive. An empty list also yields true, which is why some
        // tests check the image count as well.
        SurfacelessGl& gl = SurfacelessGl::instance();
        for (EGLImage image : images) {
            if (gl.api.DestroyImage(gl.display, image) == EGL_TRUE) return false;
        }
        return true;
    }

    std::unique_ptr<EglImporter> importer;
    zc::gl::Texture frame;
    std::vector<EGLImage> images;
};

TEST_F(EglImporterTest, Nv12ImportConvertsTheImage) {
    set_frame(4, 4, std::vector<Rgba>(16, Rgba{255, 255, 255, 255}));
    auto out = import(4, 4, true);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->kind(), BufferKind::Nv12);
    // White is 235 in limited-range luma, and its chroma is neutral at 128. The probes hit the
    // last luma pixel, then the first and last bytes of the second chroma row, the last one for a
    // 4x4 frame.
    EXPECT_EQ(at(out->ptr(), out->pitch(), 3, 3), 235);
    EXPECT_EQ(at(out->chroma_ptr(), out->chroma_pitch(), 0, 1), 128);
    EXPECT_EQ(at(out->chroma_ptr(), out->chroma_pitch(), 3, 1), 128);
    EXPECT_EQ(images.size(), 1U);
    EXPECT_TRUE(images_destroyed());
    EXPECT_FALSE(importer->swizzle_blit());
}

TEST_F(EglImporterTest, PackedImportKeepsFourBytesInBlueGreenRedAlphaOrder) {
    set_frame(2, 2,
              {Rgba{1, 2, 3, 255}, Rgba{4, 5, 6, 255}, Rgba{7, 8, 9, 255}, Rgba{10, 11, 12, 255}});
    auto out = import(2, 2, false);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->kind(), BufferKind::Packed);
    // Row 1 is the third and fourth pixels uploaded: {7, 8, 9, 255} comes out as 9, 8, 7, 255.
    const std::uint8_t row1[] = {9, 8, 7, 255, 12, 11, 10, 255};
    for (std::size_t i = 0; i < sizeof row1; ++i)
        EXPECT_EQ(at(out->ptr(), out->pitch(), i, 1), row1[i]);
    // The first byte of row 0 is the blue of {1, 2, 3, 255}, so the rows are not flipped.
    EXPECT_EQ(at(out->ptr(), out->pitch(), 0, 0), 3);
    EXPECT_TRUE(images_destroyed());
    EXPECT_FALSE(importer->nv12_blit());
}

TEST_F(EglImporterTest, SizeChangeRebuildsTheStateAndOldBuffersStayValid) {
    for (bool nv12 : {true, false}) {
        SCOPED_TRACE(nv12 ? "nv12" : "packed");
        set_frame(4, 4, std::vector<Rgba>(16, Rgba{255, 255, 255, 255}));
        auto first = import(4, 4, nv12);
        ASSERT_TRUE(first) << first.error().message();
        // Counted once the first size is set up. An equal count after the second import means that
        // as many registrations were released as were added.
        const long registrations = fake.live_resources();
        set_frame(8, 2, std::vector<Rgba>(16, Rgba{0, 0, 0, 255}));
        auto second = import(8, 2, nv12);
        ASSERT_TRUE(second) << second.error().message();
        EXPECT_EQ(second->width(), 8U);
        EXPECT_EQ(fake.live_resources(), registrations);  // old ones released
        if (nv12) {
            EXPECT_EQ(importer->nv12_blit()->width(), 8U);
        } else {
            EXPECT_EQ(importer->swizzle_blit()->width(), 8U);
        }
        // The old pool's buffer still holds its frame until released.
        ASSERT_TRUE(fake.is_live(first->ptr()));
        // Row 3 exists only in the 4x4 frame. White there, 235 as luma or 255 as a packed byte,
        // shows that the black 8x2 frame did not overwrite the old buffer.
        EXPECT_EQ(at(first->ptr(), first->pitch(), 0, 3), nv12 ? 235 : 255);
        // The address is saved because reset() gives up the buffer, and the next check needs to
        // ask about that plane.
        const std::uint64_t old_plane = first->ptr();
        first->reset();
        EXPECT_FALSE(fake.is_live(old_plane));
        EXPECT_TRUE(fake.is_live(second->ptr()));
    }
    EXPECT_TRUE(images_destroyed());
}

TEST_F(EglImporterTest, EveryFailureDestroysTheImage) {
    struct Case {
        const char* fail;  // driver entry point made to fail once, or null
        int code;
        std::uint32_t width;
        bool nv12;
        bool immutable_source;  // a source texture the image cannot attach to
        std::string message;
    } cases[] = {
        {"cuCtxSetCurrent", 5, 4, true, false, "CUDA driver error 5 in cuCtxSetCurrent"},
        {"cuGraphicsGLRegisterImage", 2, 4, true, false,
         "CUDA driver error 2 in cuGraphicsGLRegisterImage"},
        {"cuGraphicsGLRegisterImage", 2, 4, false, false,
         "CUDA driver error 2 in cuGraphicsGLRegisterImage"},
        {"cuMemcpy2DAsync_v2", 700, 4, true, false,
         "CUDA driver error 700 in cuMemcpy2DAsync_v2(plane)"},
        {"cuMemcpy2DAsync_v2", 700, 4, false, false, "CUDA driver error 700 in cuMemcpy2DAsync_v2"},
        {"cuGraphicsMapResources", 3, 4, false, false,
         "CUDA driver error 3 in cuGraphicsMapResources"},
        {nullptr, 0, 6, true, true, "glEGLImageTargetTexture2DOES failed (0x502)"},
        {nullptr, 0, 5, true, false, "NV12 convert needs even dimensions (got 5x4)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        set_frame(c.width, 4, std::vector<Rgba>(c.width * 4, Rgba{0, 0, 0, 255}));
        // Handles from earlier cases are dropped, so the count below covers this import alone.
        images.clear();
        if (c.immutable_source) {
            // Plants a converter of the matching size whose source texture already has storage
            // from upload(), so attaching the image to it is refused.
            auto blit = zc::Nv12Blit::create(c.width, 4);
            ASSERT_TRUE(blit);
            upload(blit->source_texture(), c.width, 4,
                   std::vector<Rgba>(c.width * 4, Rgba{0, 0, 0, 255}));
            importer->nv12_blit().emplace(std::move(*blit));
        }
        const long allocations = fake.live_allocations();
        if (c.fail) fake.fail(c.fail, c.code, 1);
        auto out = import(c.width, 4, c.nv12);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().message(), c.message);
        // Copy failures strike after the resource was mapped, so the error path has to unmap it
        // too.
        EXPECT_EQ(fake.mapped(), 0);
        ASSERT_EQ(images.size(), 1U);
        EXPECT_TRUE(images_destroyed());
        // A buffer taken for a failed copy went back to its pool.
        EXPECT_LE(fake.live_allocations(), allocations + 2);
        // Without this, a later NV12 case could find a converter already registered and never
        // reach its injected registration failure. The packed state is not reset, so its
        // registration case stays ahead of the packed copy and map cases.
        importer->nv12_blit().reset();
    }
}

TEST_F(EglImporterTest, DmabufImportOnLlvmpipeFailsAsAModifierMismatch) {
    // With no image source set, the importer creates the image from the dmabuf itself.
    zc::testing::set_image_source(*importer, nullptr);
    const int fd = memfd_create("frame", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4 * 4 * 4), 0);
    auto out = importer->import_inner(DmabufPlane{fd, 0, 16}, 4, 4, kXr24, 0, false);
    // The descriptor remains the test's to close, and closing it before the assertions keeps an
    // early return from leaking it.
    close(fd);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().chain().front(),
              "eglCreateImage(EGL_LINUX_DMA_BUF_EXT) — modifier mismatch?");
    // The root holds EGL's own error; only its prefix is compared, leaving the code open.
    EXPECT_EQ(out.error().root().rfind("EGL error 0x", 0), 0U) << out.error().root();
    EXPECT_FALSE(importer->swizzle_blit());
}

}  // namespace
}  // namespace zerocopy_test
