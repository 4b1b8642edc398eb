// The GameStream video stream thread ("strevalix-video"), one per PLAY:
// binds UDP 47998, learns the client's endpoint from its first datagram,
// opens the source and runs the video loop until the stream's running flag
// is cleared or a newer stream starts.
//
//   // RTSP PLAY, after it turned `video_running` from false to true:
//   stream::start(app_state, negotiated_config, launch_client_ip, app_for_launch_session);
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
#include "gamestream/app_state.hpp"
#include "gamestream/stream_config.hpp"
#include "gamestream/video_loop.hpp"
#include "gamestream/video_source.hpp"
#include "util/guarded.hpp"

namespace strevalix_host::gamestream::stream {

inline constexpr std::uint16_t kVideoPort = 47998;
inline constexpr std::chrono::seconds kPingWait{10};
// How long a new stream waits for the previous one to let go of the port.
inline constexpr std::chrono::seconds kPortHandOver{2};

// What a stream thread is given.
struct StreamArgs {
    std::shared_ptr<AppState> app;
    StreamConfig config;
    // The launching client's address; only its datagrams are taken as the ping.
    boost::asio::ip::address client;
    std::optional<StreamApp> entry;
    std::uint64_t generation = 0;
};

// What the thread opens and launches; tests replace what needs a desktop.
struct StreamSeams {
    LoopSeams loop = LoopSeams::platform();
    std::function<Result<void>(std::string_view id)> launch_library;
    std::function<Result<void>(std::string_view command)> launch_command;
    std::uint16_t port = kVideoPort;

    static StreamSeams platform();
};

// Creates the detached thread running `run`; returns at once. When no thread
// can be created it logs ERROR and clears `video_running`.
void start(std::shared_ptr<AppState> app, StreamConfig config, boost::asio::ip::address client,
           std::optional<StreamApp> entry = std::nullopt);
void start_with(StreamArgs args, StreamSeams seams);

// The thread body. Clears `video_running` at its end when the stream ended
// by itself (an error, a lost client) and no newer stream started meanwhile;
// a stream that was stopped leaves the flag alone.
void run(StreamArgs args, const StreamSeams& seams);

// Waits up to `limit` until no stream thread runs; true when none does.
bool wait_idle(std::chrono::milliseconds limit);

// The capturer kept from the last stream that did not use a virtual display.
Guarded<std::unique_ptr<capture::Capturer>>& kept_video_capturer();

// --- steps of the thread, for its tests ---

// Waits for the first datagram from `client` on `fd`, discarding others, for
// at most `limit` in all; then connects `fd` to its source. Returns the
// source as "address:port".
Result<std::string> await_client(int fd, const boost::asio::ip::address& client,
                                 std::chrono::milliseconds limit);

// Starts the app's title on a virtual display (not under Gamescope, which got
// the command as its launch command): a library id beats a command; launch
// failures only warn.
void launch_title(const StreamApp& app, vdisplay::Compositor compositor, const StreamSeams& seams);

}  // namespace strevalix_host::gamestream::stream
