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
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "http/body_budget.hpp"
#include "http/graceful_stop.hpp"
#include "http/h2.hpp"
#include "http/http.hpp"
#include "http/limits.hpp"
#include "strevalix/log.hpp"

namespace strevalix_host::http {

// What a connection's requests carry: the TLS client's certificate
// fingerprint and the TCP peer (neither on plain HTTP). `from` is where the
// connection came from, on every transport; it only decides whose share of
// the body budget the connection's bodies use and never reaches a request.
struct ConnectionInfo {
    std::optional<PeerCertFingerprint> peer_cert;
    std::optional<PeerAddr> peer_addr;
    boost::asio::ip::address from;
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
    // A handler stopped because its request went away has not failed.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return Response::text(503, "");
    SX_ERROR("strevalix_host::http", "request handler failed", strevalix::log::kv("error", what));
    co_return Response::text(500, "internal server error\n");
}

// Runs one I/O operation against a time limit. A late operation is
// cancelled and ends with `timed_out`.
template <class... T>
asio::awaitable<std::tuple<boost::system::error_code, T...>> within(
    std::chrono::steady_clock::duration limit,
    asio::awaitable<std::tuple<boost::system::error_code, T...>> op) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    auto r = co_await (std::move(op) || timer.async_wait(kTuple));
    if (r.index() == 0) co_return std::get<0>(std::move(r));
    std::tuple<boost::system::error_code, T...> late{};
    std::get<0>(late) = asio::error::timed_out;
    co_return late;
}

// While it lives, a stopping listener ends the connection's wait for a
// new request by cancelling the socket's operations.
struct IdleWake {
    template <class Stream>
    IdleWake(GracefulStop::Handle& handle, Stream& stream) : h(handle) {
        h.wake = [&stream] {
            boost::system::error_code ec;
            beast::get_lowest_layer(stream).cancel(ec);
        };
    }
    IdleWake(const IdleWake&) = delete;
    IdleWake& operator=(const IdleWake&) = delete;
    ~IdleWake() { h.wake = nullptr; }
    GracefulStop::Handle& h;
};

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

// Gives a client that is still sending a moment to read an answer that
// ends the connection.
template <class Stream>
asio::awaitable<void> linger(Stream& stream, const Limits& limits) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(stream.get_executor());
    limit.expires_after(limits.linger);
    co_await (discard_input(stream) || limit.async_wait(kTuple));
}

