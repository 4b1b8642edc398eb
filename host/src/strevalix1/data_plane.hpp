// The media side of a session: the UDP data plane opened by the client's
// hole punch, the media session, and the synthetic test stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "inject/service.hpp"
#include "stats_recorder/stats_recorder.hpp"
#include "strevalix/config.hpp"
#include "strevalix/quic.hpp"
#include "strevalix/transport.hpp"
#include "strevalix1/channels.hpp"
#include "strevalix1/control_loop.hpp"
#include "strevalix1/options.hpp"
#include "strevalix1/stream_loop.hpp"
#include "util/channel.hpp"
#include "util/unique_fd.hpp"
#include "vdisplay/compositor.hpp"

namespace strevalix_host::strevalix1 {

struct DataPlaneJob {
    UniqueFd socket;  // bound to the port the Welcome announced
    std::uint16_t host_port = 0;
    std::string client_addr;  // "ip:port" from the control peer and the Start
    // The session's media key and port: what a client's punch proves.
    strevalix::PunchCheck punch_check;
    strevalix::Config config;
    Strevalix1Source source = Strevalix1Source::Synthetic;
    std::uint32_t frames = 0;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<std::uint8_t>> fec;
    // From the control loop: mode switches, keyframe requests and link
    // probes; probe results go back to it.
    chan::Receiver<strevalix::Mode> modes;
    chan::Receiver<KeyframeRequest> keyframes;
    ProbeRequests probe_requests;
    ProbeResults probe_results;
    // The stream's identity in statistics.
    std::string client_label;
    std::shared_ptr<stats_recorder::StatsRecorder> recorder;
    strevalix::Mode mode;
    std::uint32_t bitrate_kbps = 0;
    // The virtual source: the session's connection (HDR metadata
    // datagrams, the client's certificate), its duration and the negotiated
    // chroma, compositor and bit depth.
    std::shared_ptr<strevalix::quic::Connection> conn;
    std::uint32_t seconds = 30;
    bool yuv444 = false;
    std::optional<vdisplay::Compositor> compositor;
    std::uint8_t bit_depth = 8;
    std::chrono::milliseconds punch_wait{2'500};
    std::chrono::milliseconds frame_interval{16};
    // The virtual stream's operations; the platform's when empty.
    std::optional<StreamHooks> stream_hooks;
    // Where the session's input goes, set once the stream's output exists.
    std::shared_ptr<inject::InputRoute> input_route;
};

// Synthetic frame i: i as u32 little-endian, then byte k holds (i + k) mod 256.
std::vector<std::uint8_t> synthetic_frame(std::uint32_t index);
inline constexpr std::size_t kSyntheticFrameBytes = 65536;
// Always-set bit 0 and the keyframe bit 2.
inline constexpr std::uint32_t kSyntheticFrameFlags = 5;

// Blocking: runs on the blocking pool for the whole stream.
Result<void> data_plane_task(DataPlaneJob job);

}  // namespace strevalix_host::strevalix1
