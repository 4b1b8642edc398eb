/*
 * Checks the two synthetic capturers byte by byte against pictures the tests compute themselves
 * from the frame index. The pictures depend on how many frames a capturer has already handed out,
 * so the tests walk forward through the frames and keep count of them. The fast capturer draws
 * either a white band on grey or noise, chosen by an environment variable that must be set before
 * create() is called.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "capture/synthetic.hpp"
#include "env_guard.hpp"

using namespace strevalix_host::capture;

namespace {

// Copies the bytes out, so the result stays valid after the frame is gone. A frame without a CPU
// payload fails the expectation and gives an empty vector.
std::vector<std::uint8_t> bytes_of(const CapturedFrame& f) {
    const FrameBytes* cpu = f.cpu();
    EXPECT_NE(cpu, nullptr);
    if (!cpu) return {};
    return {cpu->data(), cpu->data() + cpu->size()};
}

std::unique_ptr<FastSyntheticCapturer> fast(std::uint32_t w, std::uint32_t h, bool noise) {
    sxtest::EnvGuard env;
    if (noise) {
        env.set("STREVALIX_SYNTH_NOISE", "");
    } else {
        env.unset("STREVALIX_SYNTH_NOISE");
    }
    auto c = FastSyntheticCapturer::create(w, h);
    EXPECT_TRUE(c.has_value());
    EXPECT_EQ((*c)->noise(), noise);
    return std::move(*c);
}

// Skips frames up to (not including) index.
CapturedFrame frame_at(Capturer& c, std::uint64_t& done, std::uint64_t index) {
    while (done < index) {
        (void)c.next_frame();
        ++done;
    }
    // The returned frame counts too, so done is the index of the next one. Frames cannot be
    // replayed: callers must ask for rising indices.
    ++done;
    return std::move(*c.next_frame());
}

}  // namespace

TEST(FastSynthetic, BandFramesAt1080p) {
    auto c = fast(1920, 1080, false);
    const std::size_t row = 1920 * 4;
    struct Case {
        std::uint64_t index;
        std::uint8_t background;
        std::size_t band_first, band_last;  // inclusive rows
    };
    // The band is 1080 / 20 = 54 rows high and moves 6 rows per frame, while the background is the
    // index modulo 256. Frame 175 starts at row 1050 and is cut off at the bottom edge; frame 180
    // would start at 1080 and wraps to 0; frame 256 starts at 1536 - 1080 = 456 and its background
    // is back at 0.
    const Case cases[] = {
        {0, 0, 0, 53}, {1, 1, 6, 59}, {175, 175, 1050, 1079}, {180, 180, 0, 53}, {256, 0, 456, 509},
    };
    std::uint64_t done = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.index);
        auto f = frame_at(*c, done, k.index);
        EXPECT_EQ(f.width, 1920u);
        EXPECT_EQ(f.height, 1080u);
        EXPECT_EQ(f.format, PixelFormat::Bgrx);
        EXPECT_EQ(f.capture_ns, 0u);
        auto b = bytes_of(f);
        ASSERT_EQ(b.size(), row * 1080);
        for (std::size_t y = 0; y < 1080; ++y) {
            const bool in_band = y >= k.band_first && y <= k.band_last;
            const std::uint8_t want = in_band ? 0xFF : k.background;
            for (std::size_t i = 0; i < row; ++i) {
                if (b[y * row + i] != want) {
                    FAIL() << "row " << y << " byte " << i << " is " << int(b[y * row + i])
                           << ", want " << int(want);
                }
            }
        }
    }
}

TEST(FastSynthetic, BandHeightFollowsPictureHeight) {
    struct Case {
        std::uint32_t height;
        std::size_t band_rows;
    };
    // A twentieth of the height, rounded down but at least one row: 39 gives 1, 40 and 59 give 2,
    // 60 gives 3.
    for (const Case k : {Case{1, 1}, Case{39, 1}, Case{40, 2}, Case{59, 2}, Case{60, 3}}) {
        SCOPED_TRACE(k.height);
        auto c = fast(3, k.height, false);
        auto b = bytes_of(*c->next_frame());
        std::size_t white_rows = 0;
        // Rows are 3 * 4 = 12 bytes apart. Frame 0 has a background of 0, so the first byte of a
        // row tells whether it is white.
        for (std::size_t y = 0; y < k.height; ++y) white_rows += b[y * 12] == 0xFF ? 1 : 0;
        EXPECT_EQ(white_rows, k.band_rows);
    }
}

TEST(FastSynthetic, NoiseIsDeterministicAndLeavesAnOddTailZero) {
    // 3 × 3 pixels = 36 bytes: four whole words, the last 4 bytes never written.
    auto a = fast(3, 3, true);
    auto b = fast(3, 3, true);
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;  // reference xorshift, written out
    for (std::uint64_t n = 0; n < 5; ++n) {
        SCOPED_TRACE(n);
        auto fa = bytes_of(*a->next_frame());
        auto fb = bytes_of(*b->next_frame());
        ASSERT_EQ(fa.size(), 36u);
        EXPECT_EQ(fa, fb);
        // The state carries over from the last word of the previous frame. Setting the low bit
        // keeps it from being zero, a value xorshift would never leave.
        x = (n * 0x2545F4914F6CDD1DULL + x) | 1;
        for (int w = 0; w < 4; ++w) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::uint64_t got;
            std::memcpy(&got, fa.data() + w * 8, 8);
            EXPECT_EQ(got, x) << "word " << w;
        }
        EXPECT_EQ(std::vector<std::uint8_t>(fa.begin() + 32, fa.end()),
                  std::vector<std::uint8_t>(4, 0));
    }
}

TEST(FastSynthetic, NoiseSwitchIsPresenceOnly) {
    EXPECT_TRUE(fast(2, 2, true)->noise());  // the empty value selects noise
    EXPECT_FALSE(fast(2, 2, false)->noise());
    sxtest::EnvGuard env;
    // Even "0" turns noise on, since the value is not looked at.
    env.set("STREVALIX_SYNTH_NOISE", "0");
    EXPECT_TRUE((*FastSyntheticCapturer::create(2, 2))->noise());
}

TEST(Synthetic, BarPositionsPixelsAndClock) {
    auto c = std::move(*SyntheticCapturer::create(1920, 1080, 60));
    const auto pixel = [](const std::vector<std::uint8_t>& b, std::size_t x, std::size_t y) {
        const std::size_t i = (y * 1920 + x) * 4;
        return std::vector<int>{b[i], b[i + 1], b[i + 2], b[i + 3]};
    };
    const std::vector<int> white{255, 255, 255, 0};
    struct Case {
        std::uint64_t index;
        std::int64_t bar;
        std::uint64_t capture_ns;
    };
    std::uint64_t done = 0;
    // The bar centre moves 16 pixels per frame: frame 3 is at 48, and frame 120 would be at 1920,
    // which wraps to 0. At 60 frames per second, frame 3 is stamped 3 / 60 s = 50,000,000 ns.
    for (const Case k : {Case{0, 0, 0}, Case{3, 48, 50'000'000}, Case{60, 960, 1'000'000'000},
                         Case{120, 0, 2'000'000'000}}) {
        SCOPED_TRACE(k.index);
        auto f = frame_at(*c, done, k.index);
        EXPECT_EQ(f.capture_ns, k.capture_ns);
        EXPECT_EQ(f.format, PixelFormat::Bgrx);
        auto b = bytes_of(f);
        ASSERT_EQ(b.size(), 1920u * 1080 * 4);
        for (std::int64_t x = 0; x < 1920; ++x) {
            // Both bounds are exclusive, so a bar at 48 covers columns 41 to 55. At 0 only columns
            // 0 to 7 are white, with nothing wrapped to the right edge; signed values are needed
            // there because the lower bound is -8.
            const bool on_bar = x > k.bar - 8 && x < k.bar + 8;
            for (std::size_t y : {0u, 517u, 1079u}) {
                const auto want =
                    on_bar ? white
                           : std::vector<int>{int((k.index + x) % 256), int((k.index + y) % 256),
                                              int((x + y) % 256), 0};
                ASSERT_EQ(pixel(b, x, y), want) << "x " << x << " y " << y;
            }
        }
        // A worked pixel clear of the bar: 3 + 10 = 13, 3 + 20 = 23, 10 + 20 = 30.
        if (k.index == 3) {
            EXPECT_EQ(pixel(b, 10, 20), (std::vector<int>{13, 23, 30, 0}));
        }
    }
}

TEST(Synthetic, ZeroSizesAreRefused) {
    EXPECT_FALSE(FastSyntheticCapturer::create(0, 10).has_value());
    EXPECT_FALSE(FastSyntheticCapturer::create(10, 0).has_value());
    EXPECT_FALSE(SyntheticCapturer::create(0, 10, 60).has_value());
    // Here the zero is the frame rate, not a dimension.
    EXPECT_FALSE(SyntheticCapturer::create(10, 10, 0).has_value());
}

TEST(Synthetic, InterfaceDefaults) {
    auto s = std::move(*SyntheticCapturer::create(4, 2, 1));
    auto f = fast(4, 2, false);
    for (Capturer* c : {static_cast<Capturer*>(s.get()), static_cast<Capturer*>(f.get())}) {
        EXPECT_EQ(c->pipeline_depth(), 1u);
        EXPECT_FALSE(c->hdr_meta().has_value());
        c->set_active(false);  // ignored: frames keep coming
        auto latest = c->try_latest();
        ASSERT_TRUE(latest.has_value());
        // The outer value says the call succeeded, the inner one that a frame was there.
        ASSERT_TRUE(latest->has_value());
    }
    // try_latest advances the counter like next_frame: the next frame is index 1.
    auto second = s->next_frame();
    EXPECT_EQ(second->capture_ns, 1'000'000'000u);
    EXPECT_EQ(bytes_of(*f->next_frame())[4 * 4], 1);  // row 1 (no band) has grey level 1
}
