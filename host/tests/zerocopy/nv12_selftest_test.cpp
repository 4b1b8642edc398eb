// The GPU NV12 self-test: its picture, its expected values and limits, the
// report text, and its GPU body on llvmpipe with the stand-in driver.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "gl_fixture.hpp"
#include "linux/zerocopy/nv12_selftest.hpp"

namespace zerocopy_test {
namespace {

namespace st = strevalix_host::zerocopy::nv12_selftest;
using strevalix_host::zerocopy::Nv12Blit;

// Hands planes to the self-test's judgement and checks both the verdict and the report text. The
// CPU tests start from planes computed with the self-test's own expected values, rounded to bytes,
// and shift chosen samples to a limit or beyond it. Of the GPU tests one runs the real conversion
// twice and the other makes driver calls fail. The string held here is the whole report for the
// computed planes, and the failing case edits a copy of it, so a change of the report's layout has
// to be made here too.
const std::string kGoldenPass =
    "NV12 self-test (64x64, BT.709 limited range)\n"
    "  color         Y exp/got      U exp/got      V exp/got\n"
    "  red        62.6/63      102.3/102     240.0/240   \n"
    "  green     172.6/173      41.7/42       26.3/26    \n"
    "  blue       31.8/32      240.0/240     117.7/118   \n"
    "  white     235.0/235     128.0/128     128.0/128   \n"
    "  black      16.0/16      128.0/128     128.0/128   \n"
    "  gray128   125.9/126     128.0/128     128.0/128   \n"
    "  yellow    219.2/219      16.0/16      138.3/138   \n"
    "  cyan      188.4/188     153.7/154      16.0/16    \n"
    "  max abs error:  Y=0.50 (≤2)   U=0.33 (≤3)   V=0.26 (≤3)\n"
    "PASS\n";

// lround goes to the nearest integer, so 62.56 becomes 63. The value has to lie within 0 to 255,
// or the cast would wrap it.
std::uint8_t rounded(double v) {
    return static_cast<std::uint8_t>(std::lround(v));
}

// What an exact converter that rounds to nearest reads back.
st::Readback ideal_readback() {
    const auto image = st::test_image();
    // Chroma has 32 rows of 64 bytes, since each of the 32 samples in a row takes a U and a V
    // byte.
    st::Readback planes{std::vector<std::uint8_t>(64 * 64), std::vector<std::uint8_t>(32 * 64)};
    for (std::size_t i = 0; i < 64 * 64; ++i) {
        planes.luma[i] = rounded(st::expected(image[4 * i], image[4 * i + 1], image[4 * i + 2]).y);
    }
    for (std::size_t r = 0; r < 32; ++r) {
        for (std::size_t c = 0; c < 32; ++c) {
            // The average of the 2×2 block, as the GPU samples it.
            double rgb[3] = {0, 0, 0};
            for (std::size_t dy = 0; dy < 2; ++dy) {
                for (std::size_t dx = 0; dx < 2; ++dx) {
                    // Byte offset of one source pixel. With r = 1, c = 2, dy = 1 and dx = 0 it is
                    // column 4 of row 3: (3 × 64 + 4) × 4 = 784.
                    const std::size_t p = ((2 * r + dy) * 64 + 2 * c + dx) * 4;
                    for (int k = 0; k < 3; ++k) rgb[k] += image[p + k] / 4.0;
                }
            }
            // The averaged colour is rounded to bytes before the conversion, and U and V are
            // rounded once more afterwards.
            const auto yuv = st::expected(rounded(rgb[0]), rounded(rgb[1]), rounded(rgb[2]));
            planes.chroma[r * 64 + 2 * c] = rounded(yuv.u);
            planes.chroma[r * 64 + 2 * c + 1] = rounded(yuv.v);
        }
    }
    return planes;
}

struct Outcome {
    std::string text;
    strevalix_host::Result<void> result;
};

Outcome conclude(const st::Readback& planes) {
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    auto result = st::conclude(planes, out);
    // The stream has to be closed before buf and len are read, because they are only valid after a
    // flush or close. The buffer then belongs to this function, which copies and frees it.
    std::fclose(out);
    std::string text(buf, len);
    std::free(buf);
    return {text, std::move(result)};
}

TEST(Nv12SelfTest, PictureHoldsTheBarsOverTheGradient) {
    const auto image = st::test_image();
    ASSERT_EQ(image.size(), 64U * 64 * 4);
    auto pixel = [&](std::size_t x, std::size_t y) {
        const std::uint8_t* p = &image[(y * 64 + x) * 4];
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    // The bars are 16 × 16 tiles, four to a row, over picture rows 0 to 31. So (31, 15) is the
    // last pixel of tile 1, and (16, 16) is the first pixel of tile 5.
    EXPECT_EQ(pixel(0, 0), (std::array<int, 4>{255, 0, 0, 255}));        // red
    EXPECT_EQ(pixel(31, 15), (std::array<int, 4>{0, 255, 0, 255}));      // green
    EXPECT_EQ(pixel(48, 0), (std::array<int, 4>{255, 255, 255, 255}));   // white
    EXPECT_EQ(pixel(16, 16), (std::array<int, 4>{128, 128, 128, 255}));  // gray128
    EXPECT_EQ(pixel(63, 31), (std::array<int, 4>{0, 255, 255, 255}));    // cyan
    // Fits red 4 × x, green 4 × y and blue 2 × (x + y): 40, 160 and 2 × 50 = 100.
    EXPECT_EQ(pixel(10, 40), (std::array<int, 4>{40, 160, 100, 255}));   // gradient
    EXPECT_EQ(pixel(63, 63), (std::array<int, 4>{252, 252, 252, 255}));
    EXPECT_TRUE(st::in_bars(63, 31));
    EXPECT_FALSE(st::in_bars(0, 32));
}

TEST(Nv12SelfTest, AnExactConverterPassesWithTheReport) {
    const Outcome o = conclude(ideal_readback());
    EXPECT_TRUE(o.result);
    EXPECT_EQ(o.text, kGoldenPass);
}

TEST(Nv12SelfTest, TwoAndAHalfUnitsOfLumaOnOneGradientPixelFail) {
    st::Readback planes = ideal_readback();
    const auto image = st::test_image();
    // The gradient pixel whose expected luma lies nearest to a half unit.
    std::size_t hit = 0;
    // The distance to a half unit is at most 0.5, so starting at 1 lets the first pixel replace
    // it.
    double best = 1;
    // Row 32 is the first one below the bars, so the rows printed for the bars stay as they are in
    // the golden text.
    for (std::size_t i = 32 * 64; i < 64 * 64; ++i) {
        const double y = st::expected(image[4 * i], image[4 * i + 1], image[4 * i + 2]).y;
        if (std::abs(y - std::floor(y) - 0.5) < best) {
            best = std::abs(y - std::floor(y) - 0.5);
            hit = i;
        }
    }
    const double y = st::expected(image[4 * hit], image[4 * hit + 1], image[4 * hit + 2]).y;
    // For an expected value near n + 0.5 this stores n + 3, which is 2.5 too high and so beyond
    // the luma limit of 2.
    planes.luma[hit] = static_cast<std::uint8_t>(std::floor(y) + 3);  // 2.5 off
    // Within 0.004 of the half unit the error lies between 2.496 and 2.504 and prints as 2.50,
    // which the texts below rely on.
    ASSERT_LT(best, 0.004);
    const Outcome o = conclude(planes);
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error().message(), "NV12 self-test FAILED (Y=2.50 U=0.33 V=0.26)");
    // The report still lists every bar, then the verdict.
    std::string want = kGoldenPass;
    want.replace(want.find("Y=0.50"), 6, "Y=2.50");
    want.replace(want.rfind("PASS"), 4, "FAIL");
    EXPECT_EQ(o.text, want);
}

TEST(Nv12SelfTest, ChromaThreeUnitsOffStillPasses) {
    st::Readback planes = ideal_readback();
    // White, black and gray128 expect exactly 128: three units off is 3.00.
    for (std::size_t r = 0; r < 16; ++r) {
        for (std::size_t c = 0; c < 32; ++c) {
            // Each bar covers 8 × 8 chroma samples. With r = 9 and c = 10 the block is 4 × 1 + 1 =
            // 5, which is gray128.
            const std::size_t block = 4 * (r / 8) + c / 8;
            if (block == 3 || block == 4 || block == 5) {
                // U is three above 128 and V three below, so both signs of the error are covered.
                planes.chroma[r * 64 + 2 * c] = 131;
                planes.chroma[r * 64 + 2 * c + 1] = 125;
            }
        }
    }
    const Outcome o = conclude(planes);
    EXPECT_TRUE(o.result);
    EXPECT_NE(o.text.find("U=3.00 (≤3)   V=3.00 (≤3)\nPASS\n"), std::string::npos) << o.text;
    // The values are Y, U and V errors. A limit belongs to the passing range: 3.0 passes and 3.01
    // does not.
    EXPECT_FALSE(st::passes({2.0, 3.01, 0}));
    EXPECT_TRUE(st::passes({2.0, 3.0, 3.0}));
}

// A fixture of its own, because googletest does not allow TEST and TEST_F to share one suite name.
class Nv12SelfTestGpu : public GlTest {};

TEST_F(Nv12SelfTestGpu, ConvertsOnLlvmpipeAndPasses) {
    // A converter of another size is replaced by one for 64 × 64.
    std::optional<Nv12Blit> slot;
    auto small = Nv12Blit::create(16, 16);
    ASSERT_TRUE(small);
    slot.emplace(std::move(*small));
    auto planes = st::convert_on_gpu(slot);
    ASSERT_TRUE(planes) << planes.error().message();
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->width(), 64U);
    EXPECT_TRUE(slot->source_allocated);
    const Outcome o = conclude(*planes);
    EXPECT_TRUE(o.result) << o.text;
    // Converted bytes may differ a little from the ideal ones and still pass, so the verdict is
    // compared and not the whole golden text.
    EXPECT_EQ(o.text.substr(o.text.size() - 5), "PASS\n");
    // The bars' rows as the real conversion printed them.
    for (const auto& bar : st::kBars) {
        EXPECT_NE(o.text.find("\n  " + std::string(bar.name)), std::string::npos) << bar.name;
    }
    // A second run reuses the converter and its allocated source.
    planes = st::convert_on_gpu(slot);
    ASSERT_TRUE(planes) << planes.error().message();
    EXPECT_TRUE(conclude(*planes).result);
}

TEST_F(Nv12SelfTestGpu, DriverFailuresAreTheCommandsError) {
    std::optional<Nv12Blit> slot;
    fake.fail("cuCtxSetCurrent", 201, 1);
    auto planes = st::convert_on_gpu(slot);
    ASSERT_FALSE(planes);
    EXPECT_EQ(planes.error().message(), "CUDA driver error 201 in cuCtxSetCurrent");
    // Two copies are let through and the third is refused; the message shows that it is one from
    // device to host.
    fake.fail("cuMemcpy2DAsync_v2", 700, 1, 2);  // the luma read-back
    planes = st::convert_on_gpu(slot);
    ASSERT_FALSE(planes);
    EXPECT_EQ(planes.error().message(), "CUDA driver error 700 in cuMemcpy2DAsync_v2(dev->host)");
    // The targets mapped for the conversion have to be unmapped on the failing paths too.
    EXPECT_EQ(fake.mapped(), 0);
}

}  // namespace
}  // namespace zerocopy_test
