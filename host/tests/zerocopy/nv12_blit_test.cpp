// The NV12 and packed conversion passes run for real on llvmpipe; the
// stand-in driver reads the registered targets back with glGetTexImage and
// copies them into its padded device planes.
#include <cstdlib>

#include "gl_fixture.hpp"
#include "linux/zerocopy/nv12_blit.hpp"
#include "linux/zerocopy/swizzle_blit.hpp"

namespace zerocopy_test {
namespace {

using strevalix_host::zerocopy::BufferKind;
using strevalix_host::zerocopy::DeviceBuffer;
using strevalix_host::zerocopy::Nv12Blit;
using strevalix_host::zerocopy::SwizzleBlit;

using Extent = std::pair<std::size_t, std::size_t>;

// Draws known pictures through the two converters and compares the device buffers they return with
// computed values. The helper uploads a picture to the source texture, runs the passes and copies
// the result into a pooled buffer, in that order; source_allocated makes the first upload allocate
// the texture and later ones reuse it. Other tests refuse a registration or an allocation, or drop
// the converter, and compare the counts of GL objects, registrations and allocations with those
// taken before.
class Nv12BlitTest : public GlTest {
  protected:
    // Converts a picture and returns the pooled NV12 buffer.
    DeviceBuffer convert(Nv12Blit& blit, const std::vector<Rgba>& pixels) {
        upload(blit.source_texture(), blit.width(), blit.height(), pixels, !blit.source_allocated);
        blit.source_allocated = true;
        blit.run_passes();
        auto buffer = blit.copy_to_buffer();
        // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
        // function that returns one. After a failure the caller gets a default buffer.
        EXPECT_TRUE(buffer) << buffer.error().message();
        return buffer ? std::move(*buffer) : DeviceBuffer();
    }
};

// The tolerance is for luma alone; U and V of a solid colour have to match exactly.
struct SolidCase {
    const char* name;
    Rgba rgba;
    int y, u, v;
    int y_tolerance;
};

TEST_F(Nv12BlitTest, SolidColoursGiveLimitedRangeBt709) {
    // White gives 16 + 219 × 1 = 235 and black 16. Neither has a colour difference, so U and V
    // stay at 128.
    const SolidCase cases[] = {
        {"white", {255, 255, 255, 255}, 235, 128, 128, 0},
        {"black", {0, 0, 0, 255}, 16, 128, 128, 0},
        // 16 + 219 × 0.2126 = 62.56, U = 102.33, V = 240.
        {"red", {255, 0, 0, 255}, 63, 102, 240, 1},
    };
    auto blit = Nv12Blit::create(8, 6);
    ASSERT_TRUE(blit) << blit.error().message();
    // One converter serves all the colours, so a picture left over from the previous round would
    // fail the next one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceBuffer out = convert(*blit, std::vector<Rgba>(8 * 6, c.rgba));
        ASSERT_EQ(out.kind(), BufferKind::Nv12);
        for (std::size_t row = 0; row < 6; ++row) {
            for (std::size_t x = 0; x < 8; ++x) {
                EXPECT_NEAR(at(out.ptr(), out.pitch(), x, row), c.y, c.y_tolerance)
                    << x << "," << row;
            }
        }
        // 8 × 6 pixels give 4 × 3 chroma samples. Each is a U byte followed by a V byte, so sample
        // s starts at byte 2 × s.
        for (std::size_t row = 0; row < 3; ++row) {
            for (std::size_t s = 0; s < 4; ++s) {
                EXPECT_EQ(at(out.chroma_ptr(), out.chroma_pitch(), 2 * s, row), c.u);
                EXPECT_EQ(at(out.chroma_ptr(), out.chroma_pitch(), 2 * s + 1, row), c.v);
            }
        }
    }
}

TEST_F(Nv12BlitTest, OneChromaSampleAveragesItsTwoByTwoBlock) {
    const Rgba red{255, 0, 0, 255};
    const Rgba blue{0, 0, 255, 255};
    const Rgba white{255, 255, 255, 255};
    // Left block: red and blue crosswise; right block: white.
    const std::vector<Rgba> pixels = {red, blue, white, white, blue, red, white, white};
    auto blit = Nv12Blit::create(4, 2);
    ASSERT_TRUE(blit) << blit.error().message();
    DeviceBuffer out = convert(*blit, pixels);
    // Luma stays per pixel: red 62.56, blue 31.81.
    EXPECT_NEAR(at(out.ptr(), out.pitch(), 0, 0), 63, 1);
    EXPECT_NEAR(at(out.ptr(), out.pitch(), 1, 0), 32, 1);
    EXPECT_NEAR(at(out.ptr(), out.pitch(), 0, 1), 32, 1);
    EXPECT_EQ(at(out.ptr(), out.pitch(), 2, 1), 235);
    // The average (0.5, 0, 0.5): U = 128 + 224 × 0.1927 = 171.2,
    // V = 128 + 224 × 0.2271 = 178.9. Neither red (102, 240) nor blue (240, 118).
    EXPECT_NEAR(at(out.chroma_ptr(), out.chroma_pitch(), 0, 0), 171, 1);
    EXPECT_NEAR(at(out.chroma_ptr(), out.chroma_pitch(), 1, 0), 179, 1);
    // The second sample, bytes 2 and 3, covers white pixels only; any bleed from the red and blue
    // block would move it off 128.
    EXPECT_EQ(at(out.chroma_ptr(), out.chroma_pitch(), 2, 0), 128);
    EXPECT_EQ(at(out.chroma_ptr(), out.chroma_pitch(), 3, 0), 128);
}

TEST_F(Nv12BlitTest, OddSizesAreRefusedAndChromaIsHalfSize) {
    // Each side is tried alone: 1921 is odd with an even height, and below 1079 is odd with an
    // even width.
    auto odd = Nv12Blit::create(1921, 1080);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().message(), "NV12 convert needs even dimensions (got 1921x1080)");
    EXPECT_FALSE(Nv12Blit::create(1920, 1079));

