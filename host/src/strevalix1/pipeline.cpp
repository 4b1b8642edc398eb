/*
 * Building runs as a chain in which each step feeds the next: the display makes an output, the
 * capturer takes it over, and the first captured frame settles the format and size the encoder is
 * opened with. A failed step returns at once and its locals release what was already made, so the
 * next attempt starts afresh. The retry loop around it decides from the error text alone whether
 * another attempt is worthwhile.
 */
#include "strevalix1/pipeline.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <thread>

#include "capture/linux/portal_setup.hpp"
#include "encode/encoder_choice.hpp"
#include "encode/open_video.hpp"
#include "strevalix/log.hpp"
#include "strevalix1/log_target.hpp"
#include "util/text.hpp"

namespace strevalix_host::strevalix1 {

namespace {

using strevalix::log::kv;
using namespace std::chrono_literals;

// These are matched as substrings of a lower-cased message, so each entry must itself be lower
// case. Rewording an error elsewhere can turn a permanent failure into one that is retried.
constexpr std::array<std::string_view, 7> kPermanentPhrases{
    "virtual displays require linux",
    "unknown strevalix_compositor",
    "could not detect compositor",
    "could not find output",
    "must be a node id",
    "is it installed",
    "capture/encoder negotiation mismatch",
};

// Decides whether the capturer may deliver frames that stay on the GPU. Software encoding refuses
// them outright, and 4:4:4 accepts them only when the zero-copy path is VAAPI.
bool zero_copy_allowed(const SessionPlan& plan, const PipelineOps& ops) {
    if (plan.encoder == EncoderBackend::Software) return false;
    if (plan.chroma == ChromaFormat::Yuv444) return ops.zero_copy_is_vaapi();
    return true;
}

}  // namespace

PipelineOps PipelineOps::platform() {
    PipelineOps ops;
    ops.capture = [](vdisplay::VirtualOutput output, bool allow_zerocopy) {
        return capture::capture_virtual_output(std::move(output), allow_zerocopy);
    };
    ops.open_encoder = [](const VideoRequest& r) {
        return open_video(r.codec, r.source, r.width, r.height, r.fps, r.bitrate, r.cuda_input,
                          r.bit_depth, r.yuv444);
    };
    ops.zero_copy_is_vaapi = [] { return linux_zero_copy_is_vaapi(); };
    // sleep_for goes on after a signal until the whole time has passed.
    ops.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return ops;
}

Result<Pipeline> build_pipeline(vdisplay::VirtualDisplay& display, const strevalix::Mode& mode,
                                std::uint32_t bitrate_kbps, std::uint8_t bit_depth,
                                const SessionPlan& plan, const PipelineOps& ops) {
    auto output = display.create(mode);
    if (!output) return err(std::move(output.error()).context("create virtual output"));
    // Copied out now because the output is moved into the capturer below.
    std::filesystem::path eis_relay = output->eis_relay;

    std::uint32_t effective = mode.refresh_hz;
    // A missing mode or a refresh of 0 means the output reported no rate, so the requested one
    // stands. With 120 requested and 60 achieved, both the encoder and the frame interval use 60.
    if (output->mode && output->mode->refresh_hz != 0) effective = output->mode->refresh_hz;
    if (effective != mode.refresh_hz) {
        SX_WARN(kTarget,
                "compositor did not honor the requested refresh — encoding at the achieved rate",
                kv("requested", mode.refresh_hz), kv("effective", effective));
    }

    auto capturer = ops.capture(std::move(*output), zero_copy_allowed(plan, ops));
    if (!capturer) return err(std::move(capturer.error()).context("capture virtual output"));

    (*capturer)->set_active(true);
    // Capture must be active before this, as the encoder cannot be described until a real frame
    // has arrived.
    auto first = (*capturer)->next_frame();
    if (!first) return err(std::move(first.error()).context("first frame"));

    const bool want_444 = plan.chroma == ChromaFormat::Yuv444;
    VideoRequest request;
    request.codec = Codec::H265;
    request.source = first->format;
    // The size comes from the frame rather than from the requested mode, so the encoder matches
    // the pictures it will really receive.
    request.width = first->width;
    request.height = first->height;
    request.fps = effective;
    // Widened before multiplying: in 32 bits the product would wrap above 4,294,967 kbps. 20,000
    // kbps becomes 20,000,000 bits per second.
    request.bitrate = std::uint64_t{bitrate_kbps} * 1000;
    request.cuda_input = first->kind() == capture::PayloadKind::Cuda;
    request.bit_depth = bit_depth;
    request.yuv444 = want_444;
    auto encoder = ops.open_encoder(request);
    if (!encoder) return err(std::move(encoder.error()).context("open video encoder"));

    const bool opened_444 = ((*encoder)->caps() & kCapsYuv444) != 0;
    // A mismatch is only logged, and the pipeline is still returned.
    if (opened_444 != want_444) {
        SX_WARN(kTarget,
                "encoder chroma disagrees with the negotiated Welcome — the client was told the "
                "other value",
                kv("negotiated_444", want_444), kv("opened_444", opened_444));
    }

    Pipeline p;
    p.capturer = std::move(*capturer);
    p.encoder = std::move(*encoder);
    // The lower bound of 1 avoids dividing by zero when the rate is 0, which then gives one
    // second. A rate of 60 gives 16,666,666 ns, as the cast truncates.
    p.frame_interval = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(1.0 / std::max<std::uint32_t>(effective, 1)));
    p.eis_relay = std::move(eis_relay);
    p.first_frame = std::move(*first);
    return p;
}

