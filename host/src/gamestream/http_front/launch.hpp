// /launch, /resume and /cancel: the one launch session of the host, which
// RTSP, the stream threads and the control channel read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "error.hpp"
#include "gamestream/http_front/query_params.hpp"
#include "gamestream/state/app_state.hpp"
#include "http/http.hpp"

namespace strevalix_host::nvhttp {

// What cancel answers (89 bytes).
inline constexpr std::string_view CANCEL_BODY =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root "
    "status_code=\"200\"><cancel>1</cancel></root>\n";

struct Mode {
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    std::uint32_t fps = 60;
    bool operator==(const Mode&) const = default;
};

// The stream key: at least 32 hex digits, the first 16 bytes kept. The
// errors never hold the value.
Result<std::array<std::uint8_t, 16>> decode_rikey(std::optional<std::string_view> value);
// "WxHxF"; any fault gives the defaults for all three.
Mode parse_mode(std::optional<std::string_view> value);
// A decimal signed 32-bit number with an optional sign; 0 otherwise.
std::int32_t parse_rikeyid(std::optional<std::string_view> value);

// Whether a launch or resume's `corever` asks for sealed RTSP: a decimal
// number of 1 or more.
bool speaks_sealed_rtsp(std::optional<std::string_view> corever);

// The launch and resume replies, which name the RTSP address of `host`:
// "rtspenc://" for a client that speaks sealed RTSP, "rtsp://" otherwise.
std::string launch_body(const Host& host, bool sealed_rtsp);
std::string resume_body(const Host& host, bool sealed_rtsp);

http::Response h_launch(AppState& app, const http::Request& req, const QueryParams& query);
http::Response h_resume(AppState& app, const http::Request& req, const QueryParams& query);
http::Response h_cancel(AppState& app, const http::Request& req);

}  // namespace strevalix_host::nvhttp
