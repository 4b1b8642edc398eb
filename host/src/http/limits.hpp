// What one HTTP connection may cost the host: sizes, time limits and, for
// HTTP/2, the request bodies and handlers it may hold at once. Every read
// and write of a connection races one of these limits, so a slow or silent
// peer is dropped instead of holding a connection forever.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace strevalix_host::http {

struct Limits {
    // Largest request body accepted; a larger one is answered 413.
    std::size_t max_body = 8 * 1024 * 1024;
    // Largest request head (all header names and values).
    std::size_t max_header = 64 * 1024;
    std::uint32_t max_concurrent_streams = 32;

    // Every wait on the peer has a deadline that trickling cannot extend.
    // From accept until the whole head of the first request has arrived
    // (HTTP/1.1 head, or HTTP/2 header block with its CONTINUATIONs), a TLS
    // handshake included; a connection without one by then is closed.
    std::chrono::milliseconds first_request_timeout{std::chrono::seconds(5)};
    // Waiting for the first byte of the next request on a kept-alive
    // connection, or an HTTP/2 connection with no request open.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
    // The whole head of a later request from its first byte; an HTTP/2
    // header block from its first frame (the connection ends when it runs
    // out: nothing else may come until the block ends).
    std::chrono::milliseconds header_timeout{std::chrono::seconds(5)};
    // A whole request body from the end of its head.
    std::chrono::milliseconds body_timeout{std::chrono::seconds(10)};
    // Every write; on HTTP/2 also the delivery of one response (a peer
    // that takes no answer, or gives no window for it, is cut off by then).
    std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
    // After an answer that ends the connection, reading and dropping what a
    // client still sends, so that the answer reaches it.
    std::chrono::milliseconds linger{std::chrono::seconds(2)};

    // HTTP/2: request body bytes one connection holds at once (buffered and
    // in the hands of running handlers); past it the peer gets no more
    // flow-control credit until handlers finish. Never less than one
    // largest body plus one window.
    std::size_t h2_body_budget = 16 * 1024 * 1024;
    // HTTP/2 receive window of each stream and of the connection.
    std::uint32_t h2_window = 1024 * 1024;
    // HTTP/2: handlers running at once for one connection, counting those
    // whose stream is gone but which have not ended yet; further requests
    // are refused with REFUSED_STREAM.
    std::size_t max_handlers = 32;

    // Request body bytes every connection of a listener holds at once, in
    // all and from one peer address (an IPv6 peer by its /64). An HTTP/2
    // stream whose body does not fit is refused with REFUSED_STREAM, an
    // HTTP/1.1 request with 503. Never less than one largest body.
    std::size_t server_body_budget = 64 * 1024 * 1024;
    std::size_t address_body_budget = 24 * 1024 * 1024;

    // The read buffer never grows past this: a request head plus some
    // room for a chunk header or trailer.
    std::size_t read_buffer_max() const { return max_header + 64 * 1024; }
};

}  // namespace strevalix_host::http
