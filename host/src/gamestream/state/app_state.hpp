// The host state shared by the GameStream planes and the management API.
// Every member has its own lock or is atomic; nothing locks the whole
// record. Built once at start-up with the starting values below.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "gamestream/identity/cert.hpp"
#include "gamestream/identity/host.hpp"
#include "gamestream/state/audio_params.hpp"
#include "gamestream/state/launch_session.hpp"
#include "gamestream/state/media_ports.hpp"
#include "gamestream/state/paired.hpp"
#include "gamestream/state/pairing_sessions.hpp"
#include "gamestream/state/pin_gate.hpp"
#include "gamestream/state/stream_config.hpp"
#include "stats_recorder/stats_recorder.hpp"
#include "util/guarded.hpp"
#include "util/peer_log.hpp"

namespace strevalix_host {

namespace audio {
class AudioCapturer;
}

struct AppState {
    Host host;                // read-only
    ServerIdentity identity;  // read-only
    std::shared_ptr<stats_recorder::StatsRecorder> stats;
    PinGate pin_gate;
    // The PIN pairing handshakes in progress.
    PairingSessions pairing_sessions;
    // Paired GameStream client certificates, in pairing order (a
    // certificate paired twice is listed twice).
    PairedStore paired_certs;
    // The current launch session; empty until a client launches.
    Guarded<std::optional<LaunchSession>> launch_session;
    // The video and audio ports of the launch, bound from its SETUP.
    gamestream::MediaPorts media_ports;
    // The last stream negotiated over RTSP; empty until the first one.
    Guarded<std::optional<StreamConfig>> negotiated_stream;
    // The audio of the last RTSP announcement; stereo at 5 ms until then.
    Guarded<AudioParams> negotiated_audio;
    std::atomic<bool> video_running{false};
    // Counts video stream starts. Raising `video_running` for a new stream
    // and drawing its generation, and lowering the flag for a stream that
    // ended by itself, happen under `video_start_mutex` (see stream_flags.hpp).
    std::mutex video_start_mutex;
    std::atomic<std::uint64_t> video_generation{0};
    std::atomic<bool> audio_running{false};
    // Counts audio stream starts; a stream runs while it is the newest.
    // Guarded for raising and lowering as the video's are.
    std::mutex audio_start_mutex;
    std::atomic<std::uint64_t> audio_generation{0};
    // The capturer of the last audio stream, kept for the next one.
    Guarded<std::shared_ptr<audio::AudioCapturer>> kept_audio_capturer;
    std::atomic<bool> idr_requested{false};
    // The frame range a client asked to invalidate, until the video thread
    // takes it.
    Guarded<std::optional<std::pair<std::int64_t, std::int64_t>>> rfi_range;
    // The lines peers cause, within the log's budget (see peer_lines.hpp);
    // the native host shares it.
    std::shared_ptr<PeerLog> peer_log = std::make_shared<PeerLog>();
};

}  // namespace strevalix_host
