// The HTTPS server's connection code (HTTP/1.1 and HTTP/2) on whatever a
// client sends: bytes go in over a socket pair, the real router with path
// captures, a nested router and a layer answers, and everything the server
// writes back is read until it closes. Handlers check what the router hands
// them (captures decoded, valid UTF-8, no '/'; bodies within the limit), and
// an HTTP/1.1 answer must begin with a head that parses.
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/connection.hpp"
#include "http/http.hpp"
#include "util/text.hpp"

namespace {

namespace asio = boost::asio;
namespace http = strevalix_host::http;
using Socket = asio::local::stream_protocol::socket;

// Three coroutines share one io_context and a connected socket pair: one serves, one sends the
// input and ends its side, one collects the answer. Each run makes new sockets and a new context,
// while the router is built once and kept. The handlers check requests as they arrive, and the
// collected bytes are checked after the context has run dry. This body limit is used both to
// configure the server and to check what the handlers get, so the two cannot drift apart.
constexpr std::size_t kMaxBody = 4096;

void check_request(const http::Request& req) {
    for (const auto& [name, value] : req.path_params) {
        // The checks are on the decoded capture: a slash or ".." in it would change the meaning of
        // a path that a handler built from it.
        if (!strevalix_host::text::is_valid_utf8(value) || value.find('/') != std::string::npos ||
            value == "..")
            __builtin_trap();
        // As unsigned char, UTF-8 bytes from 0x80 up stay above 0x20; as a signed char they would
        // be negative and trap.
        for (unsigned char c : value) {
            if (c < 0x20 || c == 0x7F) __builtin_trap();
        }
    }
    if (req.body.size() > kMaxBody) __builtin_trap();
    (void)req.query_params();
}

std::shared_ptr<const http::Router> make_router() {
    http::Router api;
    api.route(http::Method::Get, "/items/{a}/{b}", [](http::Request& req) {
        check_request(req);
        return http::Response::text(200, std::string(*req.path_param("a")));
    });
    http::Router router;
    router.route(http::Method::Get, "/games/{id}", [](http::Request& req) {
        check_request(req);
        std::string out(*req.path_param("id"));
        for (const auto& [k, v] : req.query_params()) out += k + "=" + v + ";";
        return http::Response::text(200, out);
    });
    router.route(http::Method::Post, "/echo", [](http::Request& req) {
        check_request(req);
        return http::Response::text(200, req.body);
    });
    router.route(http::Method::Delete, "/games/{id}/art", [](http::Request& req) {
        check_request(req);
        return http::Response::text(204, "");
    });
    router.nest("/api", std::move(api));
    // The request is taken by value so that it can be moved on to the next handler; the header is
    // added once that handler's answer is back.
    router.layer([](http::Request req, http::Handler next) -> asio::awaitable<http::Response> {
        auto res = co_await next(std::move(req));
        res.headers.add("X-Layer", "1");
        co_return res;
    });
    return std::make_shared<const http::Router>(std::move(router));
}

// The timeouts are 20 ms because inputs often stop halfway through a request, and a run lasts
// until the server gives up waiting.
http::Limits small_limits() {
    http::Limits l;
    l.max_body = kMaxBody;
    l.max_header = 4096;
    l.max_concurrent_streams = 4;
    l.idle_timeout = std::chrono::milliseconds(20);
    l.header_timeout = std::chrono::milliseconds(20);
    l.body_timeout = std::chrono::milliseconds(20);
    l.write_timeout = std::chrono::milliseconds(20);
    l.linger = std::chrono::milliseconds(20);
    l.h2_window = 65535;
    l.h2_body_budget = kMaxBody + 65535;
    l.max_handlers = 4;
    return l;
}

asio::awaitable<void> serve(Socket& server, std::shared_ptr<const http::Router> router) {
    http::ConnectionInfo info;
    // No TLS runs over the socket pair, so the peer's fingerprint is filled in by hand.
    info.peer_cert = http::PeerCertFingerprint{std::string(64, 'a')};
    co_await http::serve_connection(server, std::move(info), std::move(router), small_limits());
    boost::system::error_code ignored;
    // The socket belongs to the caller and stays open when this coroutine ends; shutting it down
    // makes sure that receive sees the end of the stream and the context can finish.
    server.shutdown(Socket::shutdown_both, ignored);
}

asio::awaitable<void> send(Socket& client, std::string_view input) {
    (void)co_await asio::async_write(client, asio::buffer(input.data(), input.size()),
                                     asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    // Closes the sending half only, so the server sees the end of the input while its answer can
    // still be read.
    client.shutdown(Socket::shutdown_send, ignored);
}

asio::awaitable<void> receive(Socket& client, std::string& out) {
    char chunk[4096];
    for (;;) {
        auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk),
                                                       asio::as_tuple(asio::use_awaitable));
        out.append(chunk, n);
        // The end of the stream arrives as an error too, and is the normal way out.
        if (ec) co_return;
    }
}

void check_h1_answer(std::string_view input, std::string_view out) {
    // The server may close without answering. "PRI " begins the HTTP/2 preface, and the answer to
    // that is frames, not a text head.
    if (out.empty() || input.starts_with("PRI ")) return;
    boost::beast::http::response_parser<boost::beast::http::empty_body> parser;
    // With skip set, the message counts as complete at the end of its head, so a body after it is
    // no error for empty_body.
    parser.skip(true);
    boost::beast::error_code ec;
    parser.put(asio::buffer(out.data(), out.size()), ec);
    if (ec || !parser.is_header_done()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto router = make_router();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    asio::io_context ctx;
    Socket server(ctx), client(ctx);
    asio::local::connect_pair(server, client);
    std::string out;
    asio::co_spawn(ctx, serve(server, router), asio::detached);
    asio::co_spawn(ctx, send(client, input), asio::detached);
    asio::co_spawn(ctx, receive(client, out), asio::detached);
    // Returns when all three coroutines have ended. They hold references to the sockets, the input
    // and the output string, which must therefore outlive this call.
    ctx.run();
    check_h1_answer(input, out);
    return 0;
}
