// Peers that misbehave on purpose: a blocking TLS client that can come from
// any loopback address, an HTTP/2 client over nghttp2 driven by hand, and a
// look at the process's own memory.
#pragma once

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace sxtest {

// Resident memory of this process, in bytes.
inline std::size_t rss_bytes() {
    std::ifstream in("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Heap bytes this process has allocated and not freed: the sanitizer's
// count when one runs (its quarantine keeps freed memory resident), else
// the C library's.
inline std::size_t heap_in_use_bytes() {
    if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
}

// A TCP connection from `source` to the loopback address of its family
// (127.0.0.1 or ::1) at `port`; -1 on failure.
inline int connect_from(const char* source, unsigned short port) {
    sockaddr_storage from{}, to{};
    socklen_t len = 0;
    int family = AF_INET;
    auto* from6 = reinterpret_cast<sockaddr_in6*>(&from);
    auto* to6 = reinterpret_cast<sockaddr_in6*>(&to);
    if (inet_pton(AF_INET6, source, &from6->sin6_addr) == 1) {
        family = AF_INET6;
        from6->sin6_family = AF_INET6;
        to6->sin6_family = AF_INET6;
        to6->sin6_port = htons(port);
        to6->sin6_addr = in6addr_loopback;
        len = sizeof(sockaddr_in6);
    } else {
        auto* from4 = reinterpret_cast<sockaddr_in*>(&from);
        auto* to4 = reinterpret_cast<sockaddr_in*>(&to);
        from4->sin_family = AF_INET;
        inet_pton(AF_INET, source, &from4->sin_addr);
        to4->sin_family = AF_INET;
        to4->sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &to4->sin_addr);
        len = sizeof(sockaddr_in);
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), len) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the peer closes `fd` (end of stream or reset) within `limit`.
inline bool closed_within(int fd, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    }
}

// A blocking TLS client. Reads and writes give up after `io_limit`.
class TlsClient {
  public:
    struct Options {
        const char* source = "127.0.0.1";
        int version = 0;  // 0: any
        bool tickets = true;
        X509* cert = nullptr;
        EVP_PKEY* key = nullptr;
        std::vector<X509*> chain;
        std::chrono::milliseconds io_limit{5000};
    };

    TlsClient(unsigned short port, Options o) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (o.version) {
            SSL_CTX_set_min_proto_version(ctx_, o.version);
            SSL_CTX_set_max_proto_version(ctx_, o.version);
        }
        if (!o.tickets) SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
        if (o.cert) {
            SSL_CTX_use_certificate(ctx_, o.cert);
            SSL_CTX_use_PrivateKey(ctx_, o.key);
            for (X509* c : o.chain) SSL_CTX_add1_chain_cert(ctx_, c);
        }
        fd_ = connect_from(o.source, port);
        if (fd_ < 0) return;
        timeval tv{o.io_limit.count() / 1000,
                   static_cast<suseconds_t>(o.io_limit.count() % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        ok_ = SSL_connect(ssl_) == 1;
        ERR_clear_error();
    }
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;
    ~TlsClient() {
        if (ssl_) SSL_free(ssl_);
        if (fd_ >= 0) ::close(fd_);
        SSL_CTX_free(ctx_);
    }

    bool ok() const { return ok_; }
    int fd() const { return fd_; }
    SSL* ssl() const { return ssl_; }

    // False once the connection fails.
    bool send(std::string_view data) {
        while (!data.empty()) {
            const int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
            if (n <= 0) {
                ERR_clear_error();
                return false;
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Everything until the server closes or `io_limit` passes without data.
    std::string read_all() {
        std::string out;
        char buf[16384];
        int n;
        while ((n = SSL_read(ssl_, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<std::size_t>(n));
        ERR_clear_error();
        return out;
    }

    // One read: what came, empty at the end or on a failure.
    std::string read_some() {
        char buf[16384];
        const int n = SSL_read(ssl_, buf, sizeof buf);
        ERR_clear_error();
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

  private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool ok_ = false;
};

// An HTTP/2 client session over a TlsClient or a plain socket (h2c by
// prior knowledge), pumped by hand.
class H2Client {
  public:
    // Bytes each request body produces (never ending when `endless`).
    bool endless_bodies = false;
    // With endless bodies: each stream stops after this many bytes without
    // ending its body (0: no stop).
    std::size_t body_cap = 0;
    // Request bodies announced and never sent: the HEADERS go without
    // END_STREAM and no DATA follows.
    bool stalled_bodies = false;
    std::size_t data_sent = 0;
    std::map<std::int32_t, std::size_t> sent_on;   // stream id -> body bytes sent
    std::map<std::int32_t, std::uint32_t> closed;  // stream id -> error code
    std::map<std::int32_t, unsigned> status;
    std::map<std::int32_t, std::string> bodies;  // stream id -> response body

    // `window`: the initial window of each stream, for the server's DATA.
    explicit H2Client(TlsClient& tls, std::uint32_t window = 1 << 20)
        : fd_(tls.fd()),
          send_([&tls](std::string_view bytes) { return tls.send(bytes); }),
          read_([&tls] { return tls.read_some(); }),
          buffered_([&tls] { return SSL_pending(tls.ssl()) > 0; }) {
        start(window);
    }
    // Over a connected plain socket, which the caller owns.
    explicit H2Client(int fd, std::uint32_t window = 1 << 20)
        : fd_(fd),
          fd_is_tls_(false),
          send_([fd](std::string_view bytes) {
              return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                     static_cast<ssize_t>(bytes.size());
          }),
          read_([fd] {
              char buf[16384];
              const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
              return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
          }),
          buffered_([] { return false; }) {
        start(window);
    }
    H2Client(const H2Client&) = delete;
    H2Client& operator=(const H2Client&) = delete;
    ~H2Client() { nghttp2_session_del(session_); }

    nghttp2_session* session() { return session_; }

    std::int32_t request(const std::string& method, const std::string& path, bool with_body) {
        return submit(method, path, {}, with_body, nullptr);
    }
    // A request with `fields` and the whole of `body`.
    std::int32_t request(const std::string& method, const std::string& path,
                         const std::vector<std::pair<std::string, std::string>>& fields,
                         std::string body) {
        auto owned = std::make_unique<std::string>(std::move(body));
        const auto id = submit(method, path, fields, true, owned.get());
        if (id > 0) given_[id] = std::move(owned);
        return id;
    }

    // Sends what is queued and reads what comes for `duration`. False once
    // the connection is gone.
    bool pump(std::chrono::milliseconds duration) {
        const auto end = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < end) {
            const std::uint8_t* data = nullptr;
            ssize_t n;
            while ((n = nghttp2_session_mem_send(session_, &data)) > 0) {
                if (!send_({reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)}))
                    return false;
            }
            if (n < 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (!buffered_() && ::poll(&p, 1, 20) <= 0) continue;
            const std::string in = read_();
            if (in.empty()) return false;
            if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(in.data()),
                                         in.size()) < 0)
                return false;
        }
        return true;
    }

    // Pumps until each of `ids` has closed or `limit` passes; false on a
    // lost connection or at the limit.
    bool pump_until_closed(const std::vector<std::int32_t>& ids, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (std::all_of(ids.begin(), ids.end(), [&](auto id) { return closed.contains(id); }))
                return true;
            if (!pump(std::chrono::milliseconds(50))) break;
        }
        return std::all_of(ids.begin(), ids.end(), [&](auto id) { return closed.contains(id); });
    }

  private:
    void start(std::uint32_t window) {
        nghttp2_session_callbacks* cbs = nullptr;
        nghttp2_session_callbacks_new(&cbs);
        nghttp2_session_callbacks_set_on_stream_close_callback(
            cbs, [](nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
                static_cast<H2Client*>(user)->closed[id] = code;
                return 0;
            });
        nghttp2_session_callbacks_set_on_header_callback(
            cbs, [](nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* name,
                    std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                    std::uint8_t, void* user) {
                if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status")
                    static_cast<H2Client*>(user)->status[f->hd.stream_id] = static_cast<unsigned>(
                        std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen)));
                return 0;
            });
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
            cbs, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                    std::size_t len, void* user) {
                static_cast<H2Client*>(user)->bodies[id].append(reinterpret_cast<const char*>(data),
                                                                len);
                return 0;
            });
        nghttp2_session_client_new(&session_, cbs, this);
        nghttp2_session_callbacks_del(cbs);
        nghttp2_settings_entry s{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window};
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &s, 1);
    }

    std::int32_t submit(const std::string& method, const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& extra,
                        bool with_body, std::string* given) {
        const std::string scheme = fd_is_tls_ ? "https" : "http", authority = "x";
        std::vector<std::pair<std::string, std::string>> fields = {
            {":method", method}, {":path", path}, {":scheme", scheme}, {":authority", authority}};
        fields.insert(fields.end(), extra.begin(), extra.end());
        std::vector<nghttp2_nv> nva;
        for (const auto& [n, v] : fields) {
            nva.push_back(
                {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(n.data())),
                 const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(v.data())),
                 n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
        }
        nghttp2_data_provider body{};
        body.source.ptr = given;
        body.read_callback = [](nghttp2_session*, std::int32_t id, std::uint8_t* buf,
                                std::size_t length, std::uint32_t* flags,
                                nghttp2_data_source* source, void* user) -> ssize_t {
            auto* self = static_cast<H2Client*>(user);
            auto& sent = self->sent_on[id];
            if (auto* whole = static_cast<std::string*>(source->ptr)) {
                const std::size_t n = std::min(length, whole->size() - sent);
                std::memcpy(buf, whole->data() + sent, n);
                sent += n;
                if (sent == whole->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
                return static_cast<ssize_t>(n);
            }
            if (self->stalled_bodies) return NGHTTP2_ERR_DEFERRED;
            if (!self->endless_bodies) {
                *flags |= NGHTTP2_DATA_FLAG_EOF;
                return 0;
            }
            if (self->body_cap) length = std::min(length, self->body_cap - sent);
            if (length == 0) return NGHTTP2_ERR_DEFERRED;
            std::memset(buf, 'b', length);
            self->data_sent += length;
            sent += length;
            return static_cast<ssize_t>(length);
        };
        return nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                      with_body ? &body : nullptr, nullptr);
    }

    int fd_ = -1;
    bool fd_is_tls_ = true;
    std::function<bool(std::string_view)> send_;
    std::function<std::string()> read_;
    std::function<bool()> buffered_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::unique_ptr<std::string>> given_;
};

}  // namespace sxtest
