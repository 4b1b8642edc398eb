// The server side of one HTTP/2 connection as a plain state machine over
// nghttp2: bytes in, complete requests and bytes to send out. The I/O loop
// (connection.hpp) drives it from one strand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "http/http.hpp"

struct nghttp2_session;

namespace strevalix_host::http {

struct Limits {
    // Largest request body accepted; a larger one is answered 413.
    std::size_t max_body = 8 * 1024 * 1024;
    // Largest request head (all header names and values).
    std::size_t max_header = 64 * 1024;
    std::uint32_t max_concurrent_streams = 100;
};

class H2Session {
  public:
    explicit H2Session(Limits limits);
    ~H2Session();
    H2Session(const H2Session&) = delete;
    H2Session& operator=(const H2Session&) = delete;

    // False after a failed constructor (out of memory in nghttp2).
    bool ok() const { return session_ != nullptr; }

    // Feeds bytes read from the peer. False on a connection error (a GOAWAY
    // is queued; flush the output, then close).
    bool receive(std::span<const std::uint8_t> bytes);
    // Moves the bytes to send into `out` (appending). False on a fatal error.
    bool take_output(std::string& out);
    // Requests completed since the last call, with their stream ids.
    std::deque<std::pair<std::int32_t, Request>> take_requests();
    // Queues the response of a stream; a stream the peer has reset or
    // closed meanwhile is skipped.
    void submit_response(std::int32_t stream_id, Response response);
    // True while the peer or we still have something to say.
    bool alive() const;

  private:
    struct Stream {
        Request req;
        std::size_t header_bytes = 0;
        bool too_large = false;
        bool dispatched = false;
        bool head = false;  // a HEAD request: the response goes without its body
        // The response being sent: kept here until the stream closes.
        std::string body;
        std::size_t body_sent = 0;
    };

    struct Callbacks;
    friend struct Callbacks;

    void request_complete(std::int32_t stream_id);

    Limits limits_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
    std::deque<std::pair<std::int32_t, Request>> ready_;
};

}  // namespace strevalix_host::http
