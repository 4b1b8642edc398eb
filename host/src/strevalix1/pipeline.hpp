// A session's video pipeline: a virtual output of the client's mode, its
// PipeWire capture and an HEVC encoder for the captured frames; built in one
// attempt, or with retries and backoff unless the failure is one another
// attempt cannot cure.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "capture/capturer.hpp"
#include "capture/frame.hpp"
#include "encode/encoder.hpp"
#include "encode/video_request.hpp"
#include "error.hpp"
#include "strevalix/config.hpp"
#include "strevalix1/session_plan.hpp"
#include "vdisplay/vdisplay.hpp"

namespace strevalix_host::strevalix1 {

// A built pipeline. The capturer holds the virtual output's keep-alive, so
// releasing it tears the output down. The first frame is declared last: it
// goes before the encoder and the capturer whose buffers it may use.
struct Pipeline {
    std::unique_ptr<capture::Capturer> capturer;
    std::unique_ptr<Encoder> encoder;
    std::chrono::nanoseconds frame_interval{0};
    // The output's EIS relay file (empty for a shared desktop): where the
    // session's input goes while this pipeline is the one streamed.
    std::filesystem::path eis_relay;
    capture::CapturedFrame first_frame;
};

// What a build calls besides the display back-end. The platform's are the
// PipeWire capture of a virtual output, the platform encoder, the zero-copy
// path's encoder family and a sleep that resumes after a signal; tests
// replace the ones they cannot make happen.
struct PipelineOps {
    std::function<Result<std::unique_ptr<capture::Capturer>>(vdisplay::VirtualOutput, bool)>
        capture;
    std::function<Result<std::unique_ptr<Encoder>>(const VideoRequest&)> open_encoder;
    std::function<bool()> zero_copy_is_vaapi;
    std::function<void(std::chrono::milliseconds)> sleep;

    static PipelineOps platform();
};

inline constexpr unsigned kBuildAttempts = 8;

// One attempt. Errors carry the failed step's context: "create virtual
// output", "capture virtual output", "first frame", "open video encoder".
Result<Pipeline> build_pipeline(vdisplay::VirtualDisplay& display, const strevalix::Mode& mode,
                                std::uint32_t bitrate_kbps, std::uint8_t bit_depth,
                                const SessionPlan& plan, const PipelineOps& ops);

// Up to eight attempts, waiting 0.5, 1, 2, 2, ... s between them; stops at
// once on a permanent error. The last error comes back under "pipeline build
// failed (permanent|out of retries) after N attempt(s)".
Result<Pipeline> build_pipeline_with_retry(vdisplay::VirtualDisplay& display,
                                           const strevalix::Mode& mode, std::uint32_t bitrate_kbps,
                                           std::uint8_t bit_depth, const SessionPlan& plan,
                                           const PipelineOps& ops);

// True when the error text names a failure no retry can cure (matched
// without regard to ASCII case).
bool is_permanent_build_error(std::string_view text);

}  // namespace strevalix_host::strevalix1
