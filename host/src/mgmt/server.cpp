/*
 * Builds the management API's router and serves it over HTTPS. run adds the standard route table
 * and passes on to run_with, which checks the token, loads the host identity, prepares TLS, builds
 * the shared state and hands the finished router to serve_https. app_from does the wiring in
 * between: it puts authentication around the API routes, gives the handlers their state and then
 * adds the open documentation routes. app builds the same kind of router without opening a
 * listener.
 */
#include "mgmt/server.hpp"

#include <utility>

#include "gamestream/identity/cert.hpp"
#include "gamestream/identity/tls.hpp"
#include "mgmt/api_error.hpp"
#include "mgmt/auth.hpp"
#include "mgmt/docs_page.hpp"
#include "strevalix/log.hpp"
#include "util/text.hpp"

namespace strevalix_host::mgmt {

namespace {

constexpr std::string_view LISTEN_MESSAGE =
    "management API listening over HTTPS (docs at /api/docs, spec at /api/v1/openapi.json)";
constexpr std::string_view AUTH_TEXT = "mTLS (paired cert) or bearer (required)";

// The document is serialised anew for each request, while the documentation page gets its text
// once, when app_from builds the router.
http::Response openapi_response(const Json& document) {
    http::Response r;
    r.status = 200;
    r.headers.set("content-type", "application/json");
    r.body = Json(document).dump();
    return r;
}

}  // namespace

http::Router app_from(DocumentedRouter parts, SharedMgmtState state) {
    http::Router router = std::move(parts.router);
    // Authentication goes on while the router holds nothing but the API routes. The documentation
    // page and the OpenAPI document are added further down and so stay outside it; moving them
    // above this line would put them behind the login.
    router.layer(require_auth(state, parts.access));
    router.before_body(require_auth_before_body(state, parts.access));
    // The routes were assembled without a state, so their handlers receive it through this holder.
    // It must be attached before the router serves its first request.
    parts.state->attach(state);
    // Works on a copy of the document and must come before the next statement, which moves the
    // original away.
    router.merge(docs_router(render_docs_page(Json(parts.document).dump())));
    // The route's lambda holds this pointer, so the document lives as long as the route does, and
    // being const it can be read by several requests at once.
    auto document = std::make_shared<const Json>(std::move(parts.document));
    router.route(http::Method::Get, std::string(OPENAPI_PATH),
                 [document](http::Request&) { return openapi_response(*document); });
    // Every refusal, the router's own included, has the one error shape.
    router.rejections(api_error);
    router.fallback([](http::Request) -> boost::asio::awaitable<http::Response> {
        co_return api_error(404, "no such route");
    });
    return router;
}

http::Router app(std::shared_ptr<AppState> app_state, std::optional<std::string> token,
                 std::uint16_t mgmt_port, std::shared_ptr<native_pairing::NativePairing> native,
                 std::shared_ptr<stats_recorder::StatsRecorder> stats) {
    // The members are filled by position in the order MgmtState declares them, stats before
    // native, which is the reverse of this function's parameters.
    auto state = std::make_shared<const MgmtState>(MgmtState{
        std::move(token), std::move(app_state), std::move(stats), std::move(native), mgmt_port});
    return app_from(api_router_parts(), std::move(state));
}

boost::asio::awaitable<Result<void>> run(std::optional<std::string> token,
                                         boost::asio::ip::tcp::endpoint bind,
                                         std::shared_ptr<AppState> app_state,
                                         std::shared_ptr<stats_recorder::StatsRecorder> stats,
                                         std::shared_ptr<native_pairing::NativePairing> native) {
    co_return co_await run_with(api_registrations(), std::move(token), bind, std::move(app_state),
                                std::move(stats), std::move(native));
}

boost::asio::awaitable<Result<void>> run_with(
    std::vector<Registration> registrations, std::optional<std::string> token,
    boost::asio::ip::tcp::endpoint bind, std::shared_ptr<AppState> app_state,
    std::shared_ptr<stats_recorder::StatsRecorder> stats,
    std::shared_ptr<native_pairing::NativePairing> native) {
    // Trimming serves this test only. A token of three spaces is refused, while " abc " passes and
    // is stored with its spaces. The test comes first so that a missing token stops the start
    // before the identity is loaded or created.
    if (!token || text::trim(*token).empty()) co_return err(std::string(NO_TOKEN_ERROR));
    auto identity = ServerIdentity::load_or_create();
    if (!identity) {
        co_return err(
            std::move(identity.error()).context("load host identity for the management API TLS"));
    }
    // Client certificates stay optional in TLS because a bearer token is the other way in; the
    // authentication layer decides between them for each request.
    auto config = build_server_config(*identity, false);
    if (!config) co_return err(std::move(config.error()).context("management API TLS config"));
    ServeHttpsOptions options;
    options.bind_option = "--mgmt-bind";
    // `bind` is captured by value because the callback outlives this statement: it travels inside
    // the options into serve_https.
    options.on_listening = [bind] {
        SX_LOG(strevalix::log::Level::Info, LOG_TARGET, LISTEN_MESSAGE,
               strevalix::log::kv("addr", http::PeerAddr{bind}.to_string()),
               strevalix::log::kv("auth", AUTH_TEXT));
    };
    // The port is read from `bind` for the handlers' use, and the token is moved here, so the
    // check above has to come before this line.
    auto state = std::make_shared<const MgmtState>(MgmtState{
        std::move(token), std::move(app_state), std::move(stats), std::move(native), bind.port()});
    http::Router router = app_from(assemble(registrations), std::move(state));
    co_return co_await serve_https(bind, std::move(*config), std::move(router), std::move(options));
}

}  // namespace strevalix_host::mgmt
