// Internals of the QUIC endpoint: the only place that talks to ngtcp2.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quic/tls.hpp"
#include "strevalix/quic.hpp"

namespace strevalix::quic::detail {

using boost::asio::ip::udp;

// A pending asynchronous operation.
template <class Sig>
struct Waiter {
    std::uint64_t id = 0;
    boost::asio::any_completion_handler<Sig> handler;
    boost::asio::any_completion_executor work;  // keeps the handler's executor busy
};

using ConnectSig = void(EndpointResult<std::shared_ptr<Connection>>);
using StreamSig = void(EndpointResult<Stream>);
using DatagramSig = void(EndpointResult<std::vector<std::uint8_t>>);
using IoSig = void(boost::system::error_code, std::size_t);
using ClosedSig = void(std::string);

struct StreamState {
    explicit StreamState(std::int64_t i) : id(i) {}
    std::int64_t id;
    bool handle_alive = true;  // a Stream handle refers to it
    bool closed = false;       // ngtcp2 is done with it

    // Receiving side.
    std::deque<std::uint8_t> rx;
    bool rx_fin = false;
    bool rx_reset = false;
    std::optional<Waiter<IoSig>> reader;
    boost::asio::mutable_buffer reader_buf;

    // Sending side: chunks stay put until acknowledged (ngtcp2 keeps
    // pointers into them for retransmission).
    std::deque<std::vector<std::uint8_t>> tx_chunks;
    std::uint64_t tx_base = 0;   // stream offset of tx_chunks.front()[0]
    std::uint64_t tx_acked = 0;  // everything below is acknowledged
    std::uint64_t tx_sent = 0;   // everything below was handed to ngtcp2
    std::uint64_t tx_end = 0;    // everything below is buffered
    bool fin_requested = false;
    bool fin_sent = false;
    bool tx_stopped = false;  // reset by us or stopped by the peer
    std::optional<Waiter<IoSig>> writer;
    boost::asio::const_buffer writer_buf;

    bool has_tx_work() const {
        return !tx_stopped && !closed && (tx_sent < tx_end || (fin_requested && !fin_sent));
    }
};

// What one queued received datagram costs against the receive budget: its
// payload and the bookkeeping around it, so that empty datagrams are not free.
inline constexpr std::size_t kQueuedDatagramOverhead = 64;
inline constexpr std::size_t kMaxQueuedDatagrams = 4096;
inline std::size_t queued_datagram_cost(std::size_t payload) {
    return payload + kQueuedDatagramOverhead;
}

class EndpointImpl;

class ConnImpl : public std::enable_shared_from_this<ConnImpl> {
  public:
    ConnImpl(std::shared_ptr<EndpointImpl> ep, bool server, const udp::endpoint& remote);
    ~ConnImpl();
    ConnImpl(const ConnImpl&) = delete;
    ConnImpl& operator=(const ConnImpl&) = delete;

    // Set-up (under the endpoint lock).
    // `retry_odcid`: the original destination id of a client that returned a
    // valid Retry token.
    EndpointResult<void> init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* retry_odcid);
    EndpointResult<void> init_client(const ClientOptions& opts,
                                     gnutls_certificate_credentials_t cred);

    // Packet and timer events (under the endpoint lock).
    void on_packet(const std::uint8_t* data, std::size_t len, const udp::endpoint& from);
    void on_timer();
    // Writes every packet ngtcp2 has ready and re-arms the timer.
    void flush();
    // Sends CONNECTION_CLOSE with an application error and ends the connection.
    void close_local(std::uint64_t code, std::string_view reason, const std::string& why);
    // Ends the connection without sending anything; completes every waiter.
    void finish_close(std::string reason);
    void cancel(std::uint64_t waiter_id);

    template <class Sig>
    Waiter<Sig> make_waiter(boost::asio::any_completion_handler<Sig> h);

    std::optional<std::size_t> max_datagram_size_locked() const;
    void wake_writers();
    // Queues a received datagram within the receive budget, dropping the
    // oldest to make room (each drop counted).
    void queue_datagram(std::vector<std::uint8_t> d);
    std::vector<std::uint8_t> pop_datagram();
    void try_write(StreamState& s);
    void try_open_bi();
    void deliver_reads(StreamState& s);
    void complete_stream(Waiter<StreamSig>& w, std::int64_t id);
    void complete_stream_error(Waiter<StreamSig>& w, const std::string& text);
    // The sending side is over (stopped by the peer, reset, closed): frees
    // its buffered data and its share of the send window.
    void drop_send_data(StreamState& s);
    // Throws away received data nobody will read and returns its
    // connection credit to the peer.
    void discard_received(StreamState& s);
    // Completes the stream's waiting operations with `operation_aborted`.
    void abort_stream_waiters(StreamState& s);
    // Forgets a stream; its waiting operations complete first.
    void erase_stream(std::map<std::int64_t, StreamState>::iterator it);
    // The handle of a stream is gone: what was written is still delivered
    // and finished, reading stops.
    void release_stream(std::int64_t id);
    boost::asio::any_io_executor executor() const;

