// The strevalix/1 QUIC endpoint: a small wrapper over ngtcp2 (GnuTLS crypto)
// driven by Boost.Asio UDP sockets.
//
// Threading model: every object here is safe to use from any thread. All
// state of one endpoint (its socket, its connections and their streams) sits
// behind one mutex; the endpoint's own work (receiving packets, timers) runs
// on the executor it was created with. Asynchronous operations take any
// Boost.Asio completion token (callbacks, `use_awaitable`, `use_future`, ...)
// and complete through the handler's associated executor (the endpoint's
// executor when the handler has none), never inline. Every waiting operation
// honours per-operation cancellation (e.g. a timer raced with `||`), which
// completes it with `operation_aborted` / "operation cancelled". As with
// Boost.Asio's own objects, a cancellation must come from the executor the
// operation completes on: on an io_context run by several threads, race
// operations from a strand.
//
// Server:
//   auto ep = quic::server_with_identity(io.get_executor(), {address_v4::any(), 9777},
//                                        cert_pem, key_pem);           // EndpointResult
//   auto conn = co_await (*ep)->async_accept(use_awaitable);          // handshake done
//   std::optional<std::string> fp = quic::peer_fingerprint(**conn);   // client cert, if any
//   auto stream = co_await (*conn)->async_accept_bi(use_awaitable);  // the control stream
//   auto body = co_await read_msg(*stream);                           // framing.hpp
//   (*conn)->send_datagram(bytes);  co_await (*conn)->async_read_datagram(use_awaitable);
// Client:
//   quic::ClientOptions o{.pinned_fingerprint = host_fp};
//   auto conn = co_await quic::async_connect(ex, host_addr, o, use_awaitable);
//   auto stream = co_await (*conn)->async_open_bi(use_awaitable);
#pragma once

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "strevalix/expected.hpp"
#include "strevalix/fingerprint.hpp"

namespace strevalix::quic {

// The one application protocol the endpoint speaks.
inline constexpr std::string_view kAlpn = "qvz1";

// The error of the endpoint module: one message text.
class [[nodiscard]] EndpointError {
  public:
    explicit EndpointError(std::string text) : text_(std::move(text)) {}
    // Keeps only the display text of an operating-system I/O error.
    static EndpointError from_io(const boost::system::error_code& ec) {
        return EndpointError(ec.message());
    }
    const std::string& text() const { return text_; }
    std::string to_string() const { return text_; }
    bool operator==(const EndpointError&) const = default;

  private:
    std::string text_;
};

template <class T>
using EndpointResult = Expected<T, EndpointError>;

// Error codes of streams (the `error_code` of `Stream`'s read/write operations).
// End of stream is `boost::asio::error::eof`; a cancelled operation is
// `boost::asio::error::operation_aborted`.
enum class StreamErrc {
    reset_by_peer = 1,  // the peer reset its sending side (RESET_STREAM)
    stopped_by_peer,    // the peer no longer reads (STOP_SENDING)
    connection_closed,  // the connection is gone (see Connection::close_reason)
};
const boost::system::error_category& stream_category();
boost::system::error_code make_error_code(StreamErrc e);

// Transport settings of every connection of the endpoint (and of the client
// side, which uses the same values). Values ngtcp2 offers no knob for are kept
// here for reference and are marked "not applied".
struct TransportConfig {
    std::chrono::milliseconds idle_timeout{8000};
    std::chrono::milliseconds keep_alive_interval{4000};
    std::chrono::milliseconds initial_rtt{333};
    // Cubic congestion control. ngtcp2 chooses the initial window itself
    // (RFC 9002: 10 packets); not applied.
    std::uint64_t initial_window = 12'000;
    std::uint64_t max_concurrent_bidi_streams = 100;
    std::uint64_t max_concurrent_uni_streams = 100;
    std::uint64_t stream_receive_window = 1'250'000;
    // Connection receive window: what the peer may have in flight or
    // buffered across all streams before the application reads it, streams
    // not yet accepted included. Two stream windows: plenty for control
    // messages, and a bound on what any client can make the host hold.
    std::uint64_t receive_window = 2'500'000;
    // Unacknowledged stream bytes a connection buffers before writers wait.
    std::uint64_t send_window = 10'000'000;
    // Received datagrams queued before the oldest are dropped; each counts
    // its payload and a fixed per-datagram cost.
    std::size_t datagram_receive_buffer = 1'250'000;
    // Datagrams queued for sending before the oldest are dropped.
    std::size_t datagram_send_buffer = 1'048'576;
    // The largest DATAGRAM frame the endpoint accepts (transport parameter).
    std::uint64_t max_datagram_frame_size = 65'535;
    std::uint16_t initial_mtu = 1200;
    std::uint16_t min_mtu = 1200;
    // Path MTU discovery upper bound (UDP payload bytes).
    std::uint16_t mtu_discovery_upper_bound = 1452;
    // A server connection whose handshake has not completed by then is dropped.
    std::chrono::milliseconds handshake_timeout{10'000};
    // Connections a server keeps at once, in total and from one IP address;
    // Initials beyond either are dropped.
    std::size_t max_connections = 128;
    std::size_t max_connections_per_address = 16;
    // Once this many handshakes are open, a new client must first prove its
    // address (a Retry round trip) before the server keeps any state for it.
    std::size_t retry_threshold = 32;
};

// A new shared transport configuration with the endpoint's settings.
std::shared_ptr<const TransportConfig> stream_transport();

// Fingerprint of the first certificate of a PEM text; "cert pem: ..." on failure.
EndpointResult<std::string> fingerprint_of_pem(std::string_view pem);
namespace detail {
class EndpointImpl;
class ConnImpl;
}  // namespace detail

class Connection;

// One bidirectional QUIC stream. Models Boost.Asio's AsyncReadStream and
// AsyncWriteStream, so `boost::asio::async_read`/`async_write` and the
// control-stream framing work on it. One reader and one writer may be active
// at once. Destroying the handle finishes the sending side when `finish` was
// not called and stops reading.
class Stream {
  public:
    using executor_type = boost::asio::any_io_executor;
    using ReadHandler =
        boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

