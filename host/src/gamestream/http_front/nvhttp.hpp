// The GameStream XML API over HTTP and HTTPS: the router, the trust gate
// by client certificate, the two listeners and the `_nvstream._tcp`
// announcement made before them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "discovery/mdns.hpp"
#include "error.hpp"
#include "gamestream/http_front/codec_mask.hpp"
#include "gamestream/http_front/query_params.hpp"
#include "gamestream/state/app_state.hpp"
#include "http/http.hpp"

namespace strevalix_host::nvhttp {

inline constexpr std::string_view LOG_TARGET = "strevalix_host::gamestream::nvhttp";
inline constexpr std::uint16_t HTTP_PORT = 47989;
inline constexpr std::uint16_t HTTPS_PORT = 47984;

// True when the request's client certificate is among the paired ones
// (its fingerprint compared byte for byte); never without a fingerprint.
bool peer_is_paired(const std::optional<http::PeerCertFingerprint>& fingerprint,
                    const AppState& app);

// Writes the WARN line `message` that `req` caused: always for a request
// over a paired certificate, else within the log's budget (peer_lines.hpp).
void request_warning(AppState& app, const http::Request& req, std::string_view message);

// The plain-text 400 of a query that does not decode.
http::Response query_refusal(const Error& error);

// A route that reads the query: it runs only once the query decodes (else
// the client gets a plain-text 400, before anything else), and answers
// without blocking.
using QueryHandler = std::function<http::Response(AppState& app, const http::Request& req,
                                                  const QueryParams& query)>;
struct QueryRoute {
    std::string path;
    QueryHandler handler;
};

struct FrontOptions {
    // The announced codecs; none means process_codec_mask().
    std::shared_ptr<CodecMask> codec_mask;
    // GET routes served beside the built-in ones.
    std::vector<QueryRoute> query_routes;
    // How long a pairing handshake waits for the operator's PIN.
    std::chrono::steady_clock::duration pin_wait = std::chrono::seconds(300);
};

// The router of one listener; `https` tells its handlers which listener
// they serve. Any other path is answered 404 and another method on a
// known path 405, both with empty bodies; a request that announces a body
// is answered 413 from its head, the body unread.
http::Router router(std::shared_ptr<AppState> app, bool https, FrontOptions options = {});

// Serves the router over plain HTTP on 0.0.0.0:47989 and over HTTPS (a
// client certificate required, any accepted) on 0.0.0.0:47984 until one
// of them fails; a failure of the plain listener carries the context
// "nvhttp HTTP server". Empty when cancelled.
boost::asio::awaitable<Result<void>> run(std::shared_ptr<AppState> app, FrontOptions options = {});

// Announces "_nvstream._tcp.local." for `host` (errors in the context
// "mDNS advertise"); the announcement lasts as long as the responder.
Result<std::unique_ptr<mdns::Responder>> announce(const Host& host);

}  // namespace strevalix_host::nvhttp
