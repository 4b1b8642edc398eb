/*
 * Holds the member tables of the recording's records and hands them out by type through
 * record_layout. A row pairs a JSON name with a member pointer, and the row order is the order of
 * writing. The layouts hold only views of these static tables, so a returned reference stays
 * usable for the life of the program. Since the reader requires every listed member, adding or
 * renaming a row makes recordings written before the change unreadable; reordering rows does not.
 */
#include "stats_recorder/recording_layout.hpp"

namespace strevalix_host::stats_recorder {

namespace {

constexpr std::string_view KIND_DESCRIPTION = "`\"native\" | \"gamestream\"`.";

// The type of each member pointer selects the variant alternative, and so how the member is
// written and read. Rows without a third value get an empty description.
const RecordField<Capture> CAPTURE_FIELDS[] = {
    {"meta", &Capture::meta},
    {"samples", &Capture::samples},
};

const RecordField<CaptureMeta> META_FIELDS[] = {
    {"id", &CaptureMeta::id, "e.g. `\"2026-06-26T20-14-03Z_5120x1440\"` — also the filename stem."},
    {"started_unix_ms", &CaptureMeta::started_unix_ms},
    {"duration_ms", &CaptureMeta::duration_ms},
    {"kind", &CaptureMeta::kind, KIND_DESCRIPTION},
    {"width", &CaptureMeta::width},
    {"height", &CaptureMeta::height},
    {"fps", &CaptureMeta::fps},
    {"codec", &CaptureMeta::codec, "`\"h264\" | \"hevc\" | \"av1\"`."},
    {"client", &CaptureMeta::client, "Short label / fingerprint prefix, or `\"\"` if unknown."},
    {"sample_count", &CaptureMeta::sample_count},
};

// Changing a member's type in the struct changes its accepted range without an edit here. t_ms is
// 64 bits wide; in 32 bits, milliseconds would wrap after about 49.7 days.
const RecordField<StatsSample> SAMPLE_FIELDS[] = {
    {"t_ms", &StatsSample::t_ms,
     "Milliseconds since capture start (monotonic; stamped by "
     "[`StatsRecorder::push_sample`])."},
    {"session_id", &StatsSample::session_id,
     "Disambiguates concurrent sessions (usually constant)."},
    {"stages", &StatsSample::stages, "Ordered pipeline stages for this path."},
    {"fps", &StatsSample::fps, "Genuine NEW frames/s from the source."},
    {"repeat_fps", &StatsSample::repeat_fps, "Re-encoded holds/s (source-starvation indicator)."},
    {"mbps", &StatsSample::mbps, "Transmit goodput (Mb/s)."},
    {"bitrate_kbps", &StatsSample::bitrate_kbps, "Configured target bitrate."},
    {"frames_dropped", &StatsSample::frames_dropped, "Frames dropped this window (delta)."},
    {"packets_dropped", &StatsSample::packets_dropped,
     "Packets dropped this window (receiver-side / reassembler, where known)."},
    {"send_dropped", &StatsSample::send_dropped,
     "Host send-buffer overflow / EAGAIN this window (delta)."},
    {"fec_recovered", &StatsSample::fec_recovered, "FEC shards recovered this window (delta)."},
};

const RecordField<StageTiming> STAGE_FIELDS[] = {
    {"name", &StageTiming::name,
     "`\"capture\" | \"submit\" | \"encode\" | \"packetize\" | \"send\"` (path-dependent)."},
    {"p50_us", &StageTiming::p50_us},
    {"p99_us", &StageTiming::p99_us},
};

}  // namespace

template <>
const RecordLayout<Capture>& record_layout<Capture>() {
    // Initialised once, even if several threads make the first call together. The span takes its
    // length from the array, so a new row needs no count to be updated.
    static const RecordLayout<Capture> layout{
        "Capture", "A full capture: summary + the sample time-series. The wire + on-disk shape.",
        CAPTURE_FIELDS};
    return layout;
}

template <>
const RecordLayout<CaptureMeta>& record_layout<CaptureMeta>() {
    // Adjacent literals are joined into one text; the `\n` in them are real line breaks within the
    // description.
    static const RecordLayout<CaptureMeta> layout{
        "CaptureMeta",
        "Capture summary — the filename stem plus the negotiated mode/codec/client. Stored at the "
        "head\nof each on-disk recording and listed standalone (without the sample body) "
        "by\n[`StatsRecorder::list`].",
        META_FIELDS};
    return layout;
}

template <>
const RecordLayout<StatsSample>& record_layout<StatsSample>() {
    // The name given here also appears in the reader's type errors, so renaming it changes those
    // messages.
    static const RecordLayout<StatsSample> layout{
        "StatsSample", "One aggregated sample (~ every 2 s native, ~ every 1 s GameStream).",
        SAMPLE_FIELDS};
    return layout;
}

template <>
const RecordLayout<StageTiming>& record_layout<StageTiming>() {
    // The header declares the general template without a body. A record type used without a
    // specialization like this one therefore fails at link time.
    static const RecordLayout<StageTiming> layout{
        "StageTiming", "One pipeline stage's latency in an aggregation window (microseconds).",
        STAGE_FIELDS};
    return layout;
}

}  // namespace strevalix_host::stats_recorder
