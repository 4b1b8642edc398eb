/*
 * Runs one UDP socket for many QUIC connections. Each received datagram is matched to a connection
 * by its destination connection ID; on a server, an unmatched one may open a new connection, after
 * a Retry round trip when too many handshakes are pending. Finished handshakes meet accept calls
 * through a pair of queues. The EndpointImpl mutex guards this state: the receive handler and the
 * public Endpoint methods lock it, while the EndpointImpl methods expect it held, and it is not
 * recursive.
 */
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>

#include "quic/common.hpp"
#include "quic/completion.hpp"
#include "quic/endpoint_impl.hpp"
#include "strevalix/log.hpp"

namespace strevalix::quic {

// ---------------------------------------------------------------------------
// Stream error category.

namespace {
class StreamCategory : public boost::system::error_category {
  public:
    const char* name() const noexcept override { return "quic stream"; }
    std::string message(int ev) const override {
        switch (static_cast<StreamErrc>(ev)) {
            case StreamErrc::reset_by_peer:
                return "stream reset by peer";
            case StreamErrc::stopped_by_peer:
                return "stream stopped by peer";
            case StreamErrc::connection_closed:
                return "connection closed";
        }
        return "unknown stream error";
    }
};
}  // namespace

// Error categories compare by address, so every stream error code has to refer to this one
// instance.
const boost::system::error_category& stream_category() {
    static const StreamCategory cat;
    return cat;
}

boost::system::error_code make_error_code(StreamErrc e) {
    return {static_cast<int>(e), stream_category()};
}

namespace detail {

// ---------------------------------------------------------------------------
// EndpointImpl

EndpointImpl::EndpointImpl(boost::asio::any_io_executor e, bool is_server)
    : ex(std::move(e)), sock(ex), server(is_server), rxbuf_(65536) {
    // Fresh secrets per endpoint mean that a Retry token made by one instance does not verify in
    // another, nor after a restart.
    random_bytes(reset_secret_.data(), reset_secret_.size());
    random_bytes(token_secret_.data(), token_secret_.size());
}

EndpointImpl::~EndpointImpl() {
    // gnutls_memset is used because a plain memset just before destruction may be optimised away.
    gnutls_memset(reset_secret_.data(), 0, reset_secret_.size());
    gnutls_memset(token_secret_.data(), 0, token_secret_.size());
    boost::system::error_code ec;
    sock.close(ec);
}

// One receive is pending at a time, since rxbuf_ and rx_from_ are reused for each datagram. The
// handler owns a reference to the endpoint, so both stay valid until it has run.
void EndpointImpl::start_receive() {
    if (closed) return;
    sock.async_receive_from(
        boost::asio::buffer(rxbuf_), rx_from_,
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
            std::lock_guard lk(self->mu);
            if (self->closed) return;
            if (!ec) self->on_datagram(n);
            // Only an aborted receive ends the loop here. Other errors, such as a refusal reported
            // for an earlier send, must not stop reception for the remaining connections.
            if (ec == boost::asio::error::operation_aborted) return;
            self->start_receive();
        });
}

void EndpointImpl::on_datagram(std::size_t n) {
    const std::uint8_t* data = rxbuf_.data();
    ngtcp2_version_cid vc;
    // Short headers do not carry the length of the connection ID, so kScidLen supplies it; IDs
    // issued by this endpoint need exactly that length to be found in by_cid.
    const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, n, kScidLen);
    if (rv != 0) return;  // unsupported version or garbage: dropped
    // Holding a reference of its own keeps the connection alive during on_packet, even if it is
    // removed from the maps meanwhile.
    std::shared_ptr<ConnImpl> c;
    auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
    if (it != by_cid.end()) {
        c = it->second;
    } else if (!server) {
        if (!conns.empty()) c = conns.front();
    } else {
        accept_initial(data, n);
        return;
    }
    if (c) c->on_packet(data, n, rx_from_);
}

std::size_t EndpointImpl::half_open() const {
    return static_cast<std::size_t>(std::count_if(conns.begin(), conns.end(), [](const auto& c) {
        return !c->handshake_done && !c->closed;
    }));
}

// Compares addresses without ports, so clients behind one NAT share the allowance. With a
// per-address cap of 4, a fourth connection is admitted and a fifth is not.
bool EndpointImpl::admits(const udp::endpoint& from) const {
    if (conns.size() >= tc->max_connections) return false;
    const auto same = std::count_if(conns.begin(), conns.end(), [&](const auto& c) {
        return c->remote.address() == from.address();
    });
    return static_cast<std::size_t>(same) < tc->max_connections_per_address;
}

// How long a Retry token stays good.
constexpr std::chrono::seconds kRetryTokenLifetime{10};