// Answers a request that will not be served and ends the connection,
// giving a client that is still sending a moment to read the answer.
template <class Stream>
asio::awaitable<void> refuse(Stream& stream, unsigned version, beast::http::status status,
                             std::string text, const Limits& limits) {
    namespace bh = beast::http;
    using namespace asio::experimental::awaitable_operators;
    bh::response<bh::string_body> res{status, version};
    res.set(bh::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(text);
    res.keep_alive(false);
    res.prepare_payload();
    auto [ec, n] = co_await within(limits.write_timeout, bh::async_write(stream, res, kTuple));
    if (ec) co_return;
    co_await linger(stream, limits);
}

// A request head the parser refused (as opposed to a connection that
// failed or ended).
inline bool malformed(const boost::system::error_code& ec) {
    namespace bh = beast::http;
    return ec && ec.category() == make_error_code(bh::error::bad_target).category() &&
           ec != bh::error::end_of_stream && ec != bh::error::partial_message;
}

// The request of a received head, with the connection's peer facts and
// no body.
template <class Fields>
Request request_head(const beast::http::request_header<Fields>& msg, const ConnectionInfo& info) {
    Request req;
    req.method_text = std::string(msg.method_string());
    req.method = parse_method(req.method_text);
    req.target = std::string(msg.target());
    req.version = Version::Http11;
    for (const auto& f : msg) req.headers.add(f.name_string(), std::string(f.value()));
    req.peer_cert = info.peer_cert;
    req.peer_addr = info.peer_addr;
    return req;
}

// Writes one HTTP/1.1 response; false when the write failed.
template <class Stream>
asio::awaitable<bool> write_h1(Stream& stream, Response resp, unsigned version, bool keep_alive,
                               bool head, const Limits& limits) {
    namespace bh = beast::http;
    bh::response<bh::string_body> res{static_cast<bh::status>(resp.status), version};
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
    auto [ec, n] = co_await within(limits.write_timeout, bh::async_write(stream, res, kTuple));
    co_return !ec;
}

// Reads on while a request is served, so that a peer that hangs up stops
// the request's handler; what the peer sends meanwhile (a pipelined
// request) stays in `buf`. Ends when the peer is gone, or once cancelled.
template <class Stream>
asio::awaitable<void> watch_hangup(Stream& stream, beast::flat_buffer& buf, const Limits& limits) {
    for (;;) {
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
        if (buf.size() >= limits.read_buffer_max()) {
            // No room to read into: wait for the handler alone.
            asio::steady_timer never(stream.get_executor(),
                                     std::chrono::steady_clock::time_point::max());
            co_await never.async_wait(kTuple);
            co_return;
        }
        auto [ec, n] = co_await stream.async_read_some(buf.prepare(4096), kTuple);
        if (ec) co_return;
        buf.commit(n);
    }
}

// The router's answer, or none when the peer hung up first (the handler
// is then cancelled). No time limit applies: a handler may wait as long
// as it needs while its peer stays.
template <class Stream>
asio::awaitable<std::optional<Response>> answer_while_connected(
    Stream& stream, beast::flat_buffer& buf, std::shared_ptr<const Router> router, Request req,
    const Limits& limits) {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (call_router(std::move(router), std::move(req)) ||
                       watch_hangup(stream, buf, limits));
    if (r.index() == 0) co_return std::get<0>(std::move(r));
    co_return std::nullopt;
}

// A request with a body to come waits for the body at most
// `body_timeout` from the end of its head, and only once the router's
// check of the head has passed (a route that takes no body refuses it
// here) and the body budget has room for it. The connection's place counts
// as serving only while the handler works on the whole request.
template <class Stream>
asio::awaitable<void> serve_h1(Stream& stream, beast::flat_buffer& buf, const ConnectionInfo& info,
                               std::shared_ptr<const Router> router, Limits limits,
                               std::shared_ptr<BodyBudget> budget, GracefulStop::Handle& stop) {
    namespace bh = beast::http;
    for (;;) {
        if (stop.stopping) co_return;
        // A kept-alive connection waits for the next request at most this long.
        if (buf.size() == 0) {
            IdleWake idle(stop, stream);
            auto [ec, n] = co_await within(limits.idle_timeout,
                                           stream.async_read_some(buf.prepare(4096), kTuple));
            if (ec) co_return;
            buf.commit(n);
        }
        bh::request_parser<bh::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits.max_header));
        // The declared length is checked here, so that the refusal can be
        // answered; the limit then holds for chunked bodies too.
        parser.body_limit(boost::none);
        // The whole head from its first byte (the first request's from
        // accept: the gate's watch).
        auto [ec, n] = co_await within(limits.header_timeout,
                                       bh::async_read_header(stream, buf, parser, kTuple));
        if (malformed(ec)) {
            co_await refuse(stream, 11, bh::status::bad_request, "bad request\n", limits);
            co_return;
        }
        if (ec) co_return;
        stop.head_received();
        const unsigned version = parser.get().version();
        // A transfer coding that does not end in chunked leaves the body's
        // end unknown: reading on would take the body for the next request.
        if (parser.get().count(bh::field::transfer_encoding) != 0 && !parser.chunked()) {
            co_await refuse(stream, version, bh::status::bad_request, "bad request\n", limits);
            co_return;
        }
        const auto declared = parser.content_length();
        if (declared && *declared > limits.max_body) {
            co_await refuse(stream, version, bh::status::payload_too_large, "payload too large\n",
                            limits);
            co_return;
        }
        parser.body_limit(limits.max_body);
        BodyBudget::Account charge = budget->account(info.from);
        if (parser.chunked() || declared.value_or(0) > 0) {
            Request head = request_head(parser.get(), info);
            if (auto early = router->check_before_body(head)) {
                if (co_await write_h1(stream, std::move(*early), version, false,
                                      head.method == Method::Head, limits))
                    co_await linger(stream, limits);
                co_return;
            }
            if (!charge.take(declared.value_or(limits.max_body))) {
                co_await refuse(stream, version, bh::status::service_unavailable,
                                "too many request bodies at once\n", limits);
                co_return;
            }
        }
        if (beast::iequals(parser.get()[bh::field::expect], "100-continue")) {
            bh::response<bh::empty_body> cont{bh::status::continue_, version};
            auto [wec, wn] =
                co_await within(limits.write_timeout, bh::async_write(stream, cont, kTuple));
            if (wec) co_return;
        }
        std::tie(ec, n) =
            co_await within(limits.body_timeout, bh::async_read(stream, buf, parser, kTuple));
        if (ec == bh::error::body_limit) {
            co_await refuse(stream, version, bh::status::payload_too_large, "payload too large\n",
                            limits);
            co_return;
        }
        if (ec) co_return;

        auto msg = parser.release();
        Request req = request_head(msg, info);
        req.body = std::move(msg.body());
        const bool head = req.method == Method::Head;

        stop.set_serving(true);
        auto answered =
            co_await answer_while_connected(stream, buf, router, std::move(req), limits);
        stop.set_serving(false);
        charge.give(charge.held());
        if (!answered) co_return;
        Response resp = std::move(*answered);
        // A request that was being served when the listener stopped gets
        // its answer, and the connection ends with it.
        const bool keep_alive = msg.keep_alive() && !stop.stopping;
        if (!co_await write_h1(stream, std::move(resp), version, keep_alive, head, limits) ||
            !keep_alive)
            co_return;
    }
}

