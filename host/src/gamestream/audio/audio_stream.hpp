// The GameStream audio stream: one thread per PLAY, "strevalix-audio", that
// learns the client's endpoint from its first ping on UDP 48000 that carries
// the launch's payload (the port is bound from the audio SETUP, so the ping
// the client sends before PLAY counts; a later one from another port moves
// the stream, and the stream ends once they stop for their deadline),
// captures the desktop's sound, encodes it with Opus and sends it as RTP
// (sealed with AES-128-CBC when the client asked for it), with Reed-Solomon
// parity for surround layouts. A newer stream ends the older one; the
// capturer is kept in AppState for the next stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>

#include "audio/audio_capturer.hpp"
#include "error.hpp"
#include "gamestream/rtsp/methods.hpp"
#include "gamestream/state/app_state.hpp"
#include "gamestream/state/audio_params.hpp"

namespace strevalix_host::gsaudio {

inline constexpr std::uint16_t kAudioPort = gamestream::kAudioMediaPort;

// What a stream uses of the outside world; tests replace the capture.
struct AudioHooks {
    std::function<Result<std::unique_ptr<audio::AudioCapturer>>(std::uint32_t channels)>
        open_capture;  // audio::open_audio_capture
};

// Starts the stream PLAY asked for (its `audio_running` already set) and
// returns at once. The future is ready once the thread has ended.
std::shared_future<void> start(rtsp::AudioStart stream, AudioHooks hooks = {});

// "AudioParams { channels: 2, high_quality: false, packet_duration_ms: 5, encrypt: false }"
std::string debug_form(const AudioParams& params);

}  // namespace strevalix_host::gsaudio
