// Test-pattern sources that never fail and never wait: the caller paces
// them. Both always produce Bgrx frames and keep counting across streams.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "capture/capturer.hpp"
#include "capture/frame_bytes.hpp"

namespace strevalix_host::capture {

// A cheap source: a uniform grey that brightens by one step per frame with a
// white band moving down 6 rows per frame, or, when STREVALIX_SYNTH_NOISE is
// set (to anything, empty included), deterministic xorshift noise. Frames
// carry capture time 0.
class FastSyntheticCapturer : public Capturer {
  public:
    // Refuses a zero width or height. Reads STREVALIX_SYNTH_NOISE once.
    static Result<std::unique_ptr<FastSyntheticCapturer>> create(std::uint32_t width,
                                                                 std::uint32_t height);

    Result<CapturedFrame> next_frame() override;

    bool noise() const { return noise_; }

  private:
    FastSyntheticCapturer(std::uint32_t width, std::uint32_t height, bool noise);
    void fill_noise();
    void fill_band();

    std::vector<std::uint8_t> buffer_;
    std::uint64_t counter_ = 0;
    std::uint64_t rng_state_ = 0x9E3779B97F4A7C15ULL;
    std::uint32_t width_;
    std::uint32_t height_;
    bool noise_;
    std::shared_ptr<BytePool> pool_;
};

// A test pattern with a frame clock: colour gradients that drift with the
// frame counter and a 15-column white bar crossing the picture once every
// two seconds of frame time. Frames carry index × 10^9 / fps as capture time.
class SyntheticCapturer : public Capturer {
  public:
    // Refuses a zero width, height or fps.
    static Result<std::unique_ptr<SyntheticCapturer>> create(std::uint32_t width,
                                                             std::uint32_t height,
                                                             std::uint32_t fps);

    Result<CapturedFrame> next_frame() override;

  private:
    SyntheticCapturer(std::uint32_t width, std::uint32_t height, std::uint32_t fps);

    std::vector<std::uint8_t> buffer_;
    std::uint64_t counter_ = 0;
    std::uint32_t width_;
    std::uint32_t height_;
    std::uint32_t fps_;
    std::shared_ptr<BytePool> pool_;
};

}  // namespace strevalix_host::capture
