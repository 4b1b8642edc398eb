/*
 * Sizes each microphone cycle and plays queued samples through a two-state buffer, refilling or
 * playing. The sizes from one cycle decide how much is trimmed, when sound starts and how much is
 * written.
 */
#include "audio/linux/jitter_buffer.hpp"

#include <algorithm>

namespace strevalix_host::audio {

namespace {
constexpr std::size_t kMinTargetFrames = 720;   // 15 ms
constexpr std::size_t kMaxTargetFrames = 9600;  // 200 ms
// A client's packet (20 ms) arrives whole: the limit leaves room for one
// above the target, or a small quantum would cut part of every packet.
constexpr std::size_t kPacketFrames = 960;
}  // namespace

MicCycle mic_cycle(std::uint32_t channels, bool mapped, std::uint32_t maxsize,
                   std::uint64_t requested) {
    MicCycle c;
    c.stride = channels * static_cast<std::uint32_t>(sizeof(float));
    if (mapped && c.stride != 0 && maxsize >= c.stride) {
        const std::uint32_t room = maxsize / c.stride;
        c.quantum_frames =
            requested == 0 ? room
                           : static_cast<std::uint32_t>(std::min<std::uint64_t>(requested, room));
    }
    c.needed = std::size_t{c.quantum_frames} * channels;
    // Stereo with 480 frames needs 960 samples: the target is 2880, within 1440 to 19200, and the
    // limit 960 + 2880 + 1920 = 5760.
    c.target = std::clamp(c.needed * 3, kMinTargetFrames * channels, kMaxTargetFrames * channels);
    c.limit = c.needed + std::max(c.needed, c.target) + kPacketFrames * channels;
    return c;
}

std::size_t JitterBuffer::capacity_for(std::uint32_t channels, std::uint32_t maxsize) {
    const std::size_t stride = std::size_t{channels} * sizeof(float);
    const std::size_t frames = stride == 0 ? 0 : maxsize / stride;
    return 2 * std::max(frames, kMaxTargetFrames) * channels;
}

void JitterBuffer::play(const MicCycle& cycle, float* out) {
    if (ring_.size() > cycle.limit) ring_.drop(ring_.size() - cycle.limit);
    // Once playing, falling below the target does not stop playback; only an empty ring does.
    if (!playing_ && ring_.size() >= cycle.target) playing_ = true;
    if (out && cycle.needed != 0) {
        const std::size_t taken = playing_ ? ring_.pop(out, cycle.needed) : 0;
        // Covers the whole cycle while refilling, or just the tail when the ring ran short.
        std::fill(out + taken, out + cycle.needed, 0.0f);
    }
    if (ring_.empty()) playing_ = false;
}

}  // namespace strevalix_host::audio
