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
#include "gamestream/audio/audio_stream.hpp"
#include "gamestream/control/control.hpp"
#include "gamestream/http_front/nvhttp.hpp"
#include "gamestream/rtsp/methods.hpp"
#include "gamestream/state/app_state.hpp"
#include "gamestream/video_stream/video_stream.hpp"
#include "inject/service.hpp"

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

// Where the control channel's keyboard and mouse input goes: each video
// stream has a route of its own, which its source points at its output's
// relay file once that output is up. Until then, and once the stream has
// ended, gamescope input of the GameStream client is dropped rather than
// played into a gamescope of another session. The newest stream's route is
// the current one.
class StreamRoutes {
  public:
    // A fresh route for a starting stream, from now on the current one. The
    // stream holds it; once the stream lets go, the current route leads
    // nowhere.
    std::shared_ptr<inject::InputRoute> begin();
    std::shared_ptr<const inject::InputRoute> current() const;

  private:
    mutable std::mutex mu_;
    std::weak_ptr<const inject::InputRoute> current_;
    // A route never pointed anywhere.
    const std::shared_ptr<const inject::InputRoute> nowhere_ =
        std::make_shared<const inject::InputRoute>();
};

// The stream threads PLAY starts, remembered until the host stops. Once
// stopping, PLAY starts nothing more.
class StreamThreads {
  public:
    explicit StreamThreads(GameStreamHooks hooks);

    // What RTSP PLAY calls; they keep this object alive.
    static rtsp::Starters starters(std::shared_ptr<StreamThreads> self);

    // The input routes of the streams started here.
    const std::shared_ptr<StreamRoutes>& routes() const { return routes_; }

    // Clears both running flags, asks CONTROL to stop (when given) and waits
    // until `deadline` for every stream thread and the control thread to end.
    // False when one still runs at the deadline.
    bool stop(AppState& app, control::ControlThread* control,
              std::chrono::steady_clock::time_point deadline);

  private:
    void start_video(rtsp::VideoStart start);
    void start_audio(rtsp::AudioStart start);

    const GameStreamHooks hooks_;
    const std::shared_ptr<StreamRoutes> routes_ = std::make_shared<StreamRoutes>();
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

// OPTIONS with the keyboard and mouse input sent through the route of the
// stream that STREAMS play (unless OPTIONS name a route already).
control::ControlOptions routed_through(control::ControlOptions options,
                                       const StreamThreads& streams);

// Announces `_nvstream._tcp` (context "mDNS advertise"), starts the RTSP
// server (context "start RTSP server") and the control channel (context
// "start ENet control server"), in this order. On a failure the
// announcement is withdrawn again.
Result<GameStreamPlanes> start_gamestream(const std::shared_ptr<AppState>& app,
                                          const GameStreamHooks& hooks);

// What a video stream needs of a catalogue entry.
StreamApp stream_app(const AppEntry& entry);

}  // namespace strevalix_host::gamestream
