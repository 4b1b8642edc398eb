// Bytes of peers that stop where a real client would not: HTTP/2 frames
// written by hand (a header block left open, a stream whose body never
// comes), a TLS ClientHello to send a byte at a time, a thread that
// trickles bytes to many connections at once, and a watch over many
// connections for the moment the server closes each.
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace sxtest {

namespace h2wire {

constexpr std::uint8_t kData = 0x0;
constexpr std::uint8_t kHeaders = 0x1;
constexpr std::uint8_t kSettings = 0x4;
constexpr std::uint8_t kContinuation = 0x9;
constexpr std::uint8_t kEndStream = 0x1;
constexpr std::uint8_t kEndHeaders = 0x4;

inline std::string preface() {
    return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
}

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                         std::string_view payload) {
    std::string out;
    const std::size_t n = payload.size();
    out += static_cast<char>((n >> 16) & 0xff);
    out += static_cast<char>((n >> 8) & 0xff);
    out += static_cast<char>(n & 0xff);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    out += static_cast<char>((stream >> 24) & 0x7f);
    out += static_cast<char>((stream >> 16) & 0xff);
    out += static_cast<char>((stream >> 8) & 0xff);
    out += static_cast<char>(stream & 0xff);
    out += payload;
    return out;
}

// An HPACK integer whose first byte holds `first` above a `prefix`-bit part.
inline void hpack_int(std::string& out, std::uint8_t first, int prefix, std::size_t value) {
    const std::size_t max = (std::size_t{1} << prefix) - 1;
    if (value < max) {
        out += static_cast<char>(first | value);
        return;
    }
    out += static_cast<char>(first | max);
    value -= max;
    while (value >= 128) {
        out += static_cast<char>((value & 0x7f) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
}

// A literal field without indexing, with a literal name, nothing Huffman-coded.
inline void hpack_field(std::string& out, std::string_view name, std::string_view value) {
    out += '\0';
    hpack_int(out, 0, 7, name.size());
    out += name;
    hpack_int(out, 0, 7, value.size());
    out += value;
}

// The header block of a request.
inline std::string request_block(
    std::string_view method, std::string_view path, std::string_view scheme = "http",
    const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    std::string block;
    hpack_field(block, ":method", method);
    hpack_field(block, ":scheme", scheme);
    hpack_field(block, ":authority", "x");
    hpack_field(block, ":path", path);
    for (const auto& [n, v] : fields) hpack_field(block, n, v);
    return block;
}

// The preface, an empty SETTINGS frame and the HEADERS of stream 1
// carrying `block` with `flags`.
inline std::string opening(std::string_view block, std::uint8_t flags) {
    return preface() + frame(kSettings, 0, 0, "") + frame(kHeaders, flags, 1, block);
}

}  // namespace h2wire

// What a stalling peer sends: at once (after its TLS handshake on the TLS
// listener), then `chunk` bytes each step of the trickle.
struct StallShape {
    const char* what;
    std::string sent;
    std::string trickled;
    std::size_t chunk = 1;
};

// Peers that never finish a request head, in every way the fronts must
// end: from accept, and after a first request was answered.
inline std::vector<StallShape> stalling_shapes() {
    using namespace h2wire;
    const std::string request = "GET /whoami HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string long_head =
        "GET /whoami HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(400, 'p') + "\r\n\r\n";
    const std::string block = request_block("GET", "/whoami");
    // A header block that grows a whole field at a time and never ends.
    std::string field;
    hpack_field(field, "x-pad", "p");
    std::string continuations;
    for (int i = 0; i < 400; ++i) continuations += frame(kContinuation, 0, 1, field);
    return {
        {"silence", "", ""},
        {"part of an HTTP/1.1 head", "GET /whoami HTTP/1.1\r\nHo", ""},
        {"an HTTP/1.1 head a byte at a time", "", long_head},
        {"the HTTP/2 preface alone", preface(), ""},
        {"the HTTP/2 preface a byte at a time", "", preface()},
        {"HTTP/2 HEADERS without END_HEADERS", opening(block, 0), ""},
        {"an HTTP/2 header block a CONTINUATION at a time", opening(block, 0), continuations,
         frame(kContinuation, 0, 1, field).size()},
        {"a later HTTP/1.1 head a byte at a time", request, long_head},
        {"a later HTTP/2 header block left open",
         opening(block, kEndHeaders | kEndStream) + frame(kHeaders, 0, 3, block), ""},
    };
}

// The first flight of a TLS client (its ClientHello), as bytes to send by
// hand.
inline std::string client_hello() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_connect(ssl);
    char* data = nullptr;
    const long len = BIO_get_mem_data(out, &data);
    std::string hello(data, static_cast<std::size_t>(len));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return hello;
}

// Sends bytes to many connections a little at a time, from a thread of its
// own, until each connection's bytes are gone or a send fails.
class Trickler {
  public:
    // Writes `bytes` to a connection; false once it failed.
    using Send = std::function<bool(std::string_view bytes)>;

    explicit Trickler(std::chrono::milliseconds step) : step_(step) {
        thread_ = std::thread([this] { run(); });
    }
    Trickler(const Trickler&) = delete;
    Trickler& operator=(const Trickler&) = delete;
    ~Trickler() {
        stop_ = true;
        thread_.join();
    }

    // Sends `bytes` through `send`, `chunk` bytes each step.
    void add(Send send, std::string bytes, std::size_t chunk = 1) {
        std::lock_guard lock(mu_);
        peers_.push_back(Peer{std::move(send), std::move(bytes), chunk, 0});
    }

  private:
    struct Peer {
        Send send;
        std::string bytes;
        std::size_t chunk;
        std::size_t sent;
    };
    void run() {
        while (!stop_) {
            {
                std::lock_guard lock(mu_);
                for (auto& p : peers_) {
                    if (p.sent >= p.bytes.size()) continue;
                    const auto part = std::string_view(p.bytes).substr(p.sent, p.chunk);
                    p.sent = p.send(part) ? p.sent + part.size() : p.bytes.size();
                }
            }
            std::this_thread::sleep_for(step_);
        }
    }

    std::chrono::milliseconds step_;
    std::mutex mu_;
    std::vector<Peer> peers_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Sends on a plain socket, without SIGPIPE.
inline Trickler::Send raw_send(int fd) {
    return [fd](std::string_view bytes) {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    };
}

// Whether the server has closed `fd` by now (end of stream or reset); what
// came before is read and dropped.
inline bool closed_now(int fd) {
    char buf[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

// For each of `fds`, whether the server closed it (end of stream or reset)
// within `limit`; what comes meanwhile is read and dropped.
inline std::vector<bool> closed_within(const std::vector<int>& fds,
                                       std::chrono::milliseconds limit) {
    std::vector<bool> closed(fds.size(), false);
    const auto end = std::chrono::steady_clock::now() + limit;
    std::size_t open = fds.size();
    char buf[16384];
    while (open > 0 && std::chrono::steady_clock::now() < end) {
        std::vector<pollfd> polled;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (closed[i]) continue;
            polled.push_back(pollfd{fds[i], POLLIN, 0});
            which.push_back(i);
        }
        if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
        for (std::size_t k = 0; k < polled.size(); ++k) {
            if (!polled[k].revents) continue;
            for (;;) {
                const ssize_t n = ::recv(polled[k].fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) continue;
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    closed[which[k]] = true;
                    --open;
                }
                break;
            }
        }
    }
    return closed;
}

}  // namespace sxtest
