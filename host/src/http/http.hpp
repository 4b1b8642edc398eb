// Request and response types shared by every HTTP front of the host, and a
// small router. The same types carry HTTP/1.1 and HTTP/2 requests, so a
// router never knows which protocol brought a request.
//
// Handlers are coroutines on the connection's executor (a strand of the
// multi-thread runtime). They must not block: long waits are co_awaited
// (timers, channels), blocking work is handed to a thread pool.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error.hpp"

namespace strevalix_host::http {

enum class Method : std::uint8_t { Get, Head, Post, Put, Delete, Patch, Options, Other };

// "GET" -> Method::Get; anything unknown is Other.
Method parse_method(std::string_view text);
std::string_view method_name(Method m);

enum class Version : std::uint8_t { Http11, Http2 };

// Lower-case hex SHA-256 of the DER of the client's first TLS certificate.
struct PeerCertFingerprint {
    std::string hex;
    // Fingerprints compare without regard to ASCII letter case.
    bool matches(std::string_view other) const;
    bool operator==(const PeerCertFingerprint&) const = default;
};

// The TCP peer of the connection a request came on.
struct PeerAddr {
    boost::asio::ip::tcp::endpoint endpoint;
    // "1.2.3.4:5" or "[::1]:5".
    std::string to_string() const;
    bool operator==(const PeerAddr&) const = default;
};

// Header fields in arrival order. Names are stored in lower case; look-ups
// ignore case.
class Headers {
  public:
    std::optional<std::string_view> get(std::string_view name) const;
    std::vector<std::string_view> get_all(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    // Replaces every field of that name with one.
    void set(std::string_view name, std::string value);
    void add(std::string_view name, std::string value);
    void remove(std::string_view name);
    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

  private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
    Method method = Method::Get;
    std::string method_text;  // as sent ("GET", "PROPFIND", ...)
    std::string target;       // path and query exactly as sent
    Version version = Version::Http11;
    Headers headers;
    std::string body;
    // Set by the TLS server for every request; absent fingerprint = the
    // client presented no certificate.
    std::optional<PeerCertFingerprint> peer_cert;
    std::optional<PeerAddr> peer_addr;
    // Filled by the router from "{name}" segments of the matched pattern,
    // percent-decoded.
    std::map<std::string, std::string, std::less<>> path_params;

    // The target up to "?" (not decoded).
    std::string_view path() const;
    // The raw text after "?" (empty when there is none).
    std::string_view query() const;
    // Query pairs, form-decoded ("+" is a space, %XX escapes), in order.
    std::vector<std::pair<std::string, std::string>> query_params() const;
    // The first value of a query parameter.
    std::optional<std::string> query_param(std::string_view name) const;
    std::optional<std::string_view> path_param(std::string_view name) const;
};

struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;

    static Response text(unsigned status, std::string body,
                         std::string content_type = "text/plain; charset=utf-8");
};

// The status code that answers a failure of KIND: 404 not found, 400
// invalid input, 409 conflict, 503 unavailable, 500 anything else.
unsigned status_for(ErrorKind kind);

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;
// Looks at the head of a request whose body is still to come: an answer
// given here is sent at once and the body is never read.
using HeadCheck = std::function<std::optional<Response>(const Request& head)>;
using SyncHandler = std::function<Response(Request&)>;
// Runs in front of a route: answers itself or passes the request to `next`.
using Middleware = std::function<boost::asio::awaitable<Response>(Request, Handler next)>;
// Words a refusal of the router's own: its status and its message.
using Rejection = std::function<Response(unsigned status, std::string_view message)>;

// Routes by method and path. A pattern begins with "/"; its segments are
// matched byte for byte, undecoded, except "{name}" captures, which match
// one non-empty segment and reach the handler percent-decoded in
// `path_params` (a capture that does not decode to UTF-8, or whose decoded
// text holds "/", control characters (NUL included) or is "..", is answered
// with a plain-text 400 instead of the handler; the route's layers run
// first; a path marked with `handler_checks_captures` keeps only the UTF-8
// check). HEAD falls back to the GET route
// of the same path. A known path with another method gets 405 with an Allow
// header (GET also names HEAD); unknown paths get the fallback (404 by
// default). Building a router with a malformed pattern or a method twice on
// one path throws std::logic_error.
class Router {
  public:
    Router& route(Method method, std::string pattern, Handler handler);
    Router& route(Method method, std::string pattern, SyncHandler handler);
    Router& fallback(Handler handler);
    // The body of the router's own refusals (an unknown path when there is
    // no fallback, a method the path does not serve, a refused capture);
    // plain text by default. Nesting and merging keep this router's.
    Router& rejections(Rejection make);
    // The captures of `pattern` (a path routed already) reach its handlers
    // decoded even when they hold "/", control characters or are "..": for
    // handlers that hold every id to a rule of their own and answer a
    // refused one themselves. Nesting and merging keep the mark.
    Router& handler_checks_captures(std::string_view pattern);

    // Wraps every route present now, each method's handler and the path's
    // 405 answer, in `layer` (the last layer added runs first). Routes added
    // later and the fallback are not wrapped.
    Router& layer(Middleware layer);
    // Serves every route of `inner` under `prefix` ("/api/v1"): the prefix is
    // removed from the request path after the layers, before the handler.
    // The inner fallback is dropped.
    Router& nest(std::string_view prefix, Router inner);
    // Takes over every route of `other`; the fallback stays this router's
    // (or becomes other's when this one has none).
    Router& merge(Router other);

    // Checks the head of every request that carries a body, before the
    // body is read (see HeadCheck). Merging keeps this router's check (or
    // takes other's when this one has none); nesting drops the inner one.
    Router& before_body(HeadCheck check);
    // The answer of the check, or nothing when there is none or it passes.
    std::optional<Response> check_before_body(const Request& head) const;

    boost::asio::awaitable<Response> handle(Request req) const;

  private:
    struct PathRoute {
        std::string pattern;
        std::vector<std::string> segments;
        std::vector<std::pair<Method, Handler>> methods;
        std::vector<Middleware> layers;  // innermost first
        std::string strip;               // prefix removed before the handler
        bool handler_checks = false;     // see handler_checks_captures
    };
    static bool safe_capture(std::string_view value);
    PathRoute& path_route(std::string pattern);
    static bool match(const PathRoute& r, const std::vector<std::string_view>& segs);
    static boost::asio::awaitable<Response> run_layers(const PathRoute& r, std::size_t depth,
                                                       Request req, const Handler& inner);
    std::vector<PathRoute> routes_;
    Response reject(unsigned status, std::string_view message) const;
    Handler fallback_;
    Rejection rejection_;
    HeadCheck before_body_;
};

// A route pattern as the router matches it: the request path, undecoded,
// has as many segments as the pattern; a "{name}" segment matches any
// non-empty segment and every other segment matches itself byte for byte.
class PathPattern {
  public:
    explicit PathPattern(std::string_view pattern);
    bool matches(std::string_view path) const;

  private:
    std::vector<std::string> segments_;
};

// Joins a prefix and a pattern: "/api/v1" + "/health" is "/api/v1/health",
// "/api/v1" + "/" is "/api/v1", "/a/" + "/b" is "/a/b".
std::string join_path(std::string_view prefix, std::string_view path);

// Decodes %XX escapes (and "+" as a space when `plus_is_space`); an invalid
// escape is kept as written.
std::string percent_decode(std::string_view in, bool plus_is_space);

}  // namespace strevalix_host::http
