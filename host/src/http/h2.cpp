/*
 * Runs an nghttp2 server session over memory buffers: receive() parses the peer's bytes, and the
 * callbacks this sets off fill a Stream per request, which moves to `ready_` at its end. Answers
 * return through submit_response(), and take_output() pulls the frames, reading bodies from the
 * stream records. Body bytes count in `held_` from arrival until a refusal, a closed stream or
 * release_body() drops them, and flow-control credit is withheld while that count is too high.
 * `dispatched` marks a stream whose request is settled: later data for it is discarded and its end
 * is ignored.
 */
#include "http/h2.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace strevalix_host::http {

namespace {

// Fields that describe one HTTP/1.1 hop and are forbidden in HTTP/2.
bool connection_specific(std::string_view name) {
    return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
           name == "transfer-encoding" || name == "upgrade";
}

}  // namespace

// nghttp2 calls these from inside receive() and take_output(), with `user` being the session. A
// stream can close during either, so no reference to a Stream may be kept across those calls.
struct H2Session::Callbacks {
    static H2Session& self(void* user) { return *static_cast<H2Session*>(user); }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        // Trailers come as HEADERS too, in another category; they must not replace the record that
        // holds the request.
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
            return 0;
        auto s = std::make_unique<Stream>();
        s->req.version = Version::Http2;
        s->deadline = std::chrono::steady_clock::time_point::max();
        self(user).streams_[frame->hd.stream_id] = std::move(s);
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                         std::uint8_t, void* user) {
        auto& h = self(user);
        const auto it = h.streams_.find(frame->hd.stream_id);
        if (it == h.streams_.end()) return 0;
        Stream& s = *it->second;
        // HTTP/2 counts 32 bytes on top of each field, so this sum fits the header list size
        // announced in the settings: `:path` with `/a` counts 5 + 2 + 32 = 39. Trailers add to the
        // same sum. Going over it resets this stream and leaves the connection up.
        s.header_bytes += namelen + valuelen + 32;
        if (s.header_bytes > h.limits_.max_header) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        const std::string_view n(reinterpret_cast<const char*>(name), namelen);
        std::string v(reinterpret_cast<const char*>(value), valuelen);
        if (n == ":method") {
            s.req.method = parse_method(v);
            s.req.method_text = std::move(v);
        } else if (n == ":path") {
            s.req.target = std::move(v);
        } else if (!n.empty() && n.front() == ':') {
            // :scheme and :authority carry nothing the routers use.
        } else {
            s.req.headers.add(n, std::move(v));
        }
        return 0;
    }

    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                             const std::uint8_t* data, std::size_t len, void* user) {
        auto& h = self(user);
        const auto it = h.streams_.find(stream_id);
        Stream* s = it == h.streams_.end() ? nullptr : it->second.get();
        // Data may still come for a stream that is gone, over its limit or settled. It is thrown
        // away, but its credit goes back, or the window shared with the other streams would shrink
        // for good.
        if (!s || s->too_large || s->dispatched) {
            h.received(stream_id, nullptr, len, false);
            return 0;
        }
        // A body of exactly max_body passes. With a limit of 10 and 8 bytes held, a chunk of 3
        // makes 11: the 8 are dropped and freed now, while the 413 waits for request_complete().
        // The size has to be read before the swap empties the body.
        if (s->req.body.size() + len > h.limits_.max_body) {
            s->too_large = true;
            h.drop_held(s->req.body.size());
            std::string().swap(s->req.body);
            h.received(stream_id, nullptr, len, false);
            return 0;
        }
        // Claimed before the bytes are stored. A chunk the account turns down never enters
        // `held_`, so refuse_unread() drops only what came earlier.
        if (!h.account_.take(len)) {
            h.received(stream_id, nullptr, len, false);
            h.refuse_unread(stream_id, *s);
            return 0;
        }
        s->req.body.append(reinterpret_cast<const char*>(data), len);
        h.received(stream_id, s, len, true);
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        const bool ends = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
        // A request without a body ends with its HEADERS frame, so it never passes head_complete()
        // and `before_body_` is not asked about it.
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) && ends) {
            self(user).request_complete(frame->hd.stream_id);
        } else if (frame->hd.type == NGHTTP2_HEADERS &&
                   frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            self(user).head_complete(frame->hd.stream_id);
        }
        return 0;
    }

    // Once the answer to a request refused from its head is out, the peer
    // is told to stop sending the body.
    static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        auto& h = self(user);
        // SETTINGS and PING acknowledgements use the same flag bit, but they travel on stream 0,
        // which has no record, so the lookup below drops them.
        if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
        const auto it = h.streams_.find(frame->hd.stream_id);
        if (it == h.streams_.end() || !it->second->unread) return 0;
        if (nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0)
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                      NGHTTP2_NO_ERROR);
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                               void* user) {
        auto& h = self(user);
        const auto it = h.streams_.find(stream_id);
        if (it != h.streams_.end()) {
            const Stream& s = *it->second;
            // Until dispatch the record owns its counted bytes. After it they have been dropped
            // already, or went along with the request into `ready_` and perhaps on to a handler.
            if (!s.dispatched) h.drop_held(s.req.body.size());
            if (s.dispatched && !s.responded) h.abandoned_.push_back(stream_id);
            h.streams_.erase(it);
        }
        // A request not yet taken goes with its stream; its body counted
        // until now.
        for (auto r = h.ready_.begin(); r != h.ready_.end();) {
            if (r->first == stream_id) {
                h.drop_held(r->second.body.size());
                // The id may have been added just above, but nobody took this request, so nobody
                // needs to hear that it was abandoned.
                std::erase(h.abandoned_, stream_id);
                r = h.ready_.erase(r);
            } else {
                ++r;
            }
        }
        // The stream's own withheld credit went with its record; its share of `owed_connection_`
        // remains and may be given back now.
        h.settle();
        return 0;
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf,
                             std::size_t length, std::uint32_t* data_flags, nghttp2_data_source*,
                             void* user) {
        auto& h = self(user);
        const auto it = h.streams_.find(stream_id);
        if (it == h.streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        Stream& s = *it->second;
        // A body of 20,000 bytes read with a `length` of 16,384 goes out as 16,384 and then 3,616.
        // The end is flagged on the call that copies the last bytes, so no empty frame has to
        // follow.
        const std::size_t n = std::min(length, s.body.size() - s.body_sent);
        std::memcpy(buf, s.body.data() + s.body_sent, n);
        s.body_sent += n;
        if (s.body_sent == s.body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }
};

H2Session::H2Session(Limits limits, HeadCheck before_body, BodyBudget::Account account)
    : limits_(limits),
      before_body_(std::move(before_body)),
      account_(std::move(account)),
      scan_(NGHTTP2_CLIENT_MAGIC_LEN) {
    // settle() withholds credit once `held_` plus one window exceeds the budget. With less than a
    // full body plus a window, a single large upload could stop before its end and wait for credit
    // that never comes.
    limits_.h2_body_budget = std::max(limits_.h2_body_budget, limits_.max_body + limits_.h2_window);
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Callbacks::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Callbacks::on_frame_send);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
        nghttp2_session_callbacks_del(cbs);
        return;
    }
    // Credit is given back by hand, as the body budget allows.
    nghttp2_option_set_no_auto_window_update(option, 1);
    const int rv = nghttp2_session_server_new2(&session_, cbs, this, option);
    nghttp2_option_del(option);
    // The session keeps its own copy of the callbacks and options, so both are freed before the
    // result is looked at, on success and failure alike.
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) {
        session_ = nullptr;
        return;
    }
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits_.max_header)},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, limits_.h2_window},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    // The initial window setting covers streams only; the connection's window, stream 0 here, has
    // to be set separately.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                          static_cast<std::int32_t>(limits_.h2_window));
}

