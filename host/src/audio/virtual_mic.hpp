// A sink for the client's decoded microphone audio.
#pragma once

#include "audio/audio_capturer.hpp"

namespace strevalix_host::audio {

class VirtualMic {
  public:
    virtual ~VirtualMic() = default;

    // Hands over one chunk of interleaved samples (whole frames, 48 kHz)
    // without waiting; a chunk that finds no room is dropped silently. One
    // thread pushes at a time.
    virtual void push_chunk(Chunk chunk) = 0;
};

}  // namespace strevalix_host::audio
