// Statistics recordings: a capture's summary and its samples, written as one
// compact JSON document (the recording file and the management API body).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace strevalix_host::stats_recorder {

struct StageTiming {
    std::string name;
    float p50_us = 0;
    float p99_us = 0;
    bool operator==(const StageTiming&) const = default;
};

struct StatsSample {
    std::uint64_t t_ms = 0;
    std::uint32_t session_id = 0;
    std::vector<StageTiming> stages;
    float fps = 0;
    float repeat_fps = 0;
    float mbps = 0;
    std::uint32_t bitrate_kbps = 0;
    std::uint32_t frames_dropped = 0;
    std::uint32_t packets_dropped = 0;
    std::uint32_t send_dropped = 0;
    std::uint32_t fec_recovered = 0;
    bool operator==(const StatsSample&) const = default;
};

struct CaptureMeta {
    std::string id;
    std::uint64_t started_unix_ms = 0;
    std::uint64_t duration_ms = 0;
    std::string kind;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::string codec;
    std::string client;
    std::uint32_t sample_count = 0;
    bool operator==(const CaptureMeta&) const = default;
};

struct Capture {
    CaptureMeta meta;
    std::vector<StatsSample> samples;
    bool operator==(const Capture&) const = default;
};

// Compact JSON, members in the documented order; floats in their shortest
// round-trip form ("60.0", "1e-7"), non-finite floats as null.
std::string to_json(const Capture& capture);
std::string to_json(const CaptureMeta& meta);
std::string to_json(const StatsSample& sample);

// Strict readers: every listed member is required exactly once, with its
// type and range; unlisted members are ignored.
Result<Capture> parse_capture(std::string_view text);
// Reads only the "meta" member; everything else is skipped.
Result<CaptureMeta> parse_meta_only(std::string_view text);

}  // namespace strevalix_host::stats_recorder
