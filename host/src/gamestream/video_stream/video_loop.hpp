// The GameStream video loop: waits for the first frame, opens the encoder,
// starts the sender and then, once per cycle of the negotiated rate, takes
// the newest frame (or the last one again), honours keyframe and
// reference-frame-invalidation requests, encodes, packetizes every access
// unit into one batch and queues it. A lost virtual-display source is
// rebuilt in place. Runs while the stream's running flag is set.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/capturer.hpp"
#include "encode/encoder.hpp"
#include "encode/video_request.hpp"
#include "error.hpp"
#include "gamestream/state/app_state.hpp"
#include "gamestream/state/ping_watch.hpp"
#include "gamestream/state/stream_config.hpp"
#include "gamestream/video_stream/video_source.hpp"

namespace strevalix_host::gamestream {

inline constexpr std::uint32_t kMaxRebuilds = 5;
inline constexpr std::chrono::seconds kRebuildBudget{40};
inline constexpr std::chrono::milliseconds kRebuildPause{500};

// What the loop opens; tests replace the clock origin of the RTP
// timestamps to reach hours into a stream.
struct LoopSeams {
    std::function<Result<std::unique_ptr<Encoder>>(const VideoRequest&)> open_encoder;
    std::function<Result<VirtualSource>(const SourceRecipe&)> rebuild_source;
    std::chrono::nanoseconds clock_offset{0};
    // The sender's fault seam (SenderStart::send_fault); none in service.
    std::function<std::optional<int>()> send_fault;

    static LoopSeams platform();
};

// The 90 kHz RTP timestamp of a moment `elapsed` after the stream started,
// wrapping at 2^32.
std::uint32_t rtp_timestamp(std::chrono::nanoseconds elapsed);

// Loop rate: fps within 1..240.
std::chrono::nanoseconds cycle_interval(std::uint32_t fps);

// The encoder request for a stream of `cfg` whose frames look like `frame`.
VideoRequest encoder_request(const StreamConfig& cfg, const capture::CapturedFrame& frame);

// Takes a pending invalidation range and the keyframe flag: without the
// encoder's invalidation bit, or when it refuses, a range becomes a keyframe
// request; a set flag is one more.
void apply_frame_requests(Encoder& encoder, std::uint32_t caps, AppState& app);

// Runs the stream towards `peer` while the running flag is set
// and no newer stream started (see stream_flags.hpp; generation 0 is never
// superseded). The capturer stays in `holder`; a rebuild (only with
// `recipe`) replaces it. `*stopped` (when given) is set when the stream
// ended because it was stopped: its flag cleared or a newer stream started.
// Frames are numbered from 1, the first one a keyframe.
Result<void> stream_body(std::unique_ptr<capture::Capturer>& holder,
                         const std::optional<SourceRecipe>& recipe, const StreamPeer& peer,
                         const StreamConfig& cfg, const std::shared_ptr<AppState>& app,
                         const std::string& client_ip,
                         const LoopSeams& seams = LoopSeams::platform(),
                         std::uint64_t generation = 0, bool* stopped = nullptr);

}  // namespace strevalix_host::gamestream
