// The accept loop of the host's TCP listeners: binds, then admits each
// connection through a ConnectionGate and hands it to a task of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error.hpp"
#include "http/connection_gate.hpp"
#include "http/graceful_stop.hpp"

namespace strevalix_host::http {

struct AcceptOptions {
    // First and last wait after a failed accept; doubles in between and
    // starts over after a successful accept.
    std::chrono::milliseconds backoff_min{std::chrono::milliseconds(50)};
    std::chrono::milliseconds backoff_max{std::chrono::seconds(1)};
    // Connections open at once, in all and from one source (an IPv4
    // address, an IPv6 /64). One more takes the place of a connection on
    // whose request no handler works, by the rule of ConnectionGate, or is
    // closed as soon as it is accepted when none may give way.
    std::size_t max_connections = 256;
    std::size_t max_connections_per_address = 32;
    // Once cancelled, how long the open connections may take to finish the
    // requests they serve and close.
    std::chrono::milliseconds stop_grace{0};
    // Called once the socket listens (before any connection is accepted).
    std::function<void()> on_listening;
};

struct ListenerNames {
    std::string_view protocol;    // "HTTPS": errors read "bind HTTPS {addr}"
    std::string_view log_target;  // where "{protocol} accept failed" goes
    // The command-line option that sets the address, named by a bind error
    // ("bind HTTPS {addr} (set with {option})"); empty when none does.
    std::string_view option = {};
};

// Called on the accepted socket's own strand executor with its admission
// ticket and its side of the listener's stop (which tells the ticket when a
// handler works on a request and when the first request's head has
// arrived); it starts the connection's task, which watches its socket with
// the ticket (ConnectionGate::Watch), and returns.
using StartConnection = std::function<void(boost::asio::ip::tcp::socket, ConnectionGate::Ticket,
                                           std::shared_ptr<GracefulStop::Handle>)>;

// Listens on `addr` until cancelled. Each socket is made on a new strand of
// the caller's executor, with TCP_NODELAY. Returns only with the bind error
// ("bind {protocol} {addr}"), or empty when cancelled: then the listener
// closes, its connections are asked to stop, and it waits up to
// `stop_grace` for them to close. An accept failure is logged at WARN
// ("{protocol} accept failed") and retried after a pause.
boost::asio::awaitable<Result<void>> accept_loop(boost::asio::ip::tcp::endpoint addr,
                                                 ListenerNames names, AcceptOptions options,
                                                 StartConnection start);

}  // namespace strevalix_host::http
