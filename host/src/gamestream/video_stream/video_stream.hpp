// The GameStream video stream thread ("strevalix-video"), one per PLAY:
// learns the client's endpoint from its first ping on the video port that
// carries the launch's payload, opens the source and runs the video loop
// until the stream's running flag is cleared or a newer stream starts.
//
//   // RTSP PLAY, after raise_video gave it a generation and leased the port:
//   stream::start_with({app, config, client_ip, entry, generation, ping_payload, lease}, seams);
//   // at shutdown, after clearing the flag:
//   stream::wait_idle(std::chrono::seconds(3));
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "capture/capturer.hpp"
#include "error.hpp"
#include "gamestream/state/app_state.hpp"
#include "gamestream/state/media_ports.hpp"
#include "gamestream/state/stream_config.hpp"
#include "gamestream/state/stream_ping.hpp"
#include "gamestream/video_stream/video_loop.hpp"
#include "gamestream/video_stream/video_source.hpp"
#include "util/guarded.hpp"

namespace strevalix_host::gamestream::stream {

inline constexpr std::uint16_t kVideoPort = kVideoMediaPort;
inline constexpr std::chrono::seconds kPingWait{10};
// How long a new stream waits for the one it replaces to let go of its
// source (hand the capturer back, or take its virtual output down) before
// it opens its own beside it.
inline constexpr std::chrono::seconds kSourceHandOver{5};

// What a stream thread is given.
struct StreamArgs {
    std::shared_ptr<AppState> app;
    StreamConfig config;
    // The launching client's address; only its datagrams are taken as the ping.
    boost::asio::ip::address client;
    std::optional<StreamApp> entry;
    // From raise_video; 0: start_with draws one.
    std::uint64_t generation = 0;
    PingPayload ping_payload{};
    // The video port as PLAY leased it; none: start_with (or else the
    // thread) leases the port of the app's launch ports.
    MediaLease media{};
};

// What the thread opens and launches; tests replace what needs a desktop.
struct StreamSeams {
    LoopSeams loop = LoopSeams::platform();
    std::function<Result<void>(std::string_view id)> launch_library;
    std::function<Result<void>(std::string_view command)> launch_command;

    static StreamSeams platform();
};

// Creates the detached thread running `run`; returns at once. When no thread
// can be created it logs ERROR and lowers `video_running` (unless a newer
// stream owns it).
void start_with(StreamArgs args, StreamSeams seams);

// The thread body. Clears `video_running` at its end when the stream ended
// by itself (an error, a lost client) and no newer stream started meanwhile;
// a stream that was stopped leaves the flag alone.
void run(StreamArgs args, const StreamSeams& seams);

// Waits up to `limit` until no stream thread and no sender runs (none holds
// a video port any more); true when none does.
bool wait_idle(std::chrono::milliseconds limit);

// The capturer kept from the last stream that did not use a virtual display.
Guarded<std::unique_ptr<capture::Capturer>>& kept_video_capturer();

// --- steps of the thread, for its tests ---

// Starts the app's title on a virtual display (not under Gamescope, which got
// the command as its launch command): a library id beats a command; launch
// failures only warn.
void launch_title(const StreamApp& app, vdisplay::Compositor compositor, const StreamSeams& seams);

}  // namespace strevalix_host::gamestream::stream