H2Session::~H2Session() {
    if (session_) nghttp2_session_del(session_);
}

bool H2Session::receive(std::span<const std::uint8_t> bytes) {
    if (!session_) return false;
    // The scan must see the same bytes in the same order as nghttp2, since header_block_since()
    // and header_blocks() answer from it.
    scan_.feed(bytes, std::chrono::steady_clock::now());
    // No callback here asks for a pause, so a result that is not negative means the whole span was
    // taken in.
    const ssize_t rv = nghttp2_session_mem_recv(session_, bytes.data(), bytes.size());
    if (rv < 0) {
        // A bad preface or framing: say goodbye with the error, if we can.
        nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
        return false;
    }
    return true;
}

bool H2Session::take_output(std::string& out) {
    if (!session_) return false;
    for (;;) {
        const std::uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) return false;
        if (n == 0) return true;
        // nghttp2 owns `data` and keeps it only until the next call, so it is copied at once.
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
}

std::deque<std::pair<std::int32_t, Request>> H2Session::take_requests() {
    return std::exchange(ready_, {});
}

void H2Session::request_complete(std::int32_t stream_id) {
    const auto it = streams_.find(stream_id);
    // Already dispatched when the request was answered or refused before its end; the end of the
    // body then changes nothing.
    if (it == streams_.end() || it->second->dispatched) return;
    Stream& s = *it->second;
    s.dispatched = true;
    // Noted now because the request is moved away below, while submit_response() still has to
    // know.
    s.head = s.req.method == Method::Head;
    s.deadline = std::chrono::steady_clock::time_point::max();
    if (s.too_large) {
        submit_response(stream_id, Response::text(413, "payload too large\n"));
        return;
    }
    if (s.req.target.empty()) {
        // No handler will see this request, so no release_body() would follow for its bytes.
        drop_held(s.req.body.size());
        submit_response(stream_id, Response::text(400, "bad request\n"));
        return;
    }
    // The body stays counted in `held_`. Whoever takes the request gives the same number back
    // through refuse() or release_body(); if the stream closes first, on_stream_close() does it.
    ready_.emplace_back(stream_id, std::move(s.req));
}

