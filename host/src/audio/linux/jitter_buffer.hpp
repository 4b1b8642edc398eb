// The microphone's jitter buffer: samples pushed by the client wait here
// until PipeWire's cycle plays them. It refills to a target before sound
// starts and again whenever it runs dry, and never holds more than a limit,
// cutting the oldest samples of a late burst.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/linux/sample_ring.hpp"

namespace strevalix_host::audio {

// The sizes of one cycle. Frames count per channel, samples all channels;
// 48 frames make a millisecond.
struct MicCycle {
    std::uint32_t stride = 0;          // bytes per frame
    std::uint32_t quantum_frames = 0;  // frames this cycle plays
    std::size_t needed = 0;            // samples this cycle plays
    std::size_t target = 0;            // pending samples before sound (re)starts
    std::size_t limit = 0;             // most samples ever left pending
};

// The cycle for a plane of MAXSIZE bytes (MAPPED when its memory is there)
// of which the graph asks REQUESTED frames (0: no request): the requested
// frames, at most what the plane holds; the whole plane when nothing is
// requested; 0 when the plane is not mapped or holds less than one frame.
// The target is three quanta, at least 15 ms and at most 200 ms; the limit
// one quantum and one client packet (20 ms) above the larger of a quantum
// and the target.
MicCycle mic_cycle(std::uint32_t channels, bool mapped, std::uint32_t maxsize,
                   std::uint64_t requested);

class JitterBuffer {
  public:
    // A buffer whose ring holds CAPACITY samples.
    explicit JitterBuffer(std::size_t capacity) : ring_(capacity) {}

    // The ring size that holds the limit of any cycle on a plane of MAXSIZE
    // bytes (and of the largest target when the plane is small).
    static std::size_t capacity_for(std::uint32_t channels, std::uint32_t maxsize);

    // Queues newly received samples behind those pending (the oldest go
    // when the ring is full).
    void append(std::span<const float> samples) { ring_.push(samples); }

    // Runs one cycle: cuts the pending samples to the limit, starts playing
    // once the target is pending, writes the cycle's samples to OUT (when
    // OUT is given and the cycle plays any), silence while refilling and
    // after the pending samples run out, and goes back to refilling once
    // nothing is pending.
    void play(const MicCycle& cycle, float* out);

    bool playing() const { return playing_; }
    std::size_t pending() const { return ring_.size(); }
    std::size_t capacity() const { return ring_.capacity(); }

    // Moves the pending samples into FRESH's storage, which becomes this
    // buffer's ring; FRESH receives the old storage. Allocates nothing.
    void adopt(SampleRing& fresh) { ring_.move_into(fresh); }

  private:
    SampleRing ring_;
    bool playing_ = false;
};

}  // namespace strevalix_host::audio
