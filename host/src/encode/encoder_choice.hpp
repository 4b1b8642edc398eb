// Which encoder a stream gets: the encoder word ("STREVALIX_ENCODER") and
// the NVIDIA device nodes decide between NVENC and VAAPI.
#pragma once

#include <string_view>

#include "error.hpp"

namespace strevalix_host {

enum class EncoderBackend { Nvenc, Vaapi };

// True when "/dev/nvidiactl" or "/dev/nvidia0" exists.
bool nvidia_present();

// Whether this host's zero-copy path feeds VAAPI (true) or NVENC (false),
// by the process-wide encoder word.
bool linux_zero_copy_is_vaapi();
// The same for a given encoder word and NVIDIA presence.
bool zero_copy_is_vaapi_for(std::string_view word, bool nvidia);

// The encoder for a given (lower-cased, untrimmed) encoder word; an unknown
// word is an error.
Result<EncoderBackend> choose_encoder(std::string_view word, bool cuda_input, bool nvidia);

}  // namespace strevalix_host
