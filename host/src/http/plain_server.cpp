/*
 * Serves plain TCP connections, one detached coroutine per socket. serve_http wraps the router and
 * the body budget in shared pointers, builds a start callback that captures them, and then waits
 * in the accept loop that calls it. Each call spawns a run_connection, which owns its socket,
 * ticket and stop handle until the connection ends.
 */
#include "http/plain_server.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "http/connection.hpp"

namespace strevalix_host::http {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> run_connection(asio::ip::tcp::socket socket,
                                     std::shared_ptr<const Router> router, Limits limits,
                                     ConnectionGate::Ticket ticket,
                                     std::shared_ptr<BodyBudget> budget,
                                     std::shared_ptr<GracefulStop::Handle> stop) {
    // The deadline counts from the start of this coroutine. The named local keeps the watch alive
    // until the coroutine returns, and it is destroyed before the socket and ticket parameters.
    const auto watch =
        ticket.watch(socket, std::chrono::steady_clock::now() + limits.first_request_timeout);
    ConnectionInfo info;
    boost::system::error_code ec;
    // A peer that has already gone makes this lookup fail; info then keeps its defaults and the
    // connection is still served.
    const auto peer = socket.remote_endpoint(ec);
    if (!ec) {
        info.from = peer.address();
        info.peer_addr = PeerAddr{peer};
    }
    co_await serve_connection(socket, std::move(info), std::move(router), limits, std::move(budget),
                              std::move(stop));
    // Errors go into ec and are ignored, since the peer may have closed first.
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

}  // namespace

asio::awaitable<Result<void>> serve_http(asio::ip::tcp::endpoint addr, Router router,
                                         ServeHttpOptions options) {
    auto shared_router = std::make_shared<const Router>(std::move(router));
    const Limits limits = options.limits;
    // The listener's connections share one budget of buffered request bodies.
    auto budget = BodyBudget::create(limits);
    // Built before the co_await: g++ 12 destroys a capturing lambda
    // written inside a co_await expression twice.
    StartConnection start = [shared_router, limits, budget](
                                asio::ip::tcp::socket socket, ConnectionGate::Ticket ticket,
                                std::shared_ptr<GracefulStop::Handle> stop) {
        // Read before the call below, whose arguments move the socket away.
        const auto executor = socket.get_executor();
        // An exception that escapes a connection ends in the empty handler, so it does not reach
        // the thread running the executor.
        asio::co_spawn(executor,
                       run_connection(std::move(socket), shared_router, limits, std::move(ticket),
                                      budget, std::move(stop)),
                       [](std::exception_ptr) {});
    };
    auto loop = accept_loop(addr, ListenerNames{"HTTP", "strevalix_host::http"}, options.accept,
                            std::move(start));
    co_return co_await std::move(loop);
}

}  // namespace strevalix_host::http