void H2Session::submit_response(std::int32_t stream_id, Response response) {
    if (!session_) return;
    const auto it = streams_.find(stream_id);
    if (it == streams_.end()) return;
    Stream& s = *it->second;
    s.body = std::move(response.body);
    s.body_sent = 0;
    s.responded = true;
    s.deadline = std::chrono::steady_clock::now() + limits_.write_timeout;

    const std::string status = fmt::format("{}", response.status);
    std::vector<nghttp2_nv> nva;
    // `nva` holds bare pointers, so each string pushed must live until nghttp2_submit_response()
    // has copied it; hence the named variables for names and values.
    const std::string status_name = ":status";
    auto push = [&](const std::string& n, const std::string& v) {
        nva.push_back(
            nghttp2_nv{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(n.data())),
                       const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(v.data())),
                       n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    };
    // Pseudo-headers must come before ordinary fields in HTTP/2.
    push(status_name, status);
    // A length set by the handler gives way to the one counted from the body below.
    response.headers.remove("content-length");
    for (const auto& [n, v] : response.headers.fields()) {
        if (connection_specific(n)) continue;
        push(n, v);
    }
    // 204 and 304 carry no body and no length.
    const bool bodiless = response.status == 204 || response.status == 304;
    const std::string length_name = "content-length";
    const std::string length = fmt::format("{}", s.body.size());
    if (!bodiless) push(length_name, length);
    // Cleared only after the length was taken: a HEAD answer with a 12-byte body still says 12 but
    // sends none of it. An empty body means no provider, and the headers then end the stream.
    if (s.head || bodiless) s.body.clear();
    nghttp2_data_provider provider{};
    provider.read_callback = &Callbacks::read_body;
    // nghttp2 copies the header block here; the body is read from the
    // stream record as flow control allows.
    nghttp2_submit_response(session_, stream_id, nva.data(), nva.size(),
                            s.body.empty() ? nullptr : &provider);
}

void H2Session::received(std::int32_t stream_id, Stream* stream, std::size_t len, bool kept) {
    // Discarded bytes return stream and connection credit together; `stream` may be null on this
    // path only.
    if (!kept) {
        nghttp2_session_consume(session_, stream_id, len);
        return;
    }
    held_ += len;
    stream->owed += len;
    owed_connection_ += len;
    settle();
}

