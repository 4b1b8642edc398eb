// What `serve --gamestream` starts before it joins its listeners: the
// `_nvstream._tcp` announcement, the RTSP server (whose PLAY starts the video
// and audio stream threads) and the ENet control channel; and how a stopping
// host ends those threads, so that a stream's virtual output is gone and the
// pads are unplugged before the process exits.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "discovery/mdns.hpp"
#include "error.hpp"
#include "gamestream/app_state.hpp"
#include "gamestream/audio_stream.hpp"
#include "gamestream/control.hpp"
#include "gamestream/nvhttp.hpp"
#include "gamestream/rtsp/methods.hpp"
#include "gamestream/video_stream.hpp"

namespace strevalix_host::gamestream {

// The outside world of the GameStream planes; tests replace what needs a
// GPU, a desktop or a kernel device.
struct GameStreamHooks {
    // The video streams' seams; none: the platform's.
    std::optional<stream::StreamSeams> video;
    gsaudio::AudioHooks audio;
    control::ControlOptions control;
    nvhttp::FrontOptions front;
};

// The stream threads PLAY starts, remembered until the host stops. Once
// stopping, PLAY starts nothing more.
class StreamThreads {
  public:
    explicit StreamThreads(GameStreamHooks hooks);

    // What RTSP PLAY calls; they keep this object alive.
    static rtsp::Starters starters(std::shared_ptr<StreamThreads> self);

    // Clears both running flags, asks CONTROL to stop (when given) and waits
    // until `deadline` for every stream thread and the control thread to end.
    // False when one still runs at the deadline.
    bool stop(AppState& app, control::ControlThread* control,
              std::chrono::steady_clock::time_point deadline);

  private:
    void start_video(rtsp::VideoStart start);
    void start_audio(rtsp::AudioStart start);

    const GameStreamHooks hooks_;
    std::mutex mu_;
    bool stopping_ = false;
    std::vector<std::shared_future<void>> audio_ends_;
};

// The GameStream pieces that run beside the joined listeners.
struct GameStreamPlanes {
    std::unique_ptr<mdns::Responder> announcement;
    control::ControlThread control;
    std::shared_ptr<StreamThreads> streams;

    // The stop of a leaving host: see StreamThreads::stop. Logs a WARN when
    // a thread outlives `limit`.
    void stop(AppState& app, std::chrono::milliseconds limit);
};

// Announces `_nvstream._tcp` (context "mDNS advertise"), starts the RTSP
// server (context "start RTSP server") and the control channel (context
// "start ENet control server"), in this order. On a failure the
// announcement is withdrawn again.
Result<GameStreamPlanes> start_gamestream(const std::shared_ptr<AppState>& app,
                                          const GameStreamHooks& hooks);

// What a video stream needs of a catalogue entry.
StreamApp stream_app(const AppEntry& entry);

}  // namespace strevalix_host::gamestream