template <class Stream>
struct H2Connection : std::enable_shared_from_this<H2Connection<Stream>> {
    H2Connection(Stream& s, ConnectionInfo i, std::shared_ptr<const Router> r, Limits l,
                 BodyBudget::Account account)
        : stream(s),
          session(l, head_check(i, r), std::move(account)),
          wake(s.get_executor()),
          hold(s.get_executor()),
          info(std::move(i)),
          router(std::move(r)),
          limits(l) {}

    Stream& stream;
    H2Session session;
    asio::steady_timer wake;  // the writer sleeps on it; cancel() wakes it
    asio::steady_timer hold;  // the reader parks on it after a fatal error
    bool closing = false;
    ConnectionInfo info;
    std::shared_ptr<const Router> router;
    Limits limits;
    // The running handlers by stream, each with the signal that stops it.
    std::map<std::int32_t, std::shared_ptr<asio::cancellation_signal>> running;
    // Told when handlers begin and end working on its requests, and when
    // the first header block has ended: the connection holds one place,
    // whatever its streams, and it is busy only while a handler works.
    std::function<void(bool)> serving;
    std::function<void()> head;
    bool busy = false;
    bool headed = false;

    void signal() { wake.cancel(); }

    void track() {
        if (!headed && session.header_blocks() > 0) {
            headed = true;
            if (head) head();
        }
        const bool now = !running.empty();
        if (now == busy) return;
        busy = now;
        if (serving) serving(now);
    }

    static HeadCheck head_check(const ConnectionInfo& info, std::shared_ptr<const Router> router) {
        return [info, router = std::move(router)](const Request& head) {
            Request seen = head;
            seen.peer_cert = info.peer_cert;
            seen.peer_addr = info.peer_addr;
            return router->check_before_body(seen);
        };
    }

    void dispatch() {
        for (auto& [id, req] : session.take_requests()) {
            const std::size_t body_bytes = req.body.size();
            if (running.size() >= limits.max_handlers || running.contains(id)) {
                session.refuse(id, body_bytes);
                continue;
            }
            req.peer_cert = info.peer_cert;
            req.peer_addr = info.peer_addr;
            auto stop = std::make_shared<asio::cancellation_signal>();
            running.emplace(id, stop);
            // The completion keeps the signal alive for as long as the
            // handler may look at it.
            asio::co_spawn(
                stream.get_executor(), call_router(router, std::move(req)),
                asio::bind_cancellation_slot(
                    stop->slot(), asio::bind_executor(stream.get_executor(),
                                                      [weak = this->weak_from_this(), id = id, stop,
                                                       body_bytes](std::exception_ptr, Response r) {
                                                          auto self = weak.lock();
                                                          if (!self) return;
                                                          self->running.erase(id);
                                                          self->session.release_body(body_bytes);
                                                          self->session.submit_response(
                                                              id, std::move(r));
                                                          self->track();
                                                          self->signal();
                                                      })));
        }
    }

    // Stops the handlers whose stream is gone.
    void stop_abandoned() {
        for (const auto id : session.take_abandoned()) {
            if (const auto it = running.find(id); it != running.end())
                it->second->emit(asio::cancellation_type::terminal);
        }
    }

    // No new streams: the open ones finish, then the connection ends.
    void drain() {
        session.drain();
        signal();
    }