void EndpointImpl::accept_initial(const std::uint8_t* data, std::size_t n) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, n) != 0) return;
    // The caps come before any token work, so a client over them gets neither a connection nor a
    // Retry.
    if (!admits(rx_from_)) return;
    ngtcp2_cid odcid;
    bool validated = false;
    if (hd.type == NGTCP2_PKT_INITIAL && hd.tokenlen > 0 &&
        hd.token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY2) {
        // The token is bound to the sender's address and to the ID the Retry told the client to
        // use, which is now hd.dcid. Success fills odcid with the client's first destination ID,
        // needed by init_server.
        if (ngtcp2_crypto_verify_retry_token2(
                &odcid, hd.token, hd.tokenlen, token_secret_.data(), token_secret_.size(),
                hd.version, reinterpret_cast<const ngtcp2_sockaddr*>(rx_from_.data()),
                static_cast<ngtcp2_socklen>(rx_from_.size()), &hd.dcid,
                to_duration(kRetryTokenLifetime), now_ts()) != 0) {
            return;  // forged, expired or from another address
        }
        validated = true;
    } else {
        // No token of ours (this endpoint issues no other kind).
        hd.token = nullptr;
        hd.tokenlen = 0;
    }
    // With a threshold of 100, the hundredth pending handshake still starts directly; once 100 are
    // pending, a client without a valid token gets a Retry and no ConnImpl is created for it.
    if (!validated && half_open() >= tc->retry_threshold) {
        if (hd.type == NGTCP2_PKT_INITIAL) send_retry(data, n, rx_from_);
        return;
    }
    auto c = std::make_shared<ConnImpl>(shared_from_this(), true, rx_from_);
    if (auto r = c->init_server(hd, validated ? &odcid : nullptr); !r) {
        SX_DEBUG(kLogTarget, "QUIC connection refused", log::kv("error", r.error().text()));
        return;
    }
    conns.push_back(c);
    // IDs are routed before the first packet is processed: if that packet ends the connection,
    // remove_conn must find the entries to erase them.
    for (const std::string& key : c->cids) by_cid[key] = c;
    c->on_packet(data, n, rx_from_);
}

// Stores nothing about the client: all that accept_initial needs later travels in the token,
// sealed with token_secret_.
void EndpointImpl::send_retry(const std::uint8_t* data, std::size_t len, const udp::endpoint& to) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0 || hd.type != NGTCP2_PKT_INITIAL) return;
    ngtcp2_cid scid;
    scid.datalen = kScidLen;
    random_bytes(scid.data, scid.datalen);
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN2> token{};
    const ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token2(
        token.data(), token_secret_.data(), token_secret_.size(), hd.version,
        reinterpret_cast<const ngtcp2_sockaddr*>(to.data()), static_cast<ngtcp2_socklen>(to.size()),
        &scid, &hd.dcid, now_ts());
    if (tokenlen < 0) return;
    std::array<std::uint8_t, kMaxPacket> buf{};
    // The client's source ID becomes the destination, and the new random scid is the one the
    // client must address next.
    const ngtcp2_ssize n =
        ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                  token.data(), static_cast<std::size_t>(tokenlen));
    if (n > 0) send_packet(buf.data(), static_cast<std::size_t>(n), to);
}

void EndpointImpl::send_packet(const std::uint8_t* data, std::size_t len, const udp::endpoint& to) {
    if (closed) return;
    boost::system::error_code ec;
    sock.send_to(boost::asio::buffer(data, len), to, 0, ec);
    // A full socket buffer is packet loss, which QUIC recovers from.
}

// The key must also be in the connection's cids, because remove_conn walks that list; a missing
// one would leave a map entry keeping the connection alive.
void EndpointImpl::register_cid(const std::string& cid, const std::shared_ptr<ConnImpl>& c) {
    by_cid[cid] = c;
}

// The argument must not refer to an element of conns or accept_queue, as erasing shifts those
// elements while it is still in use.
void EndpointImpl::remove_conn(const std::shared_ptr<ConnImpl>& c) {
    for (const std::string& key : c->cids) {
        auto it = by_cid.find(key);
        // Registering an ID overwrites an earlier entry, so only entries still pointing at this
        // connection are erased.
        if (it != by_cid.end() && it->second == c) by_cid.erase(it);
    }
    std::erase(conns, c);
    std::erase(accept_queue, c);
    if (!server && conns.empty() && !closed) {
        // A client socket lives exactly as long as its connection.
        closed = true;
        boost::system::error_code ec;
        sock.close(ec);
    }
}

void EndpointImpl::on_handshake(const std::shared_ptr<ConnImpl>& c) {
    SX_DEBUG(kLogTarget, "QUIC connection established",
             log::kv("peer", c->remote.address().to_string()),
             log::kv("client_cert", c->peer_fp.value_or("none")));
    // Waiters are served oldest first. As start_accept empties accept_queue before it waits, at
    // most one of the two queues holds entries.
    if (!accept_waiters.empty()) {
        auto w = std::move(accept_waiters.front());
        accept_waiters.pop_front();
        post_connection(w, ex, c, std::nullopt);
    } else {
        accept_queue.push_back(c);
    }
}

