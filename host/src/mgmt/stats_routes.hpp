// The statistics routes: arm, stop, watch and read the capture in progress,
// and list, read and delete the saved recordings.
#pragma once

#include <string_view>
#include <vector>

#include "http/http.hpp"
#include "mgmt/documented_router.hpp"
#include "stats_recorder/stats_recorder.hpp"

namespace strevalix_host::mgmt {

inline constexpr std::string_view NO_CAPTURE_TEXT = "no capture is currently recording";
inline constexpr std::string_view NO_RECORDING_TEXT = "no recording with that id";

using stats_recorder::StatsRecorder;

// The handlers' work. Stop, the list, get and delete touch files: run them
// off the connection.
// 200 StatsStatus; logs the arming on every call.
http::Response stats_capture_start(StatsRecorder& stats);
// 200 CaptureMeta of the saved recording; 204 when nothing was recording;
// 500 "could not save capture: ..." (the capture stays armed).
http::Response stats_capture_stop(StatsRecorder& stats);
http::Response stats_capture_status(StatsRecorder& stats);
// 200 Capture so far; 404 when nothing is recording.
http::Response stats_capture_live(StatsRecorder& stats);
http::Response stats_recordings_list(StatsRecorder& stats);
http::Response stats_recording_get(StatsRecorder& stats, std::string_view id);
http::Response stats_recording_delete(StatsRecorder& stats, std::string_view id);

// The six paths under /stats, in their fixed order.
std::vector<Registration> stats_registrations();

}  // namespace strevalix_host::mgmt
