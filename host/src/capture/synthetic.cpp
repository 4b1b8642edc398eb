/*
 * Draws test patterns for two frame sources. Each source paints into one buffer of its own and
 * returns a copy in pooled memory, so the next frame can be painted while earlier ones are still
 * in use. A frame counter drives the picture and advances after painting, so the first frame has
 * index 0.
 */
#include "capture/synthetic.hpp"

#include <algorithm>
#include <cstring>

#include "util/env_var.hpp"

namespace strevalix_host::capture {

namespace {

// Frames in flight per source before the pool frees returned blocks.
constexpr std::size_t kPooledFrames = 4;

CapturedFrame copy_frame(BytePool& pool, const std::vector<std::uint8_t>& buffer,
                         std::uint64_t capture_ns, std::uint32_t width, std::uint32_t height) {
    FrameBytes bytes = pool.take(buffer.size());
    std::memcpy(bytes.data(), buffer.data(), buffer.size());
    return CapturedFrame{std::move(bytes), capture_ns, width, height, PixelFormat::Bgrx};
}

}  // namespace

Result<std::unique_ptr<FastSyntheticCapturer>> FastSyntheticCapturer::create(std::uint32_t width,
                                                                             std::uint32_t height) {
    if (width == 0 || height == 0) {
        return errf("synthetic capture size {}x{}: width and height must be at least 1", width,
                    height);
    }
    const bool noise = env_var("STREVALIX_SYNTH_NOISE").has_value();
    return std::unique_ptr<FastSyntheticCapturer>(new FastSyntheticCapturer(width, height, noise));
}

// Widening the width first makes the product 64-bit on 64-bit hosts: 40000 × 40000 × 4 bytes would
// wrap in 32 bits.
FastSyntheticCapturer::FastSyntheticCapturer(std::uint32_t width, std::uint32_t height, bool noise)
    : buffer_(std::size_t{width} * height * 4, 0),
      width_(width),
      height_(height),
      noise_(noise),
      pool_(BytePool::create(kPooledFrames)) {}

void FastSyntheticCapturer::fill_noise() {
    // Xorshift never leaves state 0, so the lowest bit is forced on. The state saved by the last
    // frame is mixed in, which makes the sequence repeatable from the fixed seed.
    std::uint64_t x = (counter_ * 0x2545F4914F6CDD1DULL + rng_state_) | 1;
    // Only whole 8-byte words are filled. A 3×3 picture has 36 bytes, so its last 4 keep their
    // initial 0.
    const std::size_t words = buffer_.size() / 8;
    for (std::size_t i = 0; i < words; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::uint8_t* word = buffer_.data() + i * 8;
        // Bytes are stored lowest first by shifting, so the noise is the same on hosts of either
        // byte order.
        for (int b = 0; b < 8; ++b) word[b] = static_cast<std::uint8_t>(x >> (8 * b));
    }
    rng_state_ = x;
}

void FastSyntheticCapturer::fill_band() {
    // The grey level wraps after 256 frames. The fill also erases the previous band.
    std::memset(buffer_.data(), static_cast<int>(counter_ % 256), buffer_.size());
    // The band is a twentieth of the height, at least one row: 54 rows at 1080, 1 row at 30.
    const std::uint32_t band = height_ / 20 >= 2 ? height_ / 20 : 1;
    const std::uint64_t start = (6 * counter_) % height_;
    // The band is clipped at the bottom and does not wrap. At height 1080, frame 179 starts at row
    // 1074 and shows 6 rows; frame 180 starts at row 0 again.
    const std::uint64_t end = std::min<std::uint64_t>(start + band, height_);
    const std::size_t row = std::size_t{width_} * 4;
    std::memset(buffer_.data() + start * row, 0xFF, (end - start) * row);
}

Result<CapturedFrame> FastSyntheticCapturer::next_frame() {
    if (noise_) {
        fill_noise();
    } else {
        fill_band();
    }
    ++counter_;
    return copy_frame(*pool_, buffer_, 0, width_, height_);
}

Result<std::unique_ptr<SyntheticCapturer>> SyntheticCapturer::create(std::uint32_t width,
                                                                     std::uint32_t height,
                                                                     std::uint32_t fps) {
    if (width == 0 || height == 0 || fps == 0) {
        return errf("synthetic capture {}x{} at {} fps: width, height and fps must be at least 1",
                    width, height, fps);
    }
    return std::unique_ptr<SyntheticCapturer>(new SyntheticCapturer(width, height, fps));
}

SyntheticCapturer::SyntheticCapturer(std::uint32_t width, std::uint32_t height, std::uint32_t fps)
    : buffer_(std::size_t{width} * height * 4, 0),
      width_(width),
      height_(height),
      fps_(fps),
      pool_(BytePool::create(kPooledFrames)) {}

Result<CapturedFrame> SyntheticCapturer::next_frame() {
    const std::uint64_t n = counter_;
    // The bar moves one width in 2 × fps frames. At 1920 wide and 60 fps, frame 30 puts it at
    // 57600 / 120 = 480, and frame 120 back at 0.
    const std::int64_t bar = static_cast<std::int64_t>((n * width_) / (2ULL * fps_) % width_);
    std::uint8_t* p = buffer_.data();
    for (std::uint32_t y = 0; y < height_; ++y) {
        for (std::uint32_t x = 0; x < width_; ++x, p += 4) {
            // The distance is signed because columns left of the bar give negative values.
            const std::int64_t d = static_cast<std::int64_t>(x) - bar;
            // Distances -7 to 7 make the 15 columns; at position 0 only columns 0 to 7 are
            // visible.
            if (d > -8 && d < 8) {
                p[0] = p[1] = p[2] = 0xFF;
            } else {
                // The sums are cut to 8 bits, so 250 + 10 gives 4. Blue and green drift with the
                // frame index; red depends on position alone.
                p[0] = static_cast<std::uint8_t>(n + x);
                p[1] = static_cast<std::uint8_t>(n + y);
                p[2] = static_cast<std::uint8_t>(x + y);
            }
            p[3] = 0;
        }
    }
    ++counter_;
    // The time is computed from the index, not added up per frame, so rounding does not build up:
    // at 60 fps frame 1 is at 16666666 ns and frame 90 at exactly 1.5 s.
    return copy_frame(*pool_, buffer_, n * 1'000'000'000ULL / fps_, width_, height_);
}

}  // namespace strevalix_host::capture