void EndpointImpl::close_all() {
    if (closed && conns.empty()) return;
    // Iterates over a copy because closing a connection can lead to remove_conn, which changes
    // conns.
    auto copy = conns;
    for (auto& c : copy) c->close_local(0, {}, "endpoint closed");
    // Set only after the connections are closed, since send_packet drops everything once it is
    // true and their CONNECTION_CLOSE would not go out.
    closed = true;
    for (auto& w : accept_waiters) {
        post_connection(w, ex, nullptr, EndpointError("endpoint closed"));
    }
    accept_waiters.clear();
    accept_queue.clear();
    boost::system::error_code ec;
    sock.close(ec);
}

// An unknown id is ignored: that accept has already completed, and ids are not reused.
void EndpointImpl::cancel(std::uint64_t id) {
    for (auto it = accept_waiters.begin(); it != accept_waiters.end(); ++it) {
        if (it->id == id) {
            auto w = std::move(*it);
            accept_waiters.erase(it);
            post_connection(w, ex, nullptr, EndpointError("operation cancelled"));
            return;
        }
    }
}

}  // namespace detail

using detail::ConnImpl;
using detail::EndpointImpl;

Endpoint::~Endpoint() {
    // Dropping impl_ alone would not end the endpoint, because the pending receive holds a
    // reference to it; closing the socket aborts that receive.
    close();
}

boost::asio::ip::udp::endpoint Endpoint::local_endpoint() const {
    std::lock_guard lk(impl_->mu);
    return impl_->local;
}

void Endpoint::start_accept(AcceptHandler h) {
    std::lock_guard lk(impl_->mu);
    detail::Waiter<detail::ConnectSig> w;
    w.id = impl_->next_waiter_id++;
    w.work = boost::asio::prefer(boost::asio::get_associated_executor(h, impl_->ex),
                                 boost::asio::execution::outstanding_work.tracked);
    auto slot = h.get_cancellation_slot();
    if (slot.is_connected()) {
        // The weak pointer keeps a cancellation slot from prolonging the endpoint's life. A cancel
        // from another thread blocks on the mutex until the waiter is queued or completed. The
        // signal must not be emitted by a thread holding that mutex.
        slot.assign(
            [weak = std::weak_ptr<EndpointImpl>(impl_), id = w.id](boost::asio::cancellation_type) {
                if (auto self = weak.lock()) {
                    std::lock_guard lk(self->mu);
                    self->cancel(id);
                }
            });
    }
    // Leaves h empty, so its executor and cancellation slot had to be read first.
    w.handler.swap(h);
    if (!impl_->accept_queue.empty()) {
        auto c = impl_->accept_queue.front();
        impl_->accept_queue.pop_front();
        detail::post_connection(w, impl_->ex, std::move(c), std::nullopt);
        return;
    }
    if (impl_->closed) {
        detail::post_connection(w, impl_->ex, nullptr, EndpointError("endpoint closed"));
        return;
    }
    impl_->accept_waiters.push_back(std::move(w));
}

void Endpoint::close() {
    if (!impl_) return;
    std::lock_guard lk(impl_->mu);
    impl_->close_all();
}

EndpointResult<std::shared_ptr<Endpoint>> server_with_identity(
    boost::asio::any_io_executor ex, const boost::asio::ip::udp::endpoint& bind,
    std::string_view cert_pem, std::string_view key_pem,
    std::shared_ptr<const TransportConfig> transport) {
    auto cred = detail::credentials_with_identity(cert_pem, key_pem);
    if (!cred) return std::unexpected(cred.error());
    auto prio = detail::endpoint_priority();
    if (!prio) return std::unexpected(prio.error());

    auto impl = std::make_shared<EndpointImpl>(ex, true);
    impl->cred = std::move(*cred);
    impl->prio = std::move(*prio);
    impl->tc = transport ? std::move(transport) : stream_transport();
    boost::system::error_code ec;
    impl->sock.open(bind.protocol(), ec);
    // Each step runs only if the previous ones succeeded, so ec keeps the first failure.
    if (!ec) impl->sock.bind(bind, ec);
    // send_packet runs with the mutex held; a blocking socket with a full buffer would stall the
    // whole endpoint.
    if (!ec) impl->sock.non_blocking(true, ec);
    // Read back from the socket because binding to port 0 lets the system choose the port.
    if (!ec) impl->local = impl->sock.local_endpoint(ec);
    if (ec) return std::unexpected(EndpointError::from_io(ec));
    {
        // The first datagram may be handled on another thread before start_receive returns, hence
        // the lock.
        std::lock_guard lk(impl->mu);
        impl->start_receive();
    }
    return std::make_shared<Endpoint>(std::move(impl));
}
}  // namespace strevalix::quic
