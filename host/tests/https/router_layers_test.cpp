// The router features the management API stands on: layers that also cover
// a path's 405, HEAD beside GET in Allow, nesting under a prefix, merging,
// and decoded captures.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/http.hpp"

namespace {

namespace asio = boost::asio;
using namespace strevalix_host;

// Drives one request through the router on an io_context of its own, so each call is synchronous
// and independent of the others. The raw method text is kept beside the parsed value, which lets a
// test send a method such as PROPFIND. An exception that escapes the router comes out of `get()`
// in the calling test.
http::Response run(const http::Router& router, std::string method, std::string target) {
    asio::io_context ioc;
    http::Request req;
    req.method_text = method;
    req.method = http::parse_method(method);
    req.target = std::move(target);
    // `co_spawn` only queues the coroutine. It makes progress inside `ioc.run()`, which returns
    // once no work is left, so `get()` finds the result ready. Calling `get()` before `run()`
    // would block forever.
    auto fut = asio::co_spawn(ioc, router.handle(std::move(req)), asio::use_future);
    ioc.run();
    return fut.get();
}

// Answers with what the handler saw: the path and the captures.
http::SyncHandler echo(std::string tag) {
    // The tag is captured by value because the handler outlives this call. The path is printed as
    // the handler receives it, without the query and still percent-encoded, while the captures are
    // printed decoded, so one body shows both forms.
    return [tag](http::Request& q) {
        std::string out = tag + " " + std::string(q.path());
        for (const auto& [k, v] : q.path_params) out += " " + k + "=" + v;
        return http::Response::text(200, out);
    };
}

// A layer that records the path it saw and refuses "/api/v1/locked".
struct Recorder {
    // Layers write here through a captured `this`, so a Recorder must outlive each use of the
    // router that holds its layer, and must not be moved once `layer()` was called.
    std::vector<std::string> seen;
    http::Middleware layer() {
        return [this](http::Request req, http::Handler next) -> asio::awaitable<http::Response> {
            // Recorded before the refusal and before `req` is moved into `next`, so refused
            // requests count too and the path is still readable.
            seen.emplace_back(req.method_text + " " + std::string(req.path()));
            // Returning without calling `next` ends the request here: the "locked" handler never
            // runs and the body stays "no".
            if (req.path() == "/api/v1/locked") co_return http::Response::text(401, "no");
            co_return co_await next(std::move(req));
        };
    }
};

// Builds the routes under test without a layer. GET and DELETE share `/items/{id}`, which gives
// that path an Allow list of more than one registered method. Callers add their layer to the
// result, after the routes exist.
http::Router api() {
    http::Router inner;
    inner.route(http::Method::Get, "/health", echo("health"));
    inner.route(http::Method::Get, "/locked", echo("locked"));
    inner.route(http::Method::Get, "/items/{id}", echo("item"));
    inner.route(http::Method::Delete, "/items/{id}", echo("drop"));
    inner.route(http::Method::Post, "/items/{id}/approve", echo("approve"));
    http::Router outer;
    outer.nest("/api/v1", std::move(inner));
    return outer;
}

TEST(RouterLayers, NestedRoutesSeeThePrefixInLayersAndNotInHandlers) {
    Recorder rec;
    http::Router r = api();
    r.layer(rec.layer());
    struct Case {
        const char* method;
        const char* target;
        unsigned status;
        const char* body;
    };
    const std::vector<Case> cases{
        {"GET", "/api/v1/health?x=1", 200, "health /health"},
        {"GET", "/api/v1/items/a%3Ab%20c", 200, "item /items/a%3Ab%20c id=a:b c"},
        {"DELETE", "/api/v1/items/%C3%A9", 200, "drop /items/%C3%A9 id=\xC3\xA9"},
        {"POST", "/api/v1/items/7/approve", 200, "approve /items/7/approve id=7"},
        {"GET", "/api/v1/locked", 401, "no"},
        // Static segments match undecoded.
        {"GET", "/api/v1/%68ealth", 404, ""},
        {"GET", "/health", 404, ""},
        {"GET", "/api/v1", 404, ""},
        {"GET", "/api/v1/health/", 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const auto resp = run(r, c.method, c.target);
        EXPECT_EQ(resp.status, c.status);
        // The 404 rows carry an empty body only as a filler, so just the 200 and 401 bodies are
        // compared.
        if (c.status == 200 || c.status == 401) {
            EXPECT_EQ(resp.body, c.body);
        }
    }
    // The layer ran for every routed request, with the full path, and never
    // for the fallback's paths.
    EXPECT_EQ(rec.seen, (std::vector<std::string>{
                            "GET /api/v1/health",
                            "GET /api/v1/items/a%3Ab%20c",
                            "DELETE /api/v1/items/%C3%A9",
                            "POST /api/v1/items/7/approve",
                            "GET /api/v1/locked",
                        }));
}

TEST(RouterLayers, WrongMethodPassesTheLayerBeforeItsAnswer) {
    Recorder rec;
    http::Router r = api();
    r.layer(rec.layer());
    // `/locked` has only a GET route, yet the POST gets the layer's 401 and not a 405: the layer
    // answers first and hides which methods exist.
    auto refused = run(r, "POST", "/api/v1/locked");
    EXPECT_EQ(refused.status, 401u);
    auto wrong = run(r, "POST", "/api/v1/health");
    EXPECT_EQ(wrong.status, 405u);
    EXPECT_EQ(wrong.headers.get("allow"), "GET, HEAD");
    auto two = run(r, "PUT", "/api/v1/items/3");
    EXPECT_EQ(two.status, 405u);
    // HEAD is listed right after the GET that implies it, then DELETE in the order the routes were
    // added.
    EXPECT_EQ(two.headers.get("allow"), "GET, HEAD, DELETE");
    auto odd = run(r, "PROPFIND", "/api/v1/items/3");
    EXPECT_EQ(odd.status, 405u);
    auto head = run(r, "HEAD", "/api/v1/items/3");
    EXPECT_EQ(head.status, 200u);
    // All five requests reached the layer, including the three answered with 405.
    EXPECT_EQ(rec.seen.size(), 5u);
}

TEST(RouterLayers, UndecodableCaptureIsRefusedAfterTheLayer) {
    Recorder rec;
    http::Router r = api();
    r.layer(rec.layer());
    // Three ways to fail UTF-8: a byte that never occurs in it, a lead byte without its
    // continuation, and an encoded surrogate (U+D800).
    for (const char* target :
         {"/api/v1/items/%FF", "/api/v1/items/%C3", "/api/v1/items/%ED%A0%80"}) {
        SCOPED_TRACE(target);
        const auto resp = run(r, "GET", target);
        EXPECT_EQ(resp.status, 400u);
        EXPECT_EQ(resp.headers.get("content-type"), "text/plain; charset=utf-8");
        EXPECT_NE(resp.body.find("`id`"), std::string::npos) << resp.body;
    }
    EXPECT_EQ(rec.seen.size(), 3u);
    // Captures that would step outside one segment too.
    EXPECT_EQ(run(r, "GET", "/api/v1/items/a%2Fb").status, 400u);
    // Decodes to "..", which is refused although it holds no slash.
    EXPECT_EQ(run(r, "GET", "/api/v1/items/%2e%2e").status, 400u);
    EXPECT_EQ(rec.seen.size(), 5u);
}

// A path whose handler checks its ids itself gets every decodable capture,
// through nesting; the other captures of the router keep the refusal.
TEST(RouterLayers, HandlerCheckedCapturesReachTheHandlerDecoded) {
    http::Router inner;
    inner.route(http::Method::Get, "/files/{id}", echo("file"));
    inner.route(http::Method::Delete, "/files/{id}", echo("drop"));
    inner.route(http::Method::Get, "/items/{id}", echo("item"));
    // Names the path as the inner router knows it, before nesting adds the prefix. One call covers
    // both the GET and the DELETE on it.
    inner.handler_checks_captures("/files/{id}");
    http::Router r;
    r.nest("/api/v1", std::move(inner));
    struct Row {
        const char* method;
        const char* target;
        unsigned status;
        const char* body;  // nullptr: not checked
    };
    const Row rows[] = {
        {"GET", "/api/v1/files/..", 200, "file /files/.. id=.."},
        {"GET", "/api/v1/files/%2e%2e", 200, "file /files/%2e%2e id=.."},
        {"DELETE", "/api/v1/files/..%2Fvictim", 200, "drop /files/..%2Fvictim id=../victim"},
        {"GET", "/api/v1/files/a%20b", 200, "file /files/a%20b id=a b"},
        {"GET", "/api/v1/files/%00", 200, nullptr},
        // Not UTF-8 after decoding: still the router's answer.
        {"GET", "/api/v1/files/%FF", 400, nullptr},
        // Other paths keep the refusal.
        {"GET", "/api/v1/items/a%2Fb", 400, "bad request\n"},
        {"GET", "/api/v1/items/%2e%2e", 400, "bad request\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        const auto resp = run(r, row.method, row.target);
        EXPECT_EQ(resp.status, row.status);
        if (row.body) {
            EXPECT_EQ(resp.body, row.body);
        }
    }
    // The decoded capture is a single NUL byte, so the expected string needs an explicit length:
    // 15 characters up to the end of the path, 4 for " id=" and 1 for the NUL. Built from the bare
    // literal it would stop at 19, which is why the table row leaves its body unchecked.
    EXPECT_EQ(run(r, "GET", "/api/v1/files/%00").body, std::string("file /files/%00 id=\0", 20));
    // Naming a path that has no route throws, so a mistyped pattern cannot go unnoticed.
    EXPECT_THROW(http::Router().handler_checks_captures("/nowhere"), std::logic_error);
}

// Order matters here: the layer goes on first, then one route arrives by `merge` and another by
// `route`. Neither passes the layer, even though the second lies under `/api/v1`, and nor does the
// fallback, so the recorder stays empty.
TEST(RouterLayers, LayersCoverOnlyRoutesPresentWhenAdded) {
    Recorder rec;
    http::Router r = api();
    r.layer(rec.layer());
    http::Router docs;
    docs.route(http::Method::Get, "/api/docs", echo("docs"));
    r.merge(std::move(docs));
    r.route(http::Method::Get, "/api/v1/openapi.json", echo("spec"));
    r.fallback(http::Handler([](http::Request) -> asio::awaitable<http::Response> {
        http::Response resp;
        resp.status = 404;
        co_return resp;
    }));
    EXPECT_EQ(run(r, "GET", "/api/docs").body, "docs /api/docs");
    EXPECT_EQ(run(r, "GET", "/api/v1/openapi.json").body, "spec /api/v1/openapi.json");
    // No route matches, so the custom fallback answers. The empty body shows that its response
    // goes out unchanged.
    const auto missing = run(r, "GET", "/api/v1/nothing");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_TRUE(missing.body.empty());
    EXPECT_TRUE(rec.seen.empty());
}

TEST(RouterLayers, MalformedTablesStopConstruction) {
    auto ok = [] { return echo("x"); };
    EXPECT_THROW(http::Router().route(http::Method::Get, "health", ok()), std::logic_error);
    EXPECT_THROW(http::Router().route(http::Method::Get, "/a/:id", ok()), std::logic_error);
    EXPECT_THROW(http::Router().route(http::Method::Get, "/a/*rest", ok()), std::logic_error);
    EXPECT_THROW(http::Router().route(http::Method::Get, "/a/{}", ok()), std::logic_error);
    EXPECT_THROW(http::Router().route(http::Method::Get, "/a/x{id}", ok()), std::logic_error);
    // A second method on the same path is accepted; only repeating a method and path pair throws.
    http::Router twice;
    twice.route(http::Method::Get, "/a", ok());
    twice.route(http::Method::Delete, "/a", ok());
    EXPECT_THROW(twice.route(http::Method::Get, "/a", ok()), std::logic_error);
    // A nesting prefix has to start with a slash, name at least one segment and hold neither
    // captures nor wildcards.
    for (const char* prefix : {"", "/", "api", "/api/{v}", "/api/*"}) {
        SCOPED_TRACE(prefix);
        EXPECT_THROW(http::Router().nest(prefix, http::Router()), std::logic_error);
    }
}

TEST(RouterLayers, JoinPath) {
    EXPECT_EQ(http::join_path("/api/v1", "/health"), "/api/v1/health");
    // An inner "/" or empty path yields the bare prefix, with no trailing slash.
    EXPECT_EQ(http::join_path("/api/v1", "/"), "/api/v1");
    EXPECT_EQ(http::join_path("/api/v1", ""), "/api/v1");
    // Slashes meeting at the seam collapse into one, here three of them.
    EXPECT_EQ(http::join_path("/api/", "//x"), "/api/x");
}

}  // namespace