void H2Session::settle() {
    // The added window stands for what the peer may still send on credit it already has. With a
    // budget of 300 and a window of 64, credit flows while at most 236 bytes are held; above that
    // it piles up in `owed` until drop_held() calls here again.
    if (!session_ || held_ + limits_.h2_window > limits_.h2_body_budget) return;
    for (auto& [id, s] : streams_) {
        if (s->owed == 0) continue;
        nghttp2_session_consume_stream(session_, id, s->owed);
        s->owed = 0;
    }
    if (owed_connection_ > 0) nghttp2_session_consume_connection(session_, owed_connection_);
    owed_connection_ = 0;
}

void H2Session::refuse(std::int32_t stream_id, std::size_t body_bytes) {
    // Keeps on_stream_close() from listing the stream as abandoned, since the caller knows its
    // fate already.
    if (const auto it = streams_.find(stream_id); it != streams_.end())
        it->second->responded = true;
    if (session_)
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_REFUSED_STREAM);
    // Done even when the stream is gone: once the request was taken, on_stream_close() no longer
    // accounts for its body.
    release_body(body_bytes);
}

void H2Session::release_body(std::size_t body_bytes) {
    drop_held(body_bytes);
}

void H2Session::drop_held(std::size_t bytes) {
    // Clamped so that `held_` cannot wrap below zero; the account gets back the same clamped
    // number.
    bytes = std::min(held_, bytes);
    held_ -= bytes;
    account_.give(bytes);
    settle();
}

void H2Session::head_complete(std::int32_t stream_id) {
    const auto it = streams_.find(stream_id);
    if (it == streams_.end() || it->second->dispatched) return;
    Stream& s = *it->second;
    s.deadline = std::chrono::steady_clock::now() + limits_.body_timeout;
    // Asked before any body byte is read, so a request that has no room is refused ahead of
    // `before_body_`.
    if (account_.spent()) {
        refuse_unread(stream_id, s);
        return;
    }
    // A request without a target skips the check and gets its 400 from request_complete() once its
    // body has ended.
    if (!before_body_ || s.req.target.empty()) return;
    auto answer = before_body_(s.req);
    if (!answer) return;
    // From here on_data_chunk() throws the body away and request_complete() does nothing, while
    // `unread` has on_frame_send() reset the stream after the answer.
    s.dispatched = true;
    s.unread = true;
    s.head = s.req.method == Method::Head;
    submit_response(stream_id, std::move(*answer));
}

void H2Session::refuse_unread(std::int32_t stream_id, Stream& stream) {
    drop_held(stream.req.body.size());
    std::string().swap(stream.req.body);
    // The record stays until nghttp2 closes the stream. Meanwhile `dispatched` has further data
    // discarded, and `responded` keeps the id out of `abandoned_`, as no handler ever had the
    // request.
    stream.dispatched = true;
    stream.responded = true;
    stream.deadline = std::chrono::steady_clock::now() + limits_.write_timeout;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_REFUSED_STREAM);
}

std::vector<std::int32_t> H2Session::take_abandoned() {
    return std::exchange(abandoned_, {});
}

bool H2Session::expire(std::chrono::steady_clock::time_point now) {
    if (!session_) return false;
    bool any = false;
    for (auto& [id, s] : streams_) {
        if (s->deadline > now) continue;
        // Keeps the next call from resetting the stream again while the reset waits to be sent.
        // The reset is only queued here, so no record is erased during the loop.
        s->deadline = std::chrono::steady_clock::time_point::max();
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        any = true;
    }
    return any;
}

void H2Session::shut_down() {
    if (session_) nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
}

void H2Session::drain() {
    if (!session_) return;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
}

bool H2Session::alive() const {
    // Both turn false once the GOAWAY of shut_down() is out, or after drain() when the last open
    // stream has ended.
    return session_ &&
           (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_));
}

}  // namespace strevalix_host::http