    Stream() = default;
    Stream(Stream&&) noexcept = default;
    Stream& operator=(Stream&&) noexcept;
    ~Stream();

    executor_type get_executor() const;
    std::int64_t id() const { return id_; }
    bool valid() const { return conn_ != nullptr; }

    // Reads at least one byte into the first non-empty buffer; eof after the
    // peer finished its side and everything was read.
    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        boost::asio::mutable_buffer b = first_buffer(buffers);
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, b](auto handler) { start_read(b, ReadHandler(std::move(handler))); }, token);
    }

    // Buffers at least one byte of the first non-empty buffer for sending;
    // waits while the connection's send window is full.
    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        boost::asio::const_buffer b = first_buffer(buffers);
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, b](auto handler) { start_write(b, ReadHandler(std::move(handler))); }, token);
    }

    // Finishes the sending side (FIN after the buffered data).
    void finish();
    // Abandons the stream in both directions with an application error code.
    void reset(std::uint64_t code = 0);

  private:
    friend class Connection;
    friend class detail::ConnImpl;
    Stream(std::shared_ptr<detail::ConnImpl> c, std::int64_t id) : conn_(std::move(c)), id_(id) {}

    template <class Seq>
    static auto first_buffer(const Seq& seq) {
        auto it = boost::asio::buffer_sequence_begin(seq);
        auto end = boost::asio::buffer_sequence_end(seq);
        using B = std::decay_t<decltype(*it)>;
        B first = it != end ? B(*it) : B();
        for (; it != end; ++it) {
            if (B(*it).size() != 0) return B(*it);
        }
        return first;
    }
    void start_read(boost::asio::mutable_buffer b, ReadHandler h);
    void start_write(boost::asio::const_buffer b, ReadHandler h);
    void release();

    std::shared_ptr<detail::ConnImpl> conn_;
    std::int64_t id_ = -1;
};

// One QUIC connection (either side). Destroying the last handle closes the
// connection (application error code 0).
class Connection {
  public:
    using ConnectHandler =
        boost::asio::any_completion_handler<void(EndpointResult<std::shared_ptr<Connection>>)>;
    using StreamHandler = boost::asio::any_completion_handler<void(EndpointResult<Stream>)>;
    using DatagramHandler =
        boost::asio::any_completion_handler<void(EndpointResult<std::vector<std::uint8_t>>)>;

    explicit Connection(std::shared_ptr<detail::ConnImpl> impl) : impl_(std::move(impl)) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    boost::asio::any_io_executor get_executor() const;
    boost::asio::ip::udp::endpoint remote_endpoint() const;
    // Fingerprint of the first certificate the peer presented, if any.
    std::optional<std::string> peer_fingerprint() const;
    // The negotiated application protocol.
    std::string alpn() const;

    // Opens a bidirectional stream (waits while the peer's stream limit is reached).
    template <class Token>
    auto async_open_bi(Token&& token) {
        return boost::asio::async_initiate<Token, void(EndpointResult<Stream>)>(
            [this](auto handler) { start_open_bi(StreamHandler(std::move(handler))); }, token);
    }
    // Waits for the next bidirectional stream the peer opens.
    template <class Token>
    auto async_accept_bi(Token&& token) {
        return boost::asio::async_initiate<Token, void(EndpointResult<Stream>)>(
            [this](auto handler) { start_accept_bi(StreamHandler(std::move(handler))); }, token);
    }

