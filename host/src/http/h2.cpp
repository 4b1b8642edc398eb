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

struct H2Session::Callbacks {
    static H2Session& self(void* user) { return *static_cast<H2Session*>(user); }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
            return 0;
        auto s = std::make_unique<Stream>();
        s->req.version = Version::Http2;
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
        if (it == h.streams_.end()) return 0;
        Stream& s = *it->second;
        if (s.too_large) return 0;
        if (s.req.body.size() + len > h.limits_.max_body) {
            s.too_large = true;
            std::string().swap(s.req.body);
            return 0;
        }
        s.req.body.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
            self(user).request_complete(frame->hd.stream_id);
        }
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                               void* user) {
        auto& h = self(user);
        h.streams_.erase(stream_id);
        std::erase_if(h.ready_, [&](const auto& r) { return r.first == stream_id; });
        return 0;
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf,
                             std::size_t length, std::uint32_t* data_flags, nghttp2_data_source*,
                             void* user) {
        auto& h = self(user);
        const auto it = h.streams_.find(stream_id);
        if (it == h.streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        Stream& s = *it->second;
        const std::size_t n = std::min(length, s.body.size() - s.body_sent);
        std::memcpy(buf, s.body.data() + s.body_sent, n);
        s.body_sent += n;
        if (s.body_sent == s.body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }
};

H2Session::H2Session(Limits limits) : limits_(limits) {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Callbacks::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::on_stream_close);
    const int rv = nghttp2_session_server_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) {
        session_ = nullptr;
        return;
    }
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits_.max_header)},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
}

H2Session::~H2Session() {
    if (session_) nghttp2_session_del(session_);
}

bool H2Session::receive(std::span<const std::uint8_t> bytes) {
    if (!session_) return false;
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
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
}

std::deque<std::pair<std::int32_t, Request>> H2Session::take_requests() {
    return std::exchange(ready_, {});
}

void H2Session::request_complete(std::int32_t stream_id) {
    const auto it = streams_.find(stream_id);
    if (it == streams_.end() || it->second->dispatched) return;
    Stream& s = *it->second;
    s.dispatched = true;
    s.head = s.req.method == Method::Head;
    if (s.too_large) {
        submit_response(stream_id, Response::text(413, "payload too large\n"));
        return;
    }
    if (s.req.target.empty()) {
        submit_response(stream_id, Response::text(400, "bad request\n"));
        return;
    }
    ready_.emplace_back(stream_id, std::move(s.req));
}

void H2Session::submit_response(std::int32_t stream_id, Response response) {
    if (!session_) return;
    const auto it = streams_.find(stream_id);
    if (it == streams_.end()) return;
    Stream& s = *it->second;
    s.body = std::move(response.body);
    s.body_sent = 0;

    const std::string status = fmt::format("{}", response.status);
    std::vector<nghttp2_nv> nva;
    const std::string status_name = ":status";
    auto push = [&](const std::string& n, const std::string& v) {
        nva.push_back(
            nghttp2_nv{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(n.data())),
                       const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(v.data())),
                       n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    };
    push(status_name, status);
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
    if (s.head || bodiless) s.body.clear();
    nghttp2_data_provider provider{};
    provider.read_callback = &Callbacks::read_body;
    // nghttp2 copies the header block here; the body is read from the
    // stream record as flow control allows.
    nghttp2_submit_response(session_, stream_id, nva.data(), nva.size(),
                            s.body.empty() ? nullptr : &provider);
}

bool H2Session::alive() const {
    return session_ &&
           (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_));
}

}  // namespace strevalix_host::http
