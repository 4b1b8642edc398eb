// The session's audio as the senders see it: chunks of interleaved 32-bit
// float samples at 48 kHz, one sample per channel per frame in the stream's
// channel-position order.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "error.hpp"

namespace strevalix_host::audio {

// Interleaved samples (all channels together). Any length; an empty chunk
// means that nothing arrived for 5 s.
using Chunk = std::vector<float>;

class AudioCapturer {
  public:
    virtual ~AudioCapturer() = default;

    // Waits up to 5 s for the next chunk; an empty chunk when none came, an
    // error once the capture is lost (and on every later call).
    virtual Result<Chunk> next_chunk() = 0;
    virtual std::uint32_t channels() const = 0;
    // Discards every chunk already queued, without waiting.
    virtual void drain() = 0;
};

// Records the monitor of the session's default sink in 1, 2, 6 or 8
// channels. Returns at once; whether PipeWire took the stream shows through
// next_chunk.
Result<std::unique_ptr<AudioCapturer>> open_audio_capture(std::uint32_t channels);

}  // namespace strevalix_host::audio
