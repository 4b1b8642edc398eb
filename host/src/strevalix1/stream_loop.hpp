// The stream loop of a virtual-source session: builds the pipeline (a
// virtual output of the client's size, its capture, an HEVC encoder),
// starts the send thread and, when asked for, the session watcher, then
// captures, encodes and hands over one picture per frame slot. It rebuilds
// the pipeline in place on mode switches, session switches and capture
// loss, forces keyframes on request and sends the HDR metadata datagram.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "error.hpp"
#include "stats_recorder/stats_recorder.hpp"
#include "strevalix/config.hpp"
#include "strevalix/session.hpp"
#include "strevalix1/audio_thread.hpp"
#include "strevalix1/channels.hpp"
#include "strevalix1/control_loop.hpp"
#include "strevalix1/pipeline.hpp"
#include "strevalix1/send_thread.hpp"
#include "strevalix1/session_watch.hpp"
#include "util/channel.hpp"
#include "vdisplay/compositor.hpp"
#include "vdisplay/vdisplay.hpp"

namespace strevalix::quic {
class Connection;
}

namespace strevalix_host::strevalix1 {

// What the data-plane job moves into the loop.
struct VirtualStreamStart {
    std::unique_ptr<strevalix::Session> session;  // moved on to the send thread
    chan::Receiver<strevalix::Mode> modes;
    chan::Receiver<KeyframeRequest> keyframes;
    ProbeRequests probe_requests;
    ProbeResults probe_results;
    bool probe_bursts = true;  // false: the peer never punched (see service_probes)
    std::string client_label;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<std::uint8_t>> fec;
    std::shared_ptr<stats_recorder::StatsRecorder> recorder;
    // The HDR metadata datagrams (on the QUIC connection).
    DatagramSend datagrams;
    // SHA-256 of the client's certificate, when it presented one.
    std::optional<vdisplay::ClientFingerprint> client_identity;
    strevalix::Mode mode;
    std::uint32_t seconds = 30;
    std::uint32_t bitrate_kbps = 0;
    bool yuv444 = false;
    vdisplay::Compositor compositor = vdisplay::Compositor::Wlroots;
    std::uint8_t bit_depth = 8;
};

// Fills the datagram sender and the client identity from the connection.
void use_connection(VirtualStreamStart& start,
                    const std::shared_ptr<strevalix::quic::Connection>& conn);

// What the loop calls besides the pipeline's parts; the platform's are the
// real ones, tests replace what they cannot make happen.
struct StreamHooks {
    PipelineOps pipeline = PipelineOps::platform();
    // The display back-end of a compositor (gamescope without a launch
    // command).
    std::function<std::unique_ptr<vdisplay::VirtualDisplay>(vdisplay::Compositor)> make_display;
    // The live-session scan and the session environment.
    std::function<vdisplay::ActiveSession()> detect_session;
    std::function<void(const vdisplay::ActiveSession&)> apply_session_env;
    std::function<void(vdisplay::Compositor)> apply_input_env;
    std::function<void(vdisplay::Compositor)> settle_desktop_portal;
    // Whether to start the watcher, and its operations.
    std::function<bool()> watch_session;
    WatcherOps watcher = WatcherOps::platform();
    // Whether STREVALIX_COMPOSITOR is set; whether STREVALIX_PERF is.
    bool compositor_forced = false;
    bool perf = false;
    std::uint64_t burst_budget = kDefaultBurstBytes;
    std::function<Result<NamedThread>(SendStart)> start_sender;
    // Told the EIS relay file of each output the session streams (empty for
    // a shared desktop) once its pipeline is the one in use: at start and
    // after every rebuild that took over. A rebuild that fails tells
    // nothing, so the input stays with the output still streamed. Unset:
    // nobody is told.
    std::function<void(const std::filesystem::path&)> on_eis_relay;
    // The monotonic clock of the frame slots and the session deadline.
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::steady_clock::time_point)> sleep_until;

    static StreamHooks platform();
};

inline constexpr unsigned kCaptureLossLimit = 6;
inline constexpr std::chrono::seconds kCaptureLossBudget{40};

// Runs the whole stream on the calling thread: Ok after an orderly end
// (deadline, session stop, send thread gone), else the error that ends the
// session.
Result<void> virtual_stream(VirtualStreamStart start, StreamHooks hooks = StreamHooks::platform());

}  // namespace strevalix_host::strevalix1