    auto blit = Nv12Blit::create(1920, 1080);
    ASSERT_TRUE(blit) << blit.error().message();
    GLint w = 0, h = 0;
    glBindTexture(GL_TEXTURE_2D, blit->chroma_texture());
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
    glBindTexture(GL_TEXTURE_2D, 0);
    EXPECT_EQ(w, 960);
    EXPECT_EQ(h, 540);
    auto buffer = blit->pool().get();
    ASSERT_TRUE(buffer);
    // Extents are bytes per row by rows. Luma is 1920 one-byte samples over 1080 rows; chroma has
    // 960 samples of two bytes, so again 1920 bytes, over 540 rows.
    EXPECT_EQ(fake.allocation_request(buffer->ptr()), Extent(1920, 1080));
    EXPECT_EQ(fake.allocation_request(buffer->chroma_ptr()), Extent(1920, 540));
    unsigned flags = 0, target = 0;
    fake.last_register(flags, target);
    EXPECT_EQ(flags, 1U);
    EXPECT_EQ(target, static_cast<unsigned>(GL_TEXTURE_2D));
}

TEST_F(Nv12BlitTest, AFailedRegistrationLeaksNothing) {
    // The checks compare with these baselines and not with zero, so what was alive before the test
    // does not matter.
    const auto gl_before = live_gl_objects();
    const long resources = fake.live_resources();
    const long allocations = fake.live_allocations();
    // The luma target registers, the chroma target is refused.
    fake.fail("cuGraphicsGLRegisterImage", 2, 1, 1);
    // Creation stops with one registration already made, so the failing call has to undo that one
    // together with its GL objects.
    auto blit = Nv12Blit::create(16, 16);
    ASSERT_FALSE(blit);
    EXPECT_EQ(blit.error().message(), "CUDA driver error 2 in cuGraphicsGLRegisterImage");
    EXPECT_EQ(fake.live_resources(), resources);
    EXPECT_EQ(fake.live_allocations(), allocations);
    EXPECT_EQ(live_gl_objects(), gl_before);

    // Both registered, the first planes cannot be allocated.
    fake.fail("cuMemAllocPitch_v2", 2, 1, 1);
    // The error names UV because one allocation is let through first: the Y plane exists by then
    // and has to be freed too, along with both registrations.
    blit = Nv12Blit::create(16, 16);
    ASSERT_FALSE(blit);
    EXPECT_EQ(blit.error().message(), "CUDA driver error 2 in cuMemAllocPitch_v2(UV)");
    EXPECT_EQ(fake.live_resources(), resources);
    EXPECT_EQ(fake.live_allocations(), allocations);
    EXPECT_EQ(live_gl_objects(), gl_before);

    // Without a fourth argument the very first call fails, so the packed converter stops at its
    // registration. The round after it lets that pass and stops at the allocation.
    fake.fail("cuGraphicsGLRegisterImage", 2, 1);
    auto packed = SwizzleBlit::create(16, 16);
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error().message(), "CUDA driver error 2 in cuGraphicsGLRegisterImage");
    fake.fail("cuMemAllocPitch_v2", 2, 1);
    packed = SwizzleBlit::create(16, 16);
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error().message(), "CUDA driver error 2 in cuMemAllocPitch_v2");
    EXPECT_EQ(fake.live_resources(), resources);
    EXPECT_EQ(fake.live_allocations(), allocations);
    EXPECT_EQ(live_gl_objects(), gl_before);
}