    // Largest datagram payload that fits one packet on the current path and is
    // within the peer's limit; nothing when the peer accepts no datagrams.
    std::optional<std::size_t> max_datagram_size() const;
    // Queues one datagram. Refused (never queued) when the peer takes no
    // datagrams, the datagram exceeds max_datagram_size(), or the connection
    // is closed.
    EndpointResult<void> send_datagram(std::span<const std::uint8_t> data);
    // Received datagrams are kept for a later read only once the application
    // accepted them, here or by a first read; until then (a server connection
    // not yet admitted) they are dropped and counted. Client connections
    // accept them from the start.
    void accept_datagrams();
    // Waits for the next datagram from the peer.
    template <class Token>
    auto async_read_datagram(Token&& token) {
        return boost::asio::async_initiate<Token, void(EndpointResult<std::vector<std::uint8_t>>)>(
            [this](auto handler) { start_read_datagram(DatagramHandler(std::move(handler))); },
            token);
    }
    // Datagrams refused or dropped so far (oversized, queue overflow, not
    // accepted yet).
    std::uint64_t datagrams_dropped() const;

    // Closes the connection with an application error code and reason.
    void close(std::uint64_t code = 0, std::string_view reason = {});
    bool is_closed() const;
    // Why the connection ended ("idle timeout", "closed by peer: ...", ...);
    // empty while it is open.
    std::string close_reason() const;
    // Completes once the connection has ended, with close_reason().
    template <class Token>
    auto async_wait_closed(Token&& token) {
        return boost::asio::async_initiate<Token, void(std::string)>(
            [this](auto handler) {
                start_wait_closed(
                    boost::asio::any_completion_handler<void(std::string)>(std::move(handler)));
            },
            token);
    }

    const std::shared_ptr<detail::ConnImpl>& impl() const { return impl_; }

  private:
    void start_open_bi(StreamHandler h);
    void start_accept_bi(StreamHandler h);
    void start_read_datagram(DatagramHandler h);
    void start_wait_closed(boost::asio::any_completion_handler<void(std::string)> h);

    std::shared_ptr<detail::ConnImpl> impl_;
};

// Fingerprint of the first certificate the peer of `conn` presented, or
// nothing when it presented none.
inline std::optional<std::string> peer_fingerprint(const Connection& conn) {
    return conn.peer_fingerprint();
}

// A listening server endpoint. Destroying it closes every connection.
class Endpoint {
  public:
    using AcceptHandler = Connection::ConnectHandler;

    explicit Endpoint(std::shared_ptr<detail::EndpointImpl> impl) : impl_(std::move(impl)) {}
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;
    ~Endpoint();

    boost::asio::ip::udp::endpoint local_endpoint() const;
    // Waits for the next connection whose handshake completed.
    template <class Token>
    auto async_accept(Token&& token) {
        return boost::asio::async_initiate<Token,
                                           void(EndpointResult<std::shared_ptr<Connection>>)>(
            [this](auto handler) { start_accept(AcceptHandler(std::move(handler))); }, token);
    }
    // Stops accepting and closes every connection.
    void close();

    const std::shared_ptr<detail::EndpointImpl>& impl() const { return impl_; }

  private:
    void start_accept(AcceptHandler h);
    std::shared_ptr<detail::EndpointImpl> impl_;
};

// Builds a bound, accepting server endpoint with the host's certificate
// (first certificate of the PEM) and private key (PKCS#1, PKCS#8 or SEC1).
// `transport` replaces the default settings (tests use small windows).
EndpointResult<std::shared_ptr<Endpoint>> server_with_identity(
    boost::asio::any_io_executor ex, const boost::asio::ip::udp::endpoint& bind,
    std::string_view cert_pem, std::string_view key_pem,
    std::shared_ptr<const TransportConfig> transport = nullptr);

// Client side of the same wrapper.
struct ClientOptions {
    // The host's certificate fingerprint (hex); the handshake fails unless the
    // host presents exactly this certificate.
    std::string pinned_fingerprint;
    // Optional client certificate (first certificate used) and key.
    std::optional<std::string> cert_pem;
    std::optional<std::string> key_pem;
    // Protocols offered; the handshake fails unless the host picks "qvz1".
    std::vector<std::string> alpn{std::string(kAlpn)};
    // Send keep-alives (at the transport's interval).
    bool keep_alive = true;
    // Overrides the transport's idle timeout announced by this client.
    std::optional<std::chrono::milliseconds> idle_timeout;
    std::chrono::milliseconds handshake_timeout{10'000};
    // Replaces the default transport settings when set.
    std::shared_ptr<const TransportConfig> transport;
};

void start_connect(boost::asio::any_io_executor ex, const boost::asio::ip::udp::endpoint& remote,
                   ClientOptions options, Connection::ConnectHandler h);

// Connects to a host from a fresh UDP socket; the socket belongs to the
// connection and closes with it.
template <class Token>
auto async_connect(boost::asio::any_io_executor ex, const boost::asio::ip::udp::endpoint& remote,
                   ClientOptions options, Token&& token) {
    return boost::asio::async_initiate<Token, void(EndpointResult<std::shared_ptr<Connection>>)>(
        [ex, remote, opts = std::move(options)](auto handler) mutable {
            start_connect(ex, remote, std::move(opts),
                          Connection::ConnectHandler(std::move(handler)));
        },
        token);
}

}  // namespace strevalix::quic

namespace boost::system {
template <>
struct is_error_code_enum<strevalix::quic::StreamErrc> : std::true_type {};
}  // namespace boost::system
