/*
 * Listens on one address and hands each admitted connection to the start callback until the
 * coroutine is cancelled. Every accepted socket passes the ConnectionGate, which applies the total
 * and per-address limits, and is then entered in GracefulStop so that a later stop can reach it.
 * Cancellation during an accept or a backoff pause leads to let_connections_finish and a
 * successful result; only a failed bind sequence returns an error.
 */
#include "http/accept_loop.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/http.hpp"
#include "strevalix/log.hpp"

namespace strevalix_host::http {

namespace asio = boost::asio;

namespace {

// Errors come back as values to test instead of exceptions.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The end of a cancelled listener: no new connections, the open ones asked
// to finish what they serve, and a bounded wait for them to close. The
// caller has reset its cancellation state, so that this can wait.
asio::awaitable<void> let_connections_finish(asio::ip::tcp::acceptor& acceptor, GracefulStop& stops,
                                             const ConnectionGate& gate,
                                             std::chrono::milliseconds grace) {
    boost::system::error_code ec;
    acceptor.close(ec);
    // The acceptor is closed first, so no newcomer arrives after the open connections are told to
    // stop.
    stops.begin();
    const auto until = std::chrono::steady_clock::now() + grace;
    asio::steady_timer tick(co_await asio::this_coro::executor);
    // Polls every 20 ms and returns at the deadline even if connections remain open.
    while (gate.open() > 0 && std::chrono::steady_clock::now() < until) {
        tick.expires_after(std::chrono::milliseconds(20));
        co_await tick.async_wait(kTuple);
    }
}

}  // namespace

asio::awaitable<Result<void>> accept_loop(asio::ip::tcp::endpoint addr, ListenerNames names,
                                          AcceptOptions options, StartConnection start) {
    const auto executor = co_await asio::this_coro::executor;

    asio::ip::tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(addr.protocol(), ec);
    // Has to precede bind to take effect. Each step runs only if the last succeeded, so ec keeps
    // the first failure.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(addr, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::string where = fmt::format("bind {} {}", names.protocol, PeerAddr{addr}.to_string());
        if (!names.option.empty()) where += fmt::format(" (set with {})", names.option);
        co_return err(Error(ec.message()).context(std::move(where)));
    }
    if (options.on_listening) options.on_listening();

    auto gate = ConnectionGate::create(
        {.total = options.max_connections, .per_source = options.max_connections_per_address});
    GracefulStop stops;
    const std::string failed = fmt::format("{} accept failed", names.protocol);
    auto backoff = options.backoff_min;
    asio::steady_timer pause(executor);
    for (;;) {
        // A strand per connection keeps its handlers from running concurrently while connections
        // stay independent.
        asio::ip::tcp::socket socket(asio::make_strand(executor));
        auto [aec] = co_await acceptor.async_accept(socket, kTuple);
        if (aec == asio::error::operation_aborted) {
            const auto state = co_await asio::this_coro::cancellation_state;
            // An abort without a cancellation request is treated as an ordinary accept failure
            // below. After a real one the state must be reset, or the waits of the shutdown would
            // fail at once.
            if (state.cancelled() != asio::cancellation_type::none) {
                co_await asio::this_coro::reset_cancellation_state();
                co_await let_connections_finish(acceptor, stops, *gate, options.stop_grace);
                co_return Result<void>{};
            }
        }
        if (aec) {
            SX_WARN(names.log_target, failed, strevalix::log::kv("error", aec.message()));
            // A persistent failure (say, out of descriptors) must not spin.
            pause.expires_after(backoff);
            auto [pec] = co_await pause.async_wait(kTuple);
            // Nothing else cancels or re-arms this timer, so an abort here means the listener was
            // cancelled.
            if (pec == asio::error::operation_aborted) {
                co_await asio::this_coro::reset_cancellation_state();
                co_await let_connections_finish(acceptor, stops, *gate, options.stop_grace);
                co_return Result<void>{};
            }
            // With a minimum of 50 ms and a maximum of 300, the pauses run 50, 100, 200, 300, 300;
            // a successful accept starts over.
            backoff = std::min(backoff * 2, options.backoff_max);
            continue;
        }
        backoff = options.backoff_min;
        const auto peer = socket.remote_endpoint(aec);
        // The peer may already be gone; the socket closes as it leaves scope.
        if (aec) continue;
        auto ticket = gate->admit(peer.address(), socket.get_executor());
        if (!ticket) continue;  // over a limit: closed at once
        socket.set_option(asio::ip::tcp::no_delay(true), aec);
        auto stop = stops.enter(socket.get_executor());
        // Both hooks are taken before the ticket is moved into start.
        stop->serving = ticket->serving_hook();
        stop->head = ticket->head_hook();
        start(std::move(socket), std::move(*ticket), std::move(stop));
    }
}

}  // namespace strevalix_host::http