TEST_F(Nv12BlitTest, ReleasingTheConverterFreesItsGlObjectsAndRegistrations) {
    const auto gl_before = live_gl_objects();
    const long resources = fake.live_resources();
    {
        // The scope ends both the converter and the buffer taken from it, and the counts below are
        // read only after that. The buffer goes first, being declared last.
        auto blit = Nv12Blit::create(16, 16);
        ASSERT_TRUE(blit);
        DeviceBuffer out = convert(*blit, std::vector<Rgba>(16 * 16, Rgba{0, 0, 0, 255}));
        // One registration for the luma target and one for the chroma target.
        EXPECT_EQ(fake.live_resources(), resources + 2);
        EXPECT_NE(live_gl_objects(), gl_before);
    }
    EXPECT_EQ(fake.live_resources(), resources);
    EXPECT_EQ(fake.mapped(), 0);
    EXPECT_EQ(live_gl_objects(), gl_before);
}

TEST_F(Nv12BlitTest, SwizzleStoresBlueGreenRedAlpha) {
    // An odd width is accepted here, unlike in the NV12 converter, because no plane is halved.
    auto blit = SwizzleBlit::create(3, 2);
    ASSERT_TRUE(blit) << blit.error().message();
    std::vector<Rgba> pixels;
    // The four channels use ranges that do not overlap, so a swapped channel or pixel changes the
    // value. Pixel 4 is (14, 104, 204, 54) and has to be read back as 204, 104, 14, 54.
    for (std::uint8_t i = 0; i < 6; ++i) {
        pixels.push_back(Rgba{static_cast<std::uint8_t>(10 + i), static_cast<std::uint8_t>(100 + i),
                              static_cast<std::uint8_t>(200 + i),
                              static_cast<std::uint8_t>(50 + i)});
    }
    upload(blit->source_texture(), 3, 2, pixels);
    blit->draw();
    auto out = blit->copy_to_buffer();
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->kind(), BufferKind::Packed);
    // A tight row would be 3 × 4 = 12 bytes, so code that took row 1 to start at byte 12 would
    // read padding.
    ASSERT_GE(out->pitch(), 512U);  // padded: a pitch mistake shows
    for (std::size_t row = 0; row < 2; ++row) {
        for (std::size_t x = 0; x < 3; ++x) {
            const Rgba& p = pixels[row * 3 + x];
            SCOPED_TRACE(testing::Message() << x << "," << row);
            EXPECT_EQ(at(out->ptr(), out->pitch(), 4 * x + 0, row), p[2]);
            EXPECT_EQ(at(out->ptr(), out->pitch(), 4 * x + 1, row), p[1]);
            EXPECT_EQ(at(out->ptr(), out->pitch(), 4 * x + 2, row), p[0]);
            EXPECT_EQ(at(out->ptr(), out->pitch(), 4 * x + 3, row), p[3]);
        }
    }
    EXPECT_EQ(fake.mapped(), 0);
}

}  // namespace
}  // namespace zerocopy_test