Result<Pipeline> build_pipeline_with_retry(vdisplay::VirtualDisplay& display,
                                           const strevalix::Mode& mode, std::uint32_t bitrate_kbps,
                                           std::uint8_t bit_depth, const SessionPlan& plan,
                                           const PipelineOps& ops) {
    // Keeps the output side up between attempts when frames are pushed to
    // it rather than pulled.
    std::optional<vdisplay::VirtualOutput> lease;
    // The lease lives until this function returns, so it spans each build and each wait. Failing
    // to get it ends the call without any retry.
    if (plan.capture == CaptureBackend::IddPush) {
        auto held = display.create(mode);
        if (!held) {
            return err(std::move(held.error())
                           .context("acquire virtual output for the session (retry-hold lease)"));
        }
        lease = std::move(*held);
    }

    std::chrono::milliseconds backoff = 500ms;
    // The loop has no end condition because each pass returns or sleeps. When all eight attempts
    // fail there are seven waits: 0.5, 1 and five of 2 seconds, 11.5 seconds in all.
    for (unsigned attempt = 1;; ++attempt) {
        auto built = build_pipeline(display, mode, bitrate_kbps, bit_depth, plan, ops);
        if (built) {
            if (attempt > 1) SX_INFO(kTarget, "pipeline up after retry", kv("attempt", attempt));
            return built;
        }
        const std::string text = built.error().message();
        std::string_view reason;
        // Tested before the attempt count, so a permanent error on the last attempt is still
        // reported as permanent.
        if (is_permanent_build_error(text)) {
            reason = "permanent";
        } else if (attempt == kBuildAttempts) {
            reason = "out of retries";
        }
        // An empty reason means neither limit applies and the loop goes on.
        if (!reason.empty()) {
            return err(std::move(built.error())
                           .context(fmt::format("pipeline build failed ({}) after {} attempt(s)",
                                                reason, attempt)));
        }
        SX_WARN(kTarget, "pipeline build failed — retrying", kv("attempt", attempt),
                kv("max", kBuildAttempts), kv("backoff_ms", backoff.count()), kv("error", text));
        ops.sleep(backoff);
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, 2000ms);
    }
}

bool is_permanent_build_error(std::string_view text) {
    const std::string lower = text::ascii_lower(text);
    return std::ranges::any_of(kPermanentPhrases, [&](std::string_view phrase) {
        return lower.find(phrase) != std::string::npos;
    });
}

}  // namespace strevalix_host::strevalix1