    std::shared_ptr<EndpointImpl> ep;
    bool is_server;
    udp::endpoint remote;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref conn_ref{};
    boost::asio::steady_timer timer;
    ngtcp2_tstamp armed_expiry = UINT64_MAX;
    ngtcp2_tstamp handshake_deadline = UINT64_MAX;

    bool handshake_done = false;
    bool closed = false;
    std::string close_reason;
    std::string tls_failure;  // why our own TLS checks refused the peer
    std::optional<std::string> peer_fp;
    std::string alpn;
    std::string pinned;
    std::vector<std::string> offered_alpn;
    std::vector<std::string> cids;  // connection ids routed to us

    std::map<std::int64_t, StreamState> streams;
    std::deque<std::int64_t> incoming_bidi;
    std::deque<Waiter<StreamSig>> accept_bi_waiters;
    std::deque<Waiter<StreamSig>> open_bi_waiters;
    std::uint64_t unacked_total = 0;
    std::size_t rr_next = 0;

    // Received datagrams nobody has read yet, and what they cost (payload
    // plus a fixed amount per entry). Until the application accepts or reads
    // datagrams, arrivals are dropped.
    std::deque<std::vector<std::uint8_t>> dgram_rx;
    std::size_t dgram_rx_bytes = 0;
    bool dgram_rx_open = false;
    std::deque<Waiter<DatagramSig>> dgram_waiters;
    std::deque<std::vector<std::uint8_t>> dgram_tx;
    std::size_t dgram_tx_bytes = 0;
    std::uint64_t dgrams_dropped = 0;

    std::deque<Waiter<ClosedSig>> closed_waiters;
    std::optional<Waiter<ConnectSig>> connect_waiter;

    std::uint64_t next_waiter_id = 1;

  private:
    void handle_error(int rv);
    void send_close(const ngtcp2_ccerr& ccerr);
    void arm_timer();
    bool write_packets();
};

class EndpointImpl : public std::enable_shared_from_this<EndpointImpl> {
  public:
    EndpointImpl(boost::asio::any_io_executor ex, bool server);
    ~EndpointImpl();

    void start_receive();
    void on_datagram(std::size_t n);
    void send_packet(const std::uint8_t* data, std::size_t len, const udp::endpoint& to);
    // Answers a client's Initial with a Retry carrying an address token.
    void send_retry(const std::uint8_t* data, std::size_t len, const udp::endpoint& to);
    void register_cid(const std::string& cid, const std::shared_ptr<ConnImpl>& c);
    void remove_conn(const std::shared_ptr<ConnImpl>& c);
    void on_handshake(const std::shared_ptr<ConnImpl>& c);
    void close_all();
    void cancel(std::uint64_t waiter_id);
    const std::array<std::uint8_t, 32>& reset_secret() const { return reset_secret_; }

    std::mutex mu;
    boost::asio::any_io_executor ex;
    udp::socket sock;
    udp::endpoint local;
    bool server;
    bool closed = false;
    Credentials cred;
    Priority prio;
    std::shared_ptr<const TransportConfig> tc;

    std::map<std::string, std::shared_ptr<ConnImpl>> by_cid;
    std::vector<std::shared_ptr<ConnImpl>> conns;
    std::deque<std::shared_ptr<ConnImpl>> accept_queue;
    std::deque<Waiter<ConnectSig>> accept_waiters;
    std::uint64_t next_waiter_id = 1;

  private:
    // Whether a new connection from `from` stays within the caps.
    bool admits(const udp::endpoint& from) const;
    std::size_t half_open() const;
    void accept_initial(const std::uint8_t* data, std::size_t n);

    std::vector<std::uint8_t> rxbuf_;
    udp::endpoint rx_from_;
    std::array<std::uint8_t, 32> reset_secret_{};
    std::array<std::uint8_t, 32> token_secret_{};
};

}  // namespace strevalix::quic::detail
