// Serving HTTP on one connected byte stream (TLS or plain): the first bytes
// decide between HTTP/1.1 and HTTP/2 (the HTTP/2 connection preface), then
// every request goes through the router with the connection's peer facts.
//
// Everything here runs on the stream's executor, which must be a strand (or
// a single-threaded context): the HTTP/2 reader, writer and the request
// handlers of one connection interleave on it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "http/h2.hpp"
#include "http/http.hpp"
#include "strevalix/log.hpp"

namespace strevalix_host::http {

struct ConnectionInfo {
    std::optional<PeerCertFingerprint> peer_cert;
    PeerAddr peer_addr;
};

namespace detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Runs the router; a handler that throws answers 500 and the connection
// goes on.
inline asio::awaitable<Response> call_router(std::shared_ptr<const Router> router, Request req) {
    std::string what;
    try {
        co_return co_await router->handle(std::move(req));
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "unknown exception";
    }
    SX_ERROR("strevalix_host::http", "request handler failed", strevalix::log::kv("error", what));
    co_return Response::text(500, "internal server error\n");
}

// Reads and drops what the peer still sends, for at most a moment, so that
// a refusal reaches a client that is still uploading.
template <class Stream>
asio::awaitable<void> discard_input(Stream& stream) {
    std::array<char, 16384> sink;
    std::size_t total = 0;
    while (total < (64u << 20)) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
        if (ec) co_return;
        total += n;
    }
}

template <class Stream>
asio::awaitable<void> refuse_too_large(Stream& stream, unsigned version) {
    namespace bh = beast::http;
    using namespace asio::experimental::awaitable_operators;
    bh::response<bh::string_body> res{bh::status::payload_too_large, version};
    res.set(bh::field::content_type, "text/plain; charset=utf-8");
    res.body() = "payload too large\n";
    res.keep_alive(false);
    res.prepare_payload();
    auto [ec, n] = co_await bh::async_write(stream, res, kTuple);
    if (ec) co_return;
    asio::steady_timer limit(stream.get_executor());
    limit.expires_after(std::chrono::seconds(2));
    co_await (discard_input(stream) || limit.async_wait(kTuple));
}

template <class Stream>
asio::awaitable<void> serve_h1(Stream& stream, beast::flat_buffer& buf, const ConnectionInfo& info,
                               std::shared_ptr<const Router> router, Limits limits) {
    namespace bh = beast::http;
    for (;;) {
        bh::request_parser<bh::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits.max_header));
        // The declared length is checked here, so that the refusal can be
        // answered; the limit then holds for chunked bodies too.
        parser.body_limit(boost::none);
        auto [ec, n] = co_await bh::async_read_header(stream, buf, parser, kTuple);
        if (ec) co_return;
        const auto declared = parser.content_length();
        if (declared && *declared > limits.max_body) {
            co_await refuse_too_large(stream, parser.get().version());
            co_return;
        }
        parser.body_limit(limits.max_body);
        if (parser.get()[bh::field::expect] == "100-continue") {
            bh::response<bh::empty_body> cont{bh::status::continue_, parser.get().version()};
            auto [wec, wn] = co_await bh::async_write(stream, cont, kTuple);
            if (wec) co_return;
        }
        std::tie(ec, n) = co_await bh::async_read(stream, buf, parser, kTuple);
        if (ec == bh::error::body_limit) {
            co_await refuse_too_large(stream, parser.get().version());
            co_return;
        }
        if (ec) co_return;

        auto msg = parser.release();
        Request req;
        req.method_text = std::string(msg.method_string());
        req.method = parse_method(req.method_text);
        req.target = std::string(msg.target());
        req.version = Version::Http11;
        for (const auto& f : msg) req.headers.add(f.name_string(), std::string(f.value()));
        req.body = std::move(msg.body());
        req.peer_cert = info.peer_cert;
        req.peer_addr = info.peer_addr;
        const bool keep_alive = msg.keep_alive();
        const bool head = req.method == Method::Head;

        Response resp = co_await call_router(router, std::move(req));

        bh::response<bh::string_body> res{static_cast<bh::status>(resp.status), msg.version()};
        for (const auto& [name, value] : resp.headers.fields()) {
            if (name == "content-length" || name == "transfer-encoding" || name == "connection")
                continue;
            res.insert(name, value);
        }
        res.keep_alive(keep_alive);
        // 1xx, 204 and 304 carry no body and no length.
        const bool bodiless = resp.status < 200 || resp.status == 204 || resp.status == 304;
        if (!bodiless) res.content_length(resp.body.size());
        if (!head && !bodiless) res.body() = std::move(resp.body);
        auto [wec, wn] = co_await bh::async_write(stream, res, kTuple);
        if (wec || !keep_alive) co_return;
    }
}

