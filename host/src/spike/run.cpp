/*
 * Connects a frame source, a video encoder, an output file and the optional loopback check into
 * one run. The first frame is captured before the encoder is opened, because its size, format and
 * payload kind configure the encoder. From then on each frame is submitted and the encoder drained
 * before the next capture; at the end the encoder is flushed, drained once more, and the file
 * buffer written out. The loopback verdict comes last, so a failed check still leaves a complete
 * output file.
 */
#include "spike/run.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "capture/pixel_format.hpp"
#include "encode/codec.hpp"
#include "encode/open_video.hpp"
#include "spike/counters.hpp"
#include "spike/drain.hpp"
#include "spike/log_target.hpp"
#include "spike/loopback.hpp"
#include "spike/output_file.hpp"
#include "spike/source.hpp"
#include "strevalix/log.hpp"

namespace strevalix_host::spike {

namespace {

using strevalix::log::kv;

// Has three outcomes: an error when the sessions cannot be built, an empty optional when the check
// is turned off, and otherwise the loopback. The lambda brings both ways of creating it to one
// Result, so they share the error context.
Result<std::optional<Loopback>> build_loopback(const SpikeOptions& options, const RunSeams& seams) {
    if (!options.loopback) return std::optional<Loopback>();
    auto loopback = [&]() -> Result<Loopback> {
        if (!seams.loopback_transports) return Loopback::create();
        auto [host_end, client_end] = seams.loopback_transports();
        return Loopback::create(std::move(host_end), std::move(client_end));
    }();
    if (!loopback) return err(std::move(loopback.error()).context("build strevalix-core loopback"));
    return std::optional<Loopback>(std::move(*loopback));
}

void log_complete(const SpikeOptions& options, const SpikeCounters& c, double elapsed) {
    // The floor of 1e-9 seconds keeps the frame rate from dividing by zero.
    SX_INFO(kTarget, "spike capture→encode→file complete", kv("submitted", c.submitted),
            kv("encoded", c.encoded), kv("keyframes", c.keyframes), kv("bytes_out", c.bytes_out),
            kv("out", options.out), kv("elapsed_s", fmt::format("{:.2f}", elapsed)),
            kv("encode_fps",
               fmt::format("{:.1f}", static_cast<double>(c.encoded) / std::max(elapsed, 1e-9))));
}

}  // namespace

Result<void> run(const SpikeOptions& options) {
    return run(options, RunSeams{});
}

Result<void> run(const SpikeOptions& options, const RunSeams& seams) {
    auto capturer = open_source(options);
    if (!capturer) return err(std::move(capturer.error()));
    (*capturer)->set_active(true);
    auto first = (*capturer)->next_frame();
    if (!first) return err(std::move(first.error()).context("capture first frame"));
    capture::CapturedFrame frame = std::move(*first);

    SX_INFO(kTarget, "opening video encoder", kv("width", frame.width), kv("height", frame.height),
            kv("format", capture::pixel_format_name(frame.format)),
            kv("codec", codec_name(options.codec)), kv("bitrate_bps", options.bitrate));
    // Width and height come from the captured frame, not the options: the portal source is opened
    // without a requested size, so the two can differ.
    auto encoder =
        open_video(options.codec, frame.format, frame.width, frame.height, options.fps,
                   options.bitrate, frame.kind() == capture::PayloadKind::Cuda, 8, false);
    if (!encoder) return err(std::move(encoder.error()).context("open encoder"));

    auto out = OutputFile::create(options.out,
                                  output_links(options.out, default_spike_out(options.codec)));
    if (!out) return err(std::move(out.error()).context(fmt::format("create {}", options.out)));
    // A run that fails before its first access unit leaves no empty file.
    struct EmptyFileOnFailure {
        OutputFile& file;
        const std::string& path;
        bool failed = true;
        // Locals are destroyed in reverse order, so this runs while `out` is still open. The
        // buffer is dropped before the destructor of OutputFile could write it into a file that
        // was just unlinked.
        ~EmptyFileOnFailure() {
            if (failed) file.remove_if_empty(path);
        }
    } cleanup{*out, options.out};

    auto loopback = build_loopback(options, seams);
    if (!loopback) return err(std::move(loopback.error()));
    // Points into the optional held by `loopback`, which lives until run returns; null means no
    // check.
    Loopback* check = *loopback ? &**loopback : nullptr;

    // One operand is widened before the multiplication, so the product is formed in 64 bits. 60
    // fps for 10 seconds gives 600 frames.
    const std::uint64_t total = std::uint64_t{options.fps} * options.seconds;
    const auto start = std::chrono::steady_clock::now();
    SpikeCounters counters;
    for (;;) {
        if (auto r = (*encoder)->submit(frame); !r) {
            return err(std::move(r.error()).context("encoder submit"));
        }
        ++counters.submitted;
        if (auto r = drain_encoder(**encoder, *out, check, counters); !r) return r;
        // Tested after the submit and before the next capture: with a total of 600, the 600th
        // submit ends the loop and no 601st frame is requested.
        if (counters.submitted >= total) break;
        auto next = (*capturer)->next_frame();
        if (!next) return err(std::move(next.error()).context("capture frame"));
        frame = std::move(*next);
    }
    // An encoder may hold frames back; flushing releases them, and the drain that follows carries
    // them to the file and the check.
    if (auto r = (*encoder)->flush(); !r) return err(std::move(r.error()).context("encoder flush"));
    if (auto r = drain_encoder(**encoder, *out, check, counters); !r) return r;
    if (auto r = out->flush(); !r) return err(std::move(r.error()).context("flush output file"));

    // The time includes the last drain and the file flush, but not opening the source, encoder or
    // file, which precede `start`.
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    log_complete(options, counters, elapsed.count());
    // Cleared before the verdict, so a loopback failure does not trigger the removal.
    cleanup.failed = false;
    if (check != nullptr) {
        check->report();
        if (auto r = check->verdict(); !r) return r;
    }
    return {};
}

}  // namespace strevalix_host::spike
