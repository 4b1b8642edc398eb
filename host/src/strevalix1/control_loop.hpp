// The session's control loop: the one reader and writer of the control
// stream after the negotiation. It answers mode switches, forwards keyframe
// requests, adapts the FEC percentage to the client's measured loss, starts
// link probes and writes their results, and answers clock probes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "strevalix/config.hpp"
#include "strevalix/messages.hpp"
#include "strevalix/quic.hpp"
#include "strevalix1/channels.hpp"
#include "util/channel.hpp"

namespace strevalix_host::strevalix1 {

// A keyframe request to the stream loop.
struct KeyframeRequest {};

// The recovery percentage for a measured loss: min(1 + ⌈ppm / 10000 × 1.4⌉, 50).
std::uint8_t adaptive_fec_pct(std::uint32_t loss_ppm);

// Whether a requested mode can be streamed.
bool mode_acceptable(const strevalix::Mode& mode);

// What the loop does with one message from the client.
struct ControlStep {
    std::optional<std::vector<std::uint8_t>> reply;  // written first
    // Then handed on: a mode (only after the reply was written), a keyframe
    // request or a probe request.
    std::variant<std::monostate, strevalix::Mode, KeyframeRequest, strevalix::ProbeRequest> forward;
};

// The message handling without the stream: table-driven tests use it
// directly.
class ControlHandler {
  public:
    using WallClock = std::function<std::uint64_t()>;
    ControlHandler(strevalix::Mode mode, std::shared_ptr<std::atomic<std::uint8_t>> fec,
                   bool adaptive, WallClock clock = {});

    ControlStep handle(std::span<const std::uint8_t> body);
    const strevalix::Mode& mode() const { return mode_; }

  private:
    strevalix::Mode mode_;
    std::shared_ptr<std::atomic<std::uint8_t>> fec_;
    bool adaptive_;
    WallClock clock_;
    // How often each line a client can repeat at will came up; a line is
    // logged the first time and then at every doubling of its count.
    std::uint64_t unknown_ = 0, mode_switches_ = 0, probes_ = 0;
};

struct ControlStart {
    std::shared_ptr<strevalix::quic::Stream> stream;
    chan::Sender<strevalix::Mode> modes;
    chan::Sender<KeyframeRequest> keyframes;
    ProbeRequestSender probe_requests;  // bounded: a full queue drops the request
    ProbeResultReceiver probe_results;
    std::shared_ptr<std::atomic<std::uint8_t>> fec;
    bool adaptive = true;  // false when the percentage is fixed
    strevalix::Mode mode;  // the negotiated mode
};

// Runs until the stream ends or fails, a reply cannot be written, the probe
// results close or a consumer has gone; returns without an error.
boost::asio::awaitable<void> control_loop(ControlStart start);

}  // namespace strevalix_host::strevalix1