    void stop_all() {
        for (auto& [id, stop] : running) stop->emit(asio::cancellation_type::terminal);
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
        stop_abandoned();
        dispatch();
        track();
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
                auto [ec, n] =
                    co_await within(self->limits.write_timeout,
                                    asio::async_write(self->stream, asio::buffer(out), kTuple));
                if (ec) co_return;
                continue;
            }
            if (self->closing || !self->session.alive()) co_return;
            self->wake.expires_at(asio::steady_timer::time_point::max());
            co_await self->wake.async_wait(kTuple);
        }
    }

    // Resets streams past their deadline, and ends a connection that has
    // had no request open for the idle limit or has left a header block
    // open past the head's limit. Never returns by itself.
    static asio::awaitable<void> watchdog(std::shared_ptr<H2Connection> self) {
        using clock = std::chrono::steady_clock;
        const auto& l = self->limits;
        const auto tick = std::max<clock::duration>(
            std::chrono::milliseconds(10),
            std::min({l.idle_timeout, l.header_timeout, l.body_timeout, l.write_timeout}) / 4);
        asio::steady_timer timer(self->stream.get_executor());
        auto busy_at = clock::now();
        for (;;) {
            timer.expires_after(tick);
            co_await timer.async_wait(kTuple);
            const auto now = clock::now();
            if (self->session.expire(now)) {
                self->stop_abandoned();
                self->signal();
            }
            self->track();
            const auto block = self->session.header_block_since();
            const bool head_late = block && now - *block >= l.header_timeout;
            if (!self->session.idle() || !self->running.empty()) busy_at = now;
            if (!self->closing && (head_late || now - busy_at >= l.idle_timeout)) {
                self->session.shut_down();
                self->closing = true;
                self->signal();
            }
        }
    }
};

template <class Stream>
asio::awaitable<void> serve_h2(Stream& stream, std::string initial, ConnectionInfo info,
                               std::shared_ptr<const Router> router, Limits limits,
                               std::shared_ptr<BodyBudget> budget, GracefulStop::Handle& stop) {
    using namespace asio::experimental::awaitable_operators;
    using Conn = H2Connection<Stream>;
    auto account = budget->account(info.from);
    auto conn = std::make_shared<Conn>(stream, std::move(info), std::move(router), limits,
                                       std::move(account));
    if (!conn->session.ok()) co_return;
    conn->serving = stop.serving;
    conn->head = stop.head;
    stop.wake = [weak = std::weak_ptr<Conn>(conn)] {
        if (const auto c = weak.lock()) c->drain();
    };
    struct Forget {
        GracefulStop::Handle& h;
        ~Forget() { h.wake = nullptr; }
    } forget{stop};
    if (stop.stopping) conn->drain();
    co_await (Conn::reader(conn, std::move(initial)) || Conn::writer(conn) || Conn::watchdog(conn));
    conn->stop_all();
}

}  // namespace detail

// Serves one connection until it closes or fails. Nothing is logged for
// connection errors. The request bodies it holds count against `budget`,
// shared by the listener's connections (without one, the connection has a
// budget of its own made from `limits`). Once `stop` is stopping, the
// connection takes no new request: an idle one ends at once, a busy one
// after answering what it serves.
template <class Stream>
boost::asio::awaitable<void> serve_connection(Stream& stream, ConnectionInfo info,
                                              std::shared_ptr<const Router> router,
                                              Limits limits = {},
                                              std::shared_ptr<BodyBudget> budget = {},
                                              std::shared_ptr<GracefulStop::Handle> stop = {}) {
    namespace d = detail;
    if (!budget) budget = BodyBudget::create(limits);
    if (!stop) stop = std::make_shared<GracefulStop::Handle>();
    boost::beast::flat_buffer buf(limits.read_buffer_max());
    for (;;) {
        const auto data = buf.cdata();
        const std::string_view have(static_cast<const char*>(data.data()), data.size());
        const std::size_t n = std::min(have.size(), d::kH2Preface.size());
        if (have.substr(0, n) != d::kH2Preface.substr(0, n)) {
            co_await d::serve_h1(stream, buf, info, std::move(router), limits, std::move(budget),
                                 *stop);
            co_return;
        }
        if (n == d::kH2Preface.size()) {
            co_await d::serve_h2(stream, std::string(have), std::move(info), std::move(router),
                                 limits, std::move(budget), *stop);
            co_return;
        }
        if (stop->stopping) co_return;
        d::IdleWake idle(*stop, stream);
        auto [ec, got] = co_await d::within(limits.idle_timeout,
                                            stream.async_read_some(buf.prepare(4096), d::kTuple));
        if (ec) co_return;
        buf.commit(got);
    }
}

}  // namespace strevalix_host::http
