// The video encoder interface: captured frames in, encoded access units out.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "capture/capturer.hpp"
#include "capture/frame.hpp"
#include "error.hpp"

namespace strevalix_host {

// One encoded access unit, owned by whoever receives it.
struct EncodedFrame {
    std::vector<std::uint8_t> data;
    // Frame index × 10^9 / fps.
    std::uint64_t pts_ns = 0;
    bool keyframe = false;
};

// `Encoder::caps` bit: the encoder encodes 4:4:4 chroma.
inline constexpr std::uint32_t kCapsYuv444 = 0x10000;
// `Encoder::caps` bit: invalidate_ref_frames can succeed.
inline constexpr std::uint32_t kCapsRefInvalidation = 0x1;

// Expected calling order: any number of (submit one frame, then poll until
// none); request_keyframe at any time before the submit that is to become a
// keyframe; at the end flush and poll until none. One thread at a time.
class Encoder {
  public:
    virtual ~Encoder() = default;

    // Encodes one frame. The caller keeps the frame; the encoder copies what
    // it needs. A failed submit leaves the encoder usable.
    virtual Result<void> submit(const capture::CapturedFrame& frame) = 0;
    virtual std::uint32_t caps() const { return 0; }
    // The next submit whose dimensions match becomes a keyframe (the request
    // is consumed by that submit even when it fails).
    virtual void request_keyframe() = 0;
    virtual void set_hdr_meta(const std::optional<capture::HdrMeta>& meta) { (void)meta; }
    // Asks the encoder to stop referencing frames first..last; false when it
    // cannot (callers then request a keyframe).
    virtual bool invalidate_ref_frames(std::uint64_t first, std::uint64_t last) {
        (void)first;
        (void)last;
        return false;
    }
    // The next finished access unit; none when more input is needed or the
    // encoder has been drained.
    virtual Result<std::optional<EncodedFrame>> poll() = 0;
    // No more frames come; poll then drains the rest.
    virtual Result<void> flush() = 0;
};

}  // namespace strevalix_host