template <class Stream>
struct H2Connection : std::enable_shared_from_this<H2Connection<Stream>> {
    H2Connection(Stream& s, ConnectionInfo i, std::shared_ptr<const Router> r, Limits limits)
        : stream(s),
          session(limits),
          wake(s.get_executor()),
          hold(s.get_executor()),
          info(std::move(i)),
          router(std::move(r)) {}

    Stream& stream;
    H2Session session;
    asio::steady_timer wake;  // the writer sleeps on it; cancel() wakes it
    asio::steady_timer hold;  // the reader parks on it after a fatal error
    bool closing = false;
    ConnectionInfo info;
    std::shared_ptr<const Router> router;

    void signal() { wake.cancel(); }

    void dispatch() {
        for (auto& [id, req] : session.take_requests()) {
            req.peer_cert = info.peer_cert;
            req.peer_addr = info.peer_addr;
            asio::co_spawn(
                stream.get_executor(), call_router(router, std::move(req)),
                asio::bind_executor(stream.get_executor(), [weak = this->weak_from_this(), id = id](
                                                               std::exception_ptr, Response r) {
                    if (auto self = weak.lock()) {
                        self->session.submit_response(id, std::move(r));
                        self->signal();
                    }
                }));
        }
    }

    // Feeds bytes; on a protocol error stops reading and lets the writer
    // flush the GOAWAY.
    asio::awaitable<bool> feed(std::span<const std::uint8_t> bytes) {
        if (!session.receive(bytes)) {
            closing = true;
            signal();
            hold.expires_at(asio::steady_timer::time_point::max());
            co_await hold.async_wait(kTuple);
            co_return false;
        }
        dispatch();
        signal();
        co_return true;
    }

    static asio::awaitable<void> reader(std::shared_ptr<H2Connection> self, std::string initial) {
        if (!co_await self->feed(
                {reinterpret_cast<const std::uint8_t*>(initial.data()), initial.size()}))
            co_return;
        std::array<std::uint8_t, 16384> buf;
        for (;;) {
            auto [ec, n] = co_await self->stream.async_read_some(asio::buffer(buf), kTuple);
            if (ec) co_return;
            if (!co_await self->feed({buf.data(), n})) co_return;
        }
    }

    static asio::awaitable<void> writer(std::shared_ptr<H2Connection> self) {
        std::string out;
        for (;;) {
            out.clear();
            if (!self->session.take_output(out)) co_return;
            if (!out.empty()) {
                auto [ec, n] = co_await asio::async_write(self->stream, asio::buffer(out), kTuple);
                if (ec) co_return;
                continue;
            }
            if (self->closing || !self->session.alive()) co_return;
            self->wake.expires_at(asio::steady_timer::time_point::max());
            co_await self->wake.async_wait(kTuple);
        }
    }
};

template <class Stream>
asio::awaitable<void> serve_h2(Stream& stream, std::string initial, ConnectionInfo info,
                               std::shared_ptr<const Router> router, Limits limits) {
    using namespace asio::experimental::awaitable_operators;
    using Conn = H2Connection<Stream>;
    auto conn = std::make_shared<Conn>(stream, std::move(info), std::move(router), limits);
    if (!conn->session.ok()) co_return;
    co_await (Conn::reader(conn, std::move(initial)) || Conn::writer(conn));
}

}  // namespace detail

// Serves one connection until it closes or fails. Nothing is logged for
// connection errors.
template <class Stream>
boost::asio::awaitable<void> serve_connection(Stream& stream, ConnectionInfo info,
                                              std::shared_ptr<const Router> router,
                                              Limits limits = {}) {
    namespace d = detail;
    boost::beast::flat_buffer buf;
    for (;;) {
        const auto data = buf.cdata();
        const std::string_view have(static_cast<const char*>(data.data()), data.size());
        const std::size_t n = std::min(have.size(), d::kH2Preface.size());
        if (have.substr(0, n) != d::kH2Preface.substr(0, n)) {
            co_await d::serve_h1(stream, buf, info, std::move(router), limits);
            co_return;
        }
        if (n == d::kH2Preface.size()) {
            co_await d::serve_h2(stream, std::string(have), std::move(info), std::move(router),
                                 limits);
            co_return;
        }
        auto [ec, got] = co_await stream.async_read_some(buf.prepare(4096), d::kTuple);
        if (ec) co_return;
        buf.commit(got);
    }
}

}  // namespace strevalix_host::http
