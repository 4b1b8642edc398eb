// The server side of one HTTP/2 connection as a plain state machine over
// nghttp2: bytes in, complete requests and bytes to send out. The I/O loop
// (connection.hpp) drives it from one strand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "http/body_budget.hpp"
#include "http/h2_frames.hpp"
#include "http/http.hpp"
#include "http/limits.hpp"

struct nghttp2_session;

namespace strevalix_host::http {

class H2Session {
  public:
    // `before_body` sees the head of every request whose body is to come
    // (its answer is sent with the body unread); the bodies held count
    // against `account` too.
    explicit H2Session(Limits limits, HeadCheck before_body = {}, BodyBudget::Account account = {});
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

    // Refuses a request taken from take_requests() (REFUSED_STREAM); its
    // body no longer counts.
    void refuse(std::int32_t stream_id, std::size_t body_bytes);
    // A handler has ended: the body it held no longer counts.
    void release_body(std::size_t body_bytes);
    // Streams whose request was handed out and that closed before their
    // response was submitted (reset by the peer, or expired).
    std::vector<std::int32_t> take_abandoned();
    // Resets streams past their deadline: a body not received within its
    // time from the end of the head, a response not delivered within its
    // time. True when any was reset.
    bool expire(std::chrono::steady_clock::time_point now);
    // No stream is open.
    bool idle() const { return streams_.empty(); }
    // When the header block the peer has begun and not yet ended began
    // (nothing else may come until it ends), or nothing.
    std::optional<std::chrono::steady_clock::time_point> header_block_since() const {
        return scan_.open_since();
    }
    // Header blocks the peer has ended so far.
    std::uint64_t header_blocks() const { return scan_.blocks_ended(); }
    // Ends the connection with GOAWAY (NO_ERROR).
    void shut_down();
    // Says GOAWAY (NO_ERROR) naming the last stream taken: the open streams
    // finish, then the session is no longer alive.
    void drain();
    // Request body bytes held now (buffered and handed out).
    std::size_t held_body() const { return held_; }

  private:
    struct Stream {
        Request req;
        std::size_t header_bytes = 0;
        bool too_large = false;
        bool dispatched = false;
        bool head = false;  // a HEAD request: the response goes without its body
        bool responded = false;
        // Answered from its head: the rest of the body is not wanted.
        bool unread = false;
        // Reset when passed: receiving the body, then delivering the
        // response; none while the head comes (the connection's deadline)
        // or the handler runs.
        std::chrono::steady_clock::time_point deadline;
        // Received bytes whose stream-level credit is still held back.
        std::size_t owed = 0;
        // The response being sent: kept here until the stream closes.
        std::string body;
        std::size_t body_sent = 0;
    };

    struct Callbacks;
    friend struct Callbacks;

    void request_complete(std::int32_t stream_id);
    // The head of a request with a body to come has arrived.
    void head_complete(std::int32_t stream_id);
    // Refuses a stream whose request was not handed out (REFUSED_STREAM)
    // and drops what it holds.
    void refuse_unread(std::int32_t stream_id, Stream& stream);
    // Received body bytes no longer held.
    void drop_held(std::size_t bytes);
    // Counts received body bytes and gives flow-control credit back while
    // the held bodies stay within the budget.
    void received(std::int32_t stream_id, Stream* stream, std::size_t len, bool kept);
    void settle();

    Limits limits_;
    HeadCheck before_body_;
    BodyBudget::Account account_;
    nghttp2_session* session_ = nullptr;
    H2FrameScan scan_;
    std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
    std::deque<std::pair<std::int32_t, Request>> ready_;
    std::vector<std::int32_t> abandoned_;
    std::size_t held_ = 0;
    std::size_t owed_connection_ = 0;
};

}  // namespace strevalix_host::http
