#include "mgmt/stats_schemas.hpp"

namespace strevalix_host::mgmt {

namespace {

constexpr std::string_view KIND_DESCRIPTION = "`\"native\" | \"gamestream\"`.";

Json stats_sample_schema() {
    const FieldDoc fields[] = {
        {.name = "t_ms",
         .kind = FieldKind::U64,
         .description = "Milliseconds since capture start (monotonic; stamped by "
                        "[`StatsRecorder::push_sample`])."},
        {.name = "session_id",
         .kind = FieldKind::U32,
         .description = "Disambiguates concurrent sessions (usually constant)."},
        {.name = "stages",
         .kind = FieldKind::List,
         .description = "Ordered pipeline stages for this path.",
         .ref = "StageTiming"},
        {.name = "fps",
         .kind = FieldKind::F32,
         .description = "Genuine NEW frames/s from the source."},
        {.name = "repeat_fps",
         .kind = FieldKind::F32,
         .description = "Re-encoded holds/s (source-starvation indicator)."},
        {.name = "mbps", .kind = FieldKind::F32, .description = "Transmit goodput (Mb/s)."},
        {.name = "bitrate_kbps",
         .kind = FieldKind::U32,
         .description = "Configured target bitrate."},
        {.name = "frames_dropped",
         .kind = FieldKind::U32,
         .description = "Frames dropped this window (delta)."},
        {.name = "packets_dropped",
         .kind = FieldKind::U32,
         .description = "Packets dropped this window (receiver-side / reassembler, where known)."},
        {.name = "send_dropped",
         .kind = FieldKind::U32,
         .description = "Host send-buffer overflow / EAGAIN this window (delta)."},
        {.name = "fec_recovered",
         .kind = FieldKind::U32,
         .description = "FEC shards recovered this window (delta)."},
    };
    return object_schema("One aggregated sample (~ every 2 s native, ~ every 1 s GameStream).",
                         fields);
}

Json stage_timing_schema() {
    const FieldDoc fields[] = {
        {.name = "name",
         .kind = FieldKind::Text,
         .description = "`\"capture\" | \"submit\" | \"encode\" | \"packetize\" | \"send\"` "
                        "(path-dependent)."},
        {.name = "p50_us", .kind = FieldKind::F32},
        {.name = "p99_us", .kind = FieldKind::F32},
    };
    return object_schema("One pipeline stage's latency in an aggregation window (microseconds).",
                         fields);
}

}  // namespace

Json stats_status_schema() {
    const FieldDoc fields[] = {
        {.name = "armed", .kind = FieldKind::Bool, .description = "Capture currently running."},
        {.name = "sample_count",
         .kind = FieldKind::U32,
         .description = "Samples in the in-progress capture."},
        {.name = "started_unix_ms",
         .kind = FieldKind::U64,
         .description = "Unix start time of the in-progress capture (`0` if idle)."},
        {.name = "kind", .kind = FieldKind::Text, .description = KIND_DESCRIPTION},
    };
    return object_schema("Snapshot of the in-progress capture for the management API.", fields);
}

Json capture_meta_schema() {
    const FieldDoc fields[] = {
        {.name = "id",
         .kind = FieldKind::Text,
         .description = "e.g. `\"2026-06-26T20-14-03Z_5120x1440\"` — also the filename stem."},
        {.name = "started_unix_ms", .kind = FieldKind::U64},
        {.name = "duration_ms", .kind = FieldKind::U64},
        {.name = "kind", .kind = FieldKind::Text, .description = KIND_DESCRIPTION},
        {.name = "width", .kind = FieldKind::U32},
        {.name = "height", .kind = FieldKind::U32},
        {.name = "fps", .kind = FieldKind::U32},
        {.name = "codec",
         .kind = FieldKind::Text,
         .description = "`\"h264\" | \"hevc\" | \"av1\"`."},
        {.name = "client",
         .kind = FieldKind::Text,
         .description = "Short label / fingerprint prefix, or `\"\"` if unknown."},
        {.name = "sample_count", .kind = FieldKind::U32},
    };
    return object_schema(
        "Capture summary — the filename stem plus the negotiated mode/codec/client. Stored at the "
        "head\nof each on-disk recording and listed standalone (without the sample body) "
        "by\n[`StatsRecorder::list`].",
        fields);
}

Json capture_schema() {
    const FieldDoc fields[] = {
        {.name = "meta", .kind = FieldKind::Named, .ref = "CaptureMeta"},
        {.name = "samples", .kind = FieldKind::List, .ref = "StatsSample"},
    };
    return object_schema(
        "A full capture: summary + the sample time-series. The wire + on-disk shape.", fields);
}

void append_capture_dependencies(std::vector<NamedSchema>& out) {
    out.emplace_back("CaptureMeta", capture_meta_schema());
    out.emplace_back("StatsSample", stats_sample_schema());
    out.emplace_back("StageTiming", stage_timing_schema());
}

}  // namespace strevalix_host::mgmt
