/*
 * Puts together the GET routes of the GameStream API and serves them on two listeners. run
 * prepares the TLS configuration, builds one router for each listener over the same AppState and
 * waits until either server ends. Routes that need the query decode it first, through with_query
 * or on their own, and work that may block goes to run_blocking. Trust is decided in the handlers
 * by peer_is_paired, because the HTTPS listener itself accepts unpaired certificates, which
 * pairing depends on.
 */
#include "gamestream/http_front/nvhttp.hpp"

#include <atomic>
#include <memory>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "gamestream/http_front/app_art.hpp"
#include "gamestream/http_front/app_list.hpp"
#include "gamestream/http_front/launch.hpp"
#include "gamestream/http_front/pair.hpp"
#include "gamestream/http_front/serverinfo.hpp"
#include "gamestream/http_front/xml_reply.hpp"
#include "gamestream/identity/tls.hpp"
#include "gamestream/state/apps.hpp"
#include "gamestream/state/peer_lines.hpp"
#include "http/plain_server.hpp"
#include "strevalix/log.hpp"
#include "util/runtime.hpp"

namespace strevalix_host::nvhttp {

namespace asio = boost::asio;
using http::Request;
using http::Response;

namespace {

asio::awaitable<Response> h_serverinfo(std::shared_ptr<AppState> app,
                                       std::shared_ptr<CodecMask> mask, bool https, Request req) {
    // Plain HTTP never consults the paired list.
    const bool paired = https && peer_is_paired(req.peer_cert, *app);
    // The first call may run the encoder probes and later ones return the kept value, so it goes
    // to the blocking pool. The lambda holds its own reference to the mask.
    auto probe = run_blocking([mask] { return mask->value(); });
    const std::uint32_t codecs = co_await std::move(probe);
    co_return xml_response(serverinfo_body(app->host, https, paired, codecs));
}

http::Handler with_query(std::shared_ptr<AppState> app, QueryHandler handler) {
    // The coroutine reads app and handler through this closure, not from copies in its own frame,
    // so the handler object has to outlive every call it started. The same holds for plain_route
    // and pair_route.
    return [app = std::move(app),
            handler = std::move(handler)](Request req) -> asio::awaitable<Response> {
        auto query = decode_query(req.query());
        if (!query) co_return query_refusal(query.error());
        co_return handler(*app, req, *query);
    };
}

// A handler of the request alone, which never blocks.
http::Handler plain_route(std::shared_ptr<AppState> app,
                          Response (*handler)(AppState&, const Request&)) {
    return [app = std::move(app), handler](Request req) -> asio::awaitable<Response> {
        co_return handler(*app, req);
    };
}

asio::awaitable<Response> h_applist(std::shared_ptr<AppState> app, Request req) {
    if (!peer_is_paired(req.peer_cert, *app))
        co_return refuse_unpaired(*app, req, "applist rejected — client is not paired");
    // The catalogue reads files and scans the library.
    auto build = run_blocking([] { return gamestream::catalog(); });
    const auto apps = co_await std::move(build);
    co_return xml_response(applist_body(apps));
}

// Decodes the query as with_query does, but h_pair is itself a coroutine that may wait minutes for
// a PIN, which a QueryHandler cannot do.
http::Handler pair_route(std::shared_ptr<AppState> app, std::chrono::steady_clock::duration wait) {
    return [app = std::move(app), wait](Request req) -> asio::awaitable<Response> {
        auto query = decode_query(req.query());
        if (!query) co_return query_refusal(query.error());
        const auto client_ip =
            req.peer_addr ? req.peer_addr->endpoint.address() : asio::ip::address();
        // Unpaired clients are expected on this route: the flag only steers how the pairing code
        // writes its log lines.
        const bool paired = peer_is_paired(req.peer_cert, *app);
        co_return co_await h_pair(app, std::move(*query), PairPeer{client_ip, paired}, wait);
    };
}

// Wraps every route as a layer. next is taken by value so that the closure behind it stays alive
// in this frame while its coroutine is awaited.
asio::awaitable<Response> empty_body_on_405(Request req, http::Handler next) {
    Response r = co_await next(std::move(req));
    if (r.status == 405) {
        r.body.clear();
        r.headers.remove("content-type");
    }
    co_return r;
}

// No GameStream route takes a body: a request that announces one is
// refused from its head, before the body is waited for.
std::optional<Response> no_body(const Request&) {
    return Response::text(413, "GameStream requests carry no body\n");
}

asio::awaitable<Response> not_found(Request) {
    Response r;
    r.status = 404;
    co_return r;
}

const asio::ip::tcp::endpoint kHttpAddr(asio::ip::address_v4::any(), HTTP_PORT);
const asio::ip::tcp::endpoint kHttpsAddr(asio::ip::address_v4::any(), HTTPS_PORT);

}  // namespace

Response query_refusal(const Error& error) {
    return Response::text(400, "Failed to deserialize query string: " + error.message() + "\n");
}

void request_warning(AppState& app, const http::Request& req, std::string_view message) {
    const auto from = req.peer_addr ? req.peer_addr->endpoint.address() : asio::ip::address();
    write_peer_line(app, {from, peer_is_paired(req.peer_cert, app)}, strevalix::log::Level::Warn,
                    LOG_TARGET, message);
}

bool peer_is_paired(const std::optional<http::PeerCertFingerprint>& fingerprint,
                    const AppState& app) {
    // A request without a certificate, or with an empty fingerprint, is turned down before the
    // list is consulted.
    if (!fingerprint || fingerprint->hex.empty()) return false;
    return app.paired_certs.contains(fingerprint->hex);
}

http::Router router(std::shared_ptr<AppState> app, bool https, FrontOptions options) {
    // Getting the process mask probes nothing yet; that happens at the first /serverinfo request.
    auto mask = options.codec_mask ? options.codec_mask : process_codec_mask();
    http::Router r;
    r.route(http::Method::Get, "/serverinfo", [app, mask, https](Request req) {
        return h_serverinfo(app, mask, https, std::move(req));
    });
    r.route(http::Method::Get, "/applist",
            [app](Request req) { return h_applist(app, std::move(req)); });
    r.route(http::Method::Get, "/appasset",
            [app](Request req) { return h_appasset(app, std::move(req)); });
    r.route(http::Method::Get, "/launch", with_query(app, &h_launch));
    r.route(http::Method::Get, "/resume", with_query(app, &h_resume));
    r.route(http::Method::Get, "/cancel", plain_route(app, &h_cancel));
    r.route(http::Method::Get, "/pair", pair_route(app, options.pin_wait));
    // options is this function's own copy, so the handlers can be moved out of it without touching
    // the caller's.
    for (auto& extra : options.query_routes)
        r.route(http::Method::Get, extra.path, with_query(app, std::move(extra.handler)));
    r.layer(&empty_body_on_405);
    r.fallback(&not_found);
    r.before_body(&no_body);
    return r;
}

asio::awaitable<Result<void>> run(std::shared_ptr<AppState> app, FrontOptions options) {
    using namespace asio::experimental::awaitable_operators;
    // Done before any listener starts, so a bad identity ends the run with no port opened.
    auto tls = build_server_config(app->identity, true);
    if (!tls) co_return err(std::move(tls.error()).context("GameStream HTTPS TLS configuration"));
    // Said once both listeners are bound.
    auto bound = std::make_shared<std::atomic<int>>(0);
    auto listening = [bound] {
        // Both listeners call this. The first brings the count to 1 and returns, the second brings
        // it to 2 and writes the line. The counter is shared because each options object keeps its
        // own copy of the callback, and atomic because the calls may come from different threads.
        if (++*bound < 2) return;
        SX_INFO(LOG_TARGET, "nvhttp listening (serverinfo + pair + launch)",
                strevalix::log::kv("http_addr", http::PeerAddr{kHttpAddr}.to_string()),
                strevalix::log::kv("https_addr", http::PeerAddr{kHttpsAddr}.to_string()));
    };
    http::ServeHttpOptions plain_options;
    plain_options.accept.on_listening = listening;
    ServeHttpsOptions secure_options;
    secure_options.on_listening = listening;
    // The first router takes a copy of the options and the second takes the original; moving here
    // already would leave the HTTPS router without the extra routes.
    http::Router plain = router(app, false, options);
    http::Router secure = router(app, true, std::move(options));
    // The || operator ends when one server finishes and cancels the other. A failure is a returned
    // Result and not an exception, so it counts as finishing, and the index tells which server it
    // was: 0 for plain HTTP, 1 for HTTPS.
    auto first = co_await (
        http::serve_http(kHttpAddr, std::move(plain), std::move(plain_options)) ||
        serve_https(kHttpsAddr, std::move(*tls), std::move(secure), std::move(secure_options)));
    if (first.index() == 0) {
        auto result = std::get<0>(std::move(first));
        if (!result) co_return err(std::move(result.error()).context("nvhttp HTTP server"));
        co_return result;
    }
    co_return std::get<1>(std::move(first));
}

Result<std::unique_ptr<mdns::Responder>> announce(const Host& host) {
    // Only the plain port is announced.
    auto responder = mdns::advertise_gamestream(host.hostname, host.local_ip, host.http_port);
    if (!responder) return err(std::move(responder.error()).context("mDNS advertise"));
    return responder;
}

}  // namespace strevalix_host::nvhttp
