// Plain-HTTP serving (no TLS): the requests carry neither a client
// certificate nor a peer address.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error.hpp"
#include "http/accept_loop.hpp"
#include "http/http.hpp"
#include "http/limits.hpp"

namespace strevalix_host::http {

struct ServeHttpOptions {
    AcceptOptions accept;
    Limits limits;
};

// Listens on `addr` and serves `router` over HTTP/1.1 and HTTP/2 (prior
// knowledge) until cancelled, each connection as its own detached task on
// a strand of the caller's executor. Returns only with the bind error
// ("bind HTTP {addr}"), or empty when cancelled.
boost::asio::awaitable<Result<void>> serve_http(boost::asio::ip::tcp::endpoint addr, Router router,
                                                ServeHttpOptions options = {});

}  // namespace strevalix_host::http
