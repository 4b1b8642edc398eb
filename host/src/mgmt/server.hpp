// The management API's HTTPS server: every API route under /api/v1 behind
// the authentication layer, the documentation page and the OpenAPI
// document beside them, open.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error.hpp"
#include "gamestream/state/app_state.hpp"
#include "http/http.hpp"
#include "mgmt/documented_router.hpp"
#include "native_pairing/native_pairing.hpp"
#include "stats_recorder/stats_recorder.hpp"

namespace strevalix_host::mgmt {

inline constexpr std::string_view LOG_TARGET = "strevalix_host::mgmt";
inline constexpr std::string_view OPENAPI_PATH = "/api/v1/openapi.json";
inline constexpr std::string_view NO_TOKEN_ERROR =
    "management API has no token — internal error: parse_serve must provide one";

// The served router with the shared state attached: the API routes (each
// method's handler and the path's 405 behind require_auth), /api/docs and
// /api/v1/openapi.json outside the layer, and one 404 for unknown paths.
// Every refusal, the router's own (404, 405, a path parameter it cannot
// decode) included, is an ApiError body.
http::Router app(std::shared_ptr<AppState> app_state, std::optional<std::string> token,
                 std::uint16_t mgmt_port, std::shared_ptr<native_pairing::NativePairing> native,
                 std::shared_ptr<stats_recorder::StatsRecorder> stats);
// The same from assembled parts and a built state.
http::Router app_from(DocumentedRouter parts, SharedMgmtState state);

// Checks the token (absent or blank: NO_TOKEN_ERROR, nothing bound), loads
// the host identity, builds the TLS configuration with optional client
// certificates, logs the listen line and serves until the listener fails.
boost::asio::awaitable<Result<void>> run(std::optional<std::string> token,
                                         boost::asio::ip::tcp::endpoint bind,
                                         std::shared_ptr<AppState> app_state,
                                         std::shared_ptr<stats_recorder::StatsRecorder> stats,
                                         std::shared_ptr<native_pairing::NativePairing> native);
// The same serving another registration table.
boost::asio::awaitable<Result<void>> run_with(
    std::vector<Registration> registrations, std::optional<std::string> token,
    boost::asio::ip::tcp::endpoint bind, std::shared_ptr<AppState> app_state,
    std::shared_ptr<stats_recorder::StatsRecorder> stats,
    std::shared_ptr<native_pairing::NativePairing> native);

}  // namespace strevalix_host::mgmt
