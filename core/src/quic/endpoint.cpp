#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "quic/endpoint_impl.hpp"
#include "strevalix/log.hpp"

namespace strevalix::quic {

namespace {
constexpr const char* kLogTarget = "strevalix::quic";
}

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

const boost::system::error_category& stream_category() {
    static const StreamCategory cat;
    return cat;
}

boost::system::error_code make_error_code(StreamErrc e) {
    return {static_cast<int>(e), stream_category()};
}

namespace detail {

namespace {

constexpr std::size_t kScidLen = 16;
constexpr std::size_t kMaxPacket = 1500;
constexpr std::size_t kChunkCapacity = 16 * 1024;
// Short header (flags, longest connection id, longest packet number) plus
// the AEAD tag: what a 1-RTT packet adds around its frames, at most.
constexpr std::size_t kShortPacketOverhead = 1 + NGTCP2_MAX_CIDLEN + 4 + 16;

ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

std::size_t varint_len(std::uint64_t n) {
    if (n < 64) return 1;
    if (n < 16384) return 2;
    if (n < 1073741824) return 4;
    return 8;
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
    return std::string(reinterpret_cast<const char*>(data), len);
}

void random_bytes(std::uint8_t* out, std::size_t len) {
    gnutls_rnd(GNUTLS_RND_RANDOM, out, len);
}

// Posts a handler with its arguments to the handler's executor.
template <class Sig, class... Args>
void post_completion(Waiter<Sig>& w, const boost::asio::any_io_executor& fallback, Args... args) {
    auto slot = w.handler.get_cancellation_slot();
    if (slot.is_connected()) slot.clear();
    auto ex = boost::asio::get_associated_executor(w.handler, fallback);
    boost::asio::post(
        fallback,
        boost::asio::bind_executor(ex, [h = std::move(w.handler), work = std::move(w.work),
                                        tup = std::make_tuple(std::move(args)...)]() mutable {
            std::apply([&](auto&&... a) { std::move(h)(std::move(a)...); }, std::move(tup));
        }));
}

// Connections and streams are wrapped into their public handles only when the
// completion runs, so that a handle is never destroyed under the endpoint lock.
void post_connection(Waiter<ConnectSig>& w, const boost::asio::any_io_executor& fallback,
                     std::shared_ptr<ConnImpl> c, std::optional<EndpointError> err) {
    auto slot = w.handler.get_cancellation_slot();
    if (slot.is_connected()) slot.clear();
    auto ex = boost::asio::get_associated_executor(w.handler, fallback);
    boost::asio::post(
        fallback,
        boost::asio::bind_executor(ex, [h = std::move(w.handler), work = std::move(w.work),
                                        c = std::move(c), err = std::move(err)]() mutable {
            if (err) {
                std::move(h)(EndpointResult<std::shared_ptr<Connection>>(std::unexpected(*err)));
            } else {
                std::move(h)(EndpointResult<std::shared_ptr<Connection>>(
                    std::make_shared<Connection>(std::move(c))));
            }
        }));
}

std::string describe_ccerr(const ngtcp2_ccerr& e) {
    std::string what;
    if (e.type == NGTCP2_CCERR_TYPE_APPLICATION) {
        what = fmt::format("application error {}", e.error_code);
    } else if (e.type == NGTCP2_CCERR_TYPE_IDLE_CLOSE) {
        what = "idle timeout";
    } else if (e.error_code >= NGTCP2_CRYPTO_ERROR && e.error_code <= NGTCP2_CRYPTO_ERROR + 0xff) {
        const auto alert = static_cast<gnutls_alert_description_t>(e.error_code & 0xff);
        const char* name = gnutls_alert_get_strname(alert);
        what = fmt::format("TLS alert {} ({})", name ? name : "unknown", e.error_code & 0xff);
    } else if (e.error_code == NGTCP2_NO_ERROR) {
        what = "no error";
    } else {
        what = fmt::format("transport error 0x{:x}", e.error_code);
    }
    if (e.reasonlen > 0) {
        what += fmt::format(" \"{}\"",
                            std::string_view(reinterpret_cast<const char*>(e.reason), e.reasonlen));
    }
    return what;
}

udp::endpoint to_endpoint(const ngtcp2_addr& a, const udp::endpoint& fallback) {
    udp::endpoint ep;
    if (a.addr == nullptr || a.addrlen == 0 || a.addrlen > ep.capacity()) return fallback;
    std::memcpy(ep.data(), a.addr, a.addrlen);
    ep.resize(a.addrlen);
    return ep;
}

ConnImpl* conn_of(void* user_data) {
    return static_cast<ConnImpl*>(user_data);
}

// --- ngtcp2 callbacks ------------------------------------------------------

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return conn_of(ref->user_data)->conn;
}

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    random_bytes(dest, len);
}

int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                             void* user_data) {
    ConnImpl* c = conn_of(user_data);
    random_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    const auto& secret = c->ep->reset_secret();
    if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) !=
        0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    const std::string key = cid_key(cid->data, cid->datalen);
    c->cids.push_back(key);
    c->ep->register_cid(key, c->shared_from_this());
    return 0;
}

int remove_connection_id_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    ConnImpl* c = conn_of(user_data);
    const std::string key = cid_key(cid->data, cid->datalen);
    auto it = c->ep->by_cid.find(key);
    if (it != c->ep->by_cid.end() && it->second.get() == c) c->ep->by_cid.erase(it);
    std::erase(c->cids, key);
    return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
    ConnImpl* c = conn_of(user_data);
    gnutls_datum_t proto{nullptr, 0};
    if (gnutls_alpn_get_selected_protocol(c->tls, &proto) == 0) {
        c->alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
    }
    const bool alpn_ok = c->is_server ? c->alpn == kAlpn
                                      : std::find(c->offered_alpn.begin(), c->offered_alpn.end(),
                                                  c->alpn) != c->offered_alpn.end();
    if (!alpn_ok) {
        c->tls_failure = "no common application protocol";
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(c->tls, &n);
    if (certs != nullptr && n > 0) {
        c->peer_fp =
            fingerprint_of_der(std::span<const std::uint8_t>(certs[0].data, certs[0].size));
    }
    c->handshake_done = true;
    if (c->is_server) {
        c->ep->on_handshake(c->shared_from_this());
    } else if (c->connect_waiter) {
        post_connection(*c->connect_waiter, c->executor(), c->shared_from_this(), std::nullopt);
        c->connect_waiter.reset();
    }
    return 0;
}

int recv_stream_data_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                        std::uint64_t, const std::uint8_t* data, std::size_t datalen,
                        void* user_data, void*) {
    ConnImpl* c = conn_of(user_data);
    auto it = c->streams.find(stream_id);
    if (it == c->streams.end() || !it->second.handle_alive) {
        // Nobody reads this stream: discard and keep the peer's credit flowing.
        ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
        ngtcp2_conn_extend_max_offset(conn, datalen);
        return 0;
    }
    StreamState& s = it->second;
    s.rx.insert(s.rx.end(), data, data + datalen);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.rx_fin = true;
    c->deliver_reads(s);
    return 0;
}

int acked_stream_data_offset_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                std::uint64_t datalen, void* user_data, void*) {
    ConnImpl* c = conn_of(user_data);
    auto it = c->streams.find(stream_id);
    if (it == c->streams.end()) return 0;
    StreamState& s = it->second;
    const std::uint64_t acked = offset + datalen;
    if (acked > s.tx_acked) {
        c->unacked_total -= std::min(c->unacked_total, acked - s.tx_acked);
        s.tx_acked = acked;
    }
    while (!s.tx_chunks.empty() && s.tx_base + s.tx_chunks.front().size() <= s.tx_acked &&
           s.tx_base + s.tx_chunks.front().size() <= s.tx_sent) {
        s.tx_base += s.tx_chunks.front().size();
        s.tx_chunks.pop_front();
    }
    c->wake_writers();
    return 0;
}

int stream_open_cb(ngtcp2_conn* conn, std::int64_t stream_id, void* user_data) {
    ConnImpl* c = conn_of(user_data);
    if (ngtcp2_conn_is_local_stream(conn, stream_id)) return 0;
    auto [it, inserted] = c->streams.try_emplace(stream_id, stream_id);
    if (!ngtcp2_is_bidi_stream(stream_id)) {
        // Unidirectional streams carry nothing in this protocol.
        it->second.handle_alive = false;
        return 0;
    }
    if (!c->accept_bi_waiters.empty()) {
        auto w = std::move(c->accept_bi_waiters.front());
        c->accept_bi_waiters.pop_front();
        c->complete_stream(w, stream_id);
    } else {
        c->incoming_bidi.push_back(stream_id);
    }
    return 0;
}

void fail_stream_waiters(ConnImpl* c, StreamState& s, boost::system::error_code rec,
                         boost::system::error_code wec) {
    if (s.reader && rec) {
        post_completion(*s.reader, c->executor(), rec, std::size_t{0});
        s.reader.reset();
    }
    if (s.writer && wec) {
        post_completion(*s.writer, c->executor(), wec, std::size_t{0});
        s.writer.reset();
    }
}

int stream_close_cb(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t,
                    void* user_data, void*) {
    ConnImpl* c = conn_of(user_data);
    auto it = c->streams.find(stream_id);
    if (it == c->streams.end()) return 0;
    StreamState& s = it->second;
    s.closed = true;
    c->unacked_total -= std::min(c->unacked_total, s.tx_end - s.tx_acked);
    s.tx_chunks.clear();
    s.tx_base = s.tx_acked = s.tx_sent = s.tx_end;
    if (!s.handle_alive) {
        std::erase(c->incoming_bidi, stream_id);
        c->streams.erase(it);
        c->wake_writers();
        return 0;
    }
    c->deliver_reads(s);
    fail_stream_waiters(c, s, {}, make_error_code(StreamErrc::stopped_by_peer));
    c->wake_writers();
    return 0;
}

int stream_reset_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t,
                    void* user_data, void*) {
    ConnImpl* c = conn_of(user_data);
    auto it = c->streams.find(stream_id);
    if (it == c->streams.end()) return 0;
    it->second.rx_reset = true;
    it->second.rx.clear();
    c->deliver_reads(it->second);
    return 0;
}

int stream_stop_sending_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user_data,
                           void*) {
    ConnImpl* c = conn_of(user_data);
    auto it = c->streams.find(stream_id);
    if (it == c->streams.end()) return 0;
    it->second.tx_stopped = true;
    fail_stream_waiters(c, it->second, {}, make_error_code(StreamErrc::stopped_by_peer));
    return 0;
}

int extend_max_local_streams_bidi_cb(ngtcp2_conn*, std::uint64_t, void*) {
    return 0;
}

int extend_max_stream_data_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user_data,
                              void*) {
    ConnImpl* c = conn_of(user_data);
    auto it = c->streams.find(stream_id);
    if (it != c->streams.end()) it->second.data_blocked = false;
    return 0;
}

int recv_datagram_cb(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t datalen,
                     void* user_data) {
    ConnImpl* c = conn_of(user_data);
    std::vector<std::uint8_t> d(data, data + datalen);
    if (!c->dgram_waiters.empty()) {
        auto w = std::move(c->dgram_waiters.front());
        c->dgram_waiters.pop_front();
        post_completion(w, c->executor(), EndpointResult<std::vector<std::uint8_t>>(std::move(d)));
        return 0;
    }
    const std::size_t cap = c->ep->tc->datagram_receive_buffer;
    if (datalen > cap) return 0;
    while (!c->dgram_rx.empty() && c->dgram_rx_bytes + datalen > cap) {
        c->dgram_rx_bytes -= c->dgram_rx.front().size();
        c->dgram_rx.pop_front();
    }
    c->dgram_rx_bytes += datalen;
    c->dgram_rx.push_back(std::move(d));
    return 0;
}

// The client pins the host by the fingerprint of its certificate.
int verify_pinned_host(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    ConnImpl* c = conn_of(ref->user_data);
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
    if (certs == nullptr || n == 0) {
        c->tls_failure = "host presented no certificate";
        return -1;
    }
    const std::string fp =
        fingerprint_of_der(std::span<const std::uint8_t>(certs[0].data, certs[0].size));
    if (!fingerprints_equal(fp, c->pinned)) {
        c->tls_failure = "host certificate does not match the pinned fingerprint";
        return -1;
    }
    return 0;
}

ngtcp2_callbacks make_callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand_cb;
    cb.get_new_connection_id = get_new_connection_id_cb;
    cb.remove_connection_id = remove_connection_id_cb;
    cb.handshake_completed = handshake_completed_cb;
    cb.recv_stream_data = recv_stream_data_cb;
    cb.acked_stream_data_offset = acked_stream_data_offset_cb;
    cb.stream_open = stream_open_cb;
    cb.stream_close = stream_close_cb;
    cb.stream_reset = stream_reset_cb;
    cb.stream_stop_sending = stream_stop_sending_cb;
    cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi_cb;
    cb.extend_max_stream_data = extend_max_stream_data_cb;
    cb.recv_datagram = recv_datagram_cb;
    return cb;
}

// MTU discovery probes (UDP payload bytes), largest first, up to the bound.
constexpr std::uint16_t kPmtudProbes[] = {1452, 1432, 1400, 1360, 1320, 1280, 1240};

void fill_settings(ngtcp2_settings& s, const TransportConfig& tc) {
    ngtcp2_settings_default(&s);
    s.initial_ts = now_ts();
    s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    s.initial_rtt = static_cast<ngtcp2_duration>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(tc.initial_rtt).count());
    s.max_tx_udp_payload_size = tc.mtu_discovery_upper_bound;
    s.pmtud_probes = kPmtudProbes;
    s.pmtud_probeslen = std::size(kPmtudProbes);
    s.rand_ctx.native_handle = nullptr;
}

void fill_params(ngtcp2_transport_params& p, const TransportConfig& tc,
                 std::chrono::milliseconds idle) {
    ngtcp2_transport_params_default(&p);
    p.initial_max_stream_data_bidi_local = tc.stream_receive_window;
    p.initial_max_stream_data_bidi_remote = tc.stream_receive_window;
    p.initial_max_stream_data_uni = tc.stream_receive_window;
    p.initial_max_data = tc.receive_window;
    p.initial_max_streams_bidi = tc.max_concurrent_bidi_streams;
    p.initial_max_streams_uni = tc.max_concurrent_uni_streams;
    p.max_idle_timeout = static_cast<ngtcp2_duration>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(idle).count());
    p.max_datagram_frame_size = tc.max_datagram_frame_size;
}

ngtcp2_duration to_duration(std::chrono::milliseconds ms) {
    return static_cast<ngtcp2_duration>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(ms).count());
}

}  // namespace

// ---------------------------------------------------------------------------
// ConnImpl

ConnImpl::ConnImpl(std::shared_ptr<EndpointImpl> e, bool server, const udp::endpoint& r)
    : ep(std::move(e)), is_server(server), remote(r), timer(ep->ex) {
    conn_ref.get_conn = get_conn;
    conn_ref.user_data = this;
}

ConnImpl::~ConnImpl() {
    if (conn != nullptr) ngtcp2_conn_del(conn);
    if (tls != nullptr) gnutls_deinit(tls);
}

boost::asio::any_io_executor ConnImpl::executor() const {
    return ep->ex;
}

template <class Sig>
Waiter<Sig> ConnImpl::make_waiter(boost::asio::any_completion_handler<Sig> h) {
    Waiter<Sig> w;
    w.id = next_waiter_id++;
    w.work = boost::asio::prefer(boost::asio::get_associated_executor(h, ep->ex),
                                 boost::asio::execution::outstanding_work.tracked);
    auto slot = h.get_cancellation_slot();
    if (slot.is_connected()) {
        slot.assign([weak = weak_from_this(), id = w.id](boost::asio::cancellation_type) {
            if (auto self = weak.lock()) {
                std::lock_guard lk(self->ep->mu);
                self->cancel(id);
            }
        });
    }
    w.handler.swap(h);
    return w;
}

EndpointResult<void> ConnImpl::init_server(const ngtcp2_pkt_hd& hd) {
    const TransportConfig& tc = *ep->tc;
    ngtcp2_settings settings;
    fill_settings(settings, tc);
    ngtcp2_transport_params params;
    fill_params(params, tc, tc.idle_timeout);
    params.original_dcid = hd.dcid;
    params.original_dcid_present = 1;

    ngtcp2_cid scid;
    scid.datalen = kScidLen;
    random_bytes(scid.data, scid.datalen);
    const auto& secret = ep->reset_secret();
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(),
                                                     secret.size(), &scid) == 0) {
        params.stateless_reset_token_present = 1;
    }

    ngtcp2_path path{};
    path.local.addr =
        const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(ep->local.data()));
    path.local.addrlen = static_cast<ngtcp2_socklen>(ep->local.size());
    path.remote.addr =
        const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()));
    path.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());

    const ngtcp2_callbacks cb = make_callbacks(true);
    if (int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                                        &params, nullptr, this);
        rv != 0) {
        conn = nullptr;
        return std::unexpected(
            EndpointError(fmt::format("quic server config: {}", ngtcp2_strerror(rv))));
    }
    if (int rv = gnutls_init(&tls, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA); rv < 0) {
        tls = nullptr;
        return std::unexpected(
            EndpointError(fmt::format("server config: {}", gnutls_strerror(rv))));
    }
    gnutls_priority_set(tls, ep->prio.get());
    if (ngtcp2_crypto_gnutls_configure_server_session(tls) != 0) {
        return std::unexpected(EndpointError("quic server config: crypto session set-up failed"));
    }
    gnutls_session_set_ptr(tls, &conn_ref);
    gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, ep->cred.get());
    // Ask for a client certificate, accept whatever comes: no chain, name or
    // date check. The client's handshake signature is still verified against
    // the certificate it presents.
    gnutls_certificate_server_set_request(tls, GNUTLS_CERT_REQUEST);
    gnutls_certificate_send_x509_rdn_sequence(tls, 1);
    const gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                               static_cast<unsigned>(kAlpn.size())};
    gnutls_alpn_set_protocols(tls, &proto, 1, GNUTLS_ALPN_MANDATORY);
    ngtcp2_conn_set_tls_native_handle(conn, tls);
    ngtcp2_conn_set_keep_alive_timeout(conn, to_duration(tc.keep_alive_interval));

    cids.push_back(cid_key(scid.data, scid.datalen));
    cids.push_back(cid_key(hd.dcid.data, hd.dcid.datalen));
    return {};
}

EndpointResult<void> ConnImpl::init_client(const ClientOptions& opts,
                                           gnutls_certificate_credentials_t cred) {
    const TransportConfig& tc = *ep->tc;
    pinned = opts.pinned_fingerprint;
    offered_alpn = opts.alpn;
    ngtcp2_settings settings;
    fill_settings(settings, tc);
    settings.handshake_timeout = to_duration(opts.handshake_timeout);
    ngtcp2_transport_params params;
    fill_params(params, tc, opts.idle_timeout.value_or(tc.idle_timeout));

    ngtcp2_cid scid, dcid;
    scid.datalen = kScidLen;
    random_bytes(scid.data, scid.datalen);
    dcid.datalen = 18;
    random_bytes(dcid.data, dcid.datalen);

    ngtcp2_path path{};
    path.local.addr =
        const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(ep->local.data()));
    path.local.addrlen = static_cast<ngtcp2_socklen>(ep->local.size());
    path.remote.addr =
        const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()));
    path.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());

    const ngtcp2_callbacks cb = make_callbacks(false);
    if (int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                        &settings, &params, nullptr, this);
        rv != 0) {
        conn = nullptr;
        return std::unexpected(
            EndpointError(fmt::format("quic client config: {}", ngtcp2_strerror(rv))));
    }
    if (int rv = gnutls_init(&tls, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA); rv < 0) {
        tls = nullptr;
        return std::unexpected(
            EndpointError(fmt::format("client config: {}", gnutls_strerror(rv))));
    }
    gnutls_priority_set(tls, ep->prio.get());
    if (ngtcp2_crypto_gnutls_configure_client_session(tls) != 0) {
        return std::unexpected(EndpointError("quic client config: crypto session set-up failed"));
    }
    gnutls_session_set_ptr(tls, &conn_ref);
    gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, cred);
    gnutls_session_set_verify_function(tls, verify_pinned_host);
    std::vector<gnutls_datum_t> protos;
    for (const std::string& p : offered_alpn) {
        protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                          static_cast<unsigned>(p.size())});
    }
    if (!protos.empty()) {
        gnutls_alpn_set_protocols(tls, protos.data(), static_cast<unsigned>(protos.size()), 0);
    }
    ngtcp2_conn_set_tls_native_handle(conn, tls);
    if (opts.keep_alive) {
        ngtcp2_conn_set_keep_alive_timeout(conn, to_duration(tc.keep_alive_interval));
    }
    cids.push_back(cid_key(scid.data, scid.datalen));
    return {};
}

void ConnImpl::on_packet(const std::uint8_t* data, std::size_t len, const udp::endpoint& from) {
    if (closed) return;
    ngtcp2_path path{};
    path.local.addr =
        const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(ep->local.data()));
    path.local.addrlen = static_cast<ngtcp2_socklen>(ep->local.size());
    path.remote.addr =
        const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(from.data()));
    path.remote.addrlen = static_cast<ngtcp2_socklen>(from.size());
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, now_ts());
    if (rv != 0) {
        handle_error(rv);
        return;
    }
    // The peer may have moved (NAT rebinding); ngtcp2 tracks where it is.
    remote = to_endpoint(ngtcp2_conn_get_path(conn)->remote, remote);
    flush();
}

void ConnImpl::on_timer() {
    if (closed) return;
    armed_expiry = UINT64_MAX;
    const int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
    if (rv != 0) {
        handle_error(rv);
        return;
    }
    flush();
}

void ConnImpl::handle_error(int rv) {
    if (closed) return;
    switch (rv) {
        case NGTCP2_ERR_DRAINING: {
            const ngtcp2_ccerr* e = ngtcp2_conn_get_ccerr(conn);
            finish_close("closed by peer: " + describe_ccerr(*e));
            return;
        }
        case NGTCP2_ERR_IDLE_CLOSE:
            finish_close("idle timeout");
            return;
        case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
            finish_close("handshake timed out");
            return;
        case NGTCP2_ERR_DROP_CONN:
            finish_close("connection dropped");
            return;
        default:
            break;
    }
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    std::string why;
    if (rv == NGTCP2_ERR_CRYPTO) {
        const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
        ngtcp2_ccerr_set_tls_alert(&ccerr, alert, nullptr, 0);
        const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
        why =
            fmt::format("TLS handshake failed: TLS alert {} ({})", name ? name : "unknown", alert);
    } else {
        ngtcp2_ccerr_set_liberr(&ccerr, rv, nullptr, 0);
        why = fmt::format("protocol error: {}", ngtcp2_strerror(rv));
    }
    if (!tls_failure.empty()) why = tls_failure;
    send_close(ccerr);
    finish_close(why);
}

void ConnImpl::send_close(const ngtcp2_ccerr& ccerr) {
    if (conn == nullptr || ngtcp2_conn_in_closing_period(conn) ||
        ngtcp2_conn_in_draining_period(conn)) {
        return;
    }
    std::array<std::uint8_t, kMaxPacket> buf{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(),
                                                              buf.size(), &ccerr, now_ts());
    if (n > 0) ep->send_packet(buf.data(), static_cast<std::size_t>(n), remote);
}

void ConnImpl::close_local(std::uint64_t code, std::string_view reason, const std::string& why) {
    if (closed) return;
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    ngtcp2_ccerr_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    send_close(ccerr);
    finish_close(why);
}

void ConnImpl::finish_close(std::string reason) {
    if (closed) return;
    closed = true;
    close_reason = std::move(reason);
    timer.cancel();
    SX_DEBUG(kLogTarget, "QUIC connection ended", log::kv("peer", remote.address().to_string()),
             log::kv("reason", close_reason));
    auto self = shared_from_this();
    const auto ex = executor();
    if (connect_waiter) {
        post_connection(*connect_waiter, ex, nullptr,
                        EndpointError("handshake failed: " + close_reason));
        connect_waiter.reset();
    }
    const EndpointError err("connection closed: " + close_reason);
    for (auto& w : accept_bi_waiters)
        post_completion(w, ex, EndpointResult<Stream>(std::unexpected(err)));
    accept_bi_waiters.clear();
    for (auto& w : open_bi_waiters)
        post_completion(w, ex, EndpointResult<Stream>(std::unexpected(err)));
    open_bi_waiters.clear();
    for (auto& w : dgram_waiters) {
        post_completion(w, ex, EndpointResult<std::vector<std::uint8_t>>(std::unexpected(err)));
    }
    dgram_waiters.clear();
    for (auto& [id, s] : streams) {
        s.closed = true;
        deliver_reads(s);
        fail_stream_waiters(this, s, make_error_code(StreamErrc::connection_closed),
                            make_error_code(StreamErrc::connection_closed));
    }
    for (auto& w : closed_waiters) post_completion(w, ex, close_reason);
    closed_waiters.clear();
    dgram_tx.clear();
    dgram_tx_bytes = 0;
    ep->remove_conn(self);
}

void ConnImpl::cancel(std::uint64_t id) {
    const auto ex = executor();
    const auto aborted = boost::asio::error::operation_aborted;
    auto cancel_in = [&](auto& dq, auto make_result) {
        for (auto it = dq.begin(); it != dq.end(); ++it) {
            if (it->id == id) {
                auto w = std::move(*it);
                dq.erase(it);
                post_completion(w, ex, make_result());
                return true;
            }
        }
        return false;
    };
    const EndpointError err("operation cancelled");
    if (cancel_in(accept_bi_waiters, [&] { return EndpointResult<Stream>(std::unexpected(err)); }))
        return;
    if (cancel_in(open_bi_waiters, [&] { return EndpointResult<Stream>(std::unexpected(err)); }))
        return;
    if (cancel_in(dgram_waiters,
                  [&] { return EndpointResult<std::vector<std::uint8_t>>(std::unexpected(err)); }))
        return;
    // Waiting for the end is cancelled with an empty reason.
    if (cancel_in(closed_waiters, [] { return std::string(); })) return;
    for (auto& [sid, s] : streams) {
        if (s.reader && s.reader->id == id) {
            post_completion(*s.reader, ex, boost::system::error_code(aborted), std::size_t{0});
            s.reader.reset();
            return;
        }
        if (s.writer && s.writer->id == id) {
            post_completion(*s.writer, ex, boost::system::error_code(aborted), std::size_t{0});
            s.writer.reset();
            return;
        }
    }
    if (connect_waiter && connect_waiter->id == id) {
        close_local(0, {}, "connect cancelled");
    }
}

void ConnImpl::deliver_reads(StreamState& s) {
    if (!s.reader) return;
    const auto ex = executor();
    if (s.rx_reset) {
        post_completion(*s.reader, ex, make_error_code(StreamErrc::reset_by_peer), std::size_t{0});
        s.reader.reset();
        return;
    }
    if (!s.rx.empty()) {
        const std::size_t n = std::min(s.reader_buf.size(), s.rx.size());
        auto* out = static_cast<std::uint8_t*>(s.reader_buf.data());
        std::copy_n(s.rx.begin(), n, out);
        s.rx.erase(s.rx.begin(), s.rx.begin() + static_cast<std::ptrdiff_t>(n));
        if (!closed && !s.closed) {
            ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
            ngtcp2_conn_extend_max_offset(conn, n);
        }
        post_completion(*s.reader, ex, boost::system::error_code(), n);
        s.reader.reset();
        return;
    }
    if (s.rx_fin) {
        post_completion(*s.reader, ex, boost::system::error_code(boost::asio::error::eof),
                        std::size_t{0});
        s.reader.reset();
        return;
    }
    if (closed || s.closed) {
        post_completion(*s.reader, ex, make_error_code(StreamErrc::connection_closed),
                        std::size_t{0});
        s.reader.reset();
    }
}

void ConnImpl::try_write(StreamState& s) {
    if (!s.writer) return;
    const auto ex = executor();
    if (closed) {
        post_completion(*s.writer, ex, make_error_code(StreamErrc::connection_closed),
                        std::size_t{0});
        s.writer.reset();
        return;
    }
    if (s.tx_stopped || s.closed) {
        post_completion(*s.writer, ex, make_error_code(StreamErrc::stopped_by_peer),
                        std::size_t{0});
        s.writer.reset();
        return;
    }
    if (s.fin_requested) {
        post_completion(*s.writer, ex, boost::system::error_code(boost::asio::error::shut_down),
                        std::size_t{0});
        s.writer.reset();
        return;
    }
    const std::uint64_t window = ep->tc->send_window;
    if (s.writer_buf.size() != 0 && unacked_total >= window) return;  // wait for acks
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(s.writer_buf.size(), window - std::min(window, unacked_total)));
    const auto* src = static_cast<const std::uint8_t*>(s.writer_buf.data());
    std::size_t done = 0;
    while (done < n) {
        if (s.tx_chunks.empty() || s.tx_chunks.back().size() == s.tx_chunks.back().capacity()) {
            s.tx_chunks.emplace_back();
            s.tx_chunks.back().reserve(kChunkCapacity);
        }
        auto& chunk = s.tx_chunks.back();
        const std::size_t take = std::min(n - done, chunk.capacity() - chunk.size());
        chunk.insert(chunk.end(), src + done, src + done + take);
        done += take;
    }
    s.tx_end += n;
    unacked_total += n;
    post_completion(*s.writer, ex, boost::system::error_code(), n);
    s.writer.reset();
}

void ConnImpl::wake_writers() {
    for (auto& [id, s] : streams) try_write(s);
}

void ConnImpl::complete_stream(Waiter<StreamSig>& w, std::int64_t id) {
    auto slot = w.handler.get_cancellation_slot();
    if (slot.is_connected()) slot.clear();
    auto ex = boost::asio::get_associated_executor(w.handler, executor());
    boost::asio::post(
        executor(),
        boost::asio::bind_executor(ex, [h = std::move(w.handler), work = std::move(w.work),
                                        c = shared_from_this(), id]() mutable {
            std::move(h)(EndpointResult<Stream>(Stream(std::move(c), id)));
        }));
}

void ConnImpl::complete_stream_error(Waiter<StreamSig>& w, const std::string& text) {
    post_completion(w, executor(), EndpointResult<Stream>(std::unexpected(EndpointError(text))));
}

void ConnImpl::try_open_bi() {
    while (!open_bi_waiters.empty() && !closed) {
        std::int64_t id = -1;
        const int rv = ngtcp2_conn_open_bidi_stream(conn, &id, nullptr);
        if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;
        auto w = std::move(open_bi_waiters.front());
        open_bi_waiters.pop_front();
        if (rv != 0) {
            complete_stream_error(w, fmt::format("open stream: {}", ngtcp2_strerror(rv)));
            continue;
        }
        streams.try_emplace(id, id);
        complete_stream(w, id);
    }
}

std::optional<std::size_t> ConnImpl::max_datagram_size_locked() const {
    if (closed || conn == nullptr) return std::nullopt;
    const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn);
    if (rp == nullptr || rp->max_datagram_frame_size == 0) return std::nullopt;
    const std::size_t path_max = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
    if (path_max <= kShortPacketOverhead + 2) return 0;
    // The whole DATAGRAM frame (type, length, payload) must fit the packet
    // and the peer's limit.
    const std::uint64_t frame_room =
        std::min<std::uint64_t>(path_max - kShortPacketOverhead, rp->max_datagram_frame_size);
    std::uint64_t n = frame_room - 1 - varint_len(frame_room);
    while (1 + varint_len(n + 1) + n + 1 <= frame_room) ++n;
    return static_cast<std::size_t>(n);
}

bool ConnImpl::write_packets() {
    std::array<std::uint8_t, kMaxPacket> buf{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_tstamp ts = now_ts();
    std::vector<std::int64_t> tried;  // streams already offered to the packet being built
    const std::size_t max_dgram = max_datagram_size_locked().value_or(0);

    for (int guard = 0; guard < 100000; ++guard) {
        // Pick the next stream with something to send, round-robin.
        StreamState* pick = nullptr;
        if (!streams.empty()) {
            std::vector<StreamState*> order;
            order.reserve(streams.size());
            for (auto& [id, s] : streams) order.push_back(&s);
            for (std::size_t i = 0; i < order.size(); ++i) {
                StreamState* s = order[(rr_next + i) % order.size()];
                if (s->has_tx_work() &&
                    std::find(tried.begin(), tried.end(), s->id) == tried.end()) {
                    pick = s;
                    rr_next = (rr_next + i + 1) % order.size();
                    break;
                }
            }
        }
        ngtcp2_ssize nwrite = 0;
        if (pick != nullptr) {
            tried.push_back(pick->id);
            std::array<ngtcp2_vec, 16> vecs{};
            std::size_t nvec = 0;
            std::uint64_t off = pick->tx_base;
            std::uint64_t total = 0;
            for (auto& chunk : pick->tx_chunks) {
                if (nvec == vecs.size()) break;
                const std::uint64_t end = off + chunk.size();
                if (end > pick->tx_sent) {
                    const std::uint64_t skip = pick->tx_sent > off ? pick->tx_sent - off : 0;
                    vecs[nvec].base = chunk.data() + skip;
                    vecs[nvec].len = chunk.size() - skip;
                    total += vecs[nvec].len;
                    ++nvec;
                }
                off = end;
            }
            const bool fin = pick->fin_requested && pick->tx_sent + total == pick->tx_end;
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            ngtcp2_ssize ndatalen = -1;
            nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data(), buf.size(),
                                               &ndatalen, flags, pick->id, vecs.data(), nvec, ts);
            if (ndatalen >= 0) {
                pick->tx_sent += static_cast<std::uint64_t>(ndatalen);
                if (fin && pick->tx_sent == pick->tx_end) pick->fin_sent = true;
            }
            if (nwrite < 0) {
                if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
                if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                    pick->data_blocked = true;
                    continue;
                }
                if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
                    pick->tx_stopped = true;
                    continue;
                }
                handle_error(static_cast<int>(nwrite));
                return false;
            }
        } else if (!dgram_tx.empty()) {
            auto& d = dgram_tx.front();
            if (d.size() > max_dgram) {
                // The path shrank since the datagram was queued.
                ++dgrams_dropped;
                dgram_tx_bytes -= d.size();
                dgram_tx.pop_front();
                continue;
            }
            ngtcp2_vec v{d.data(), d.size()};
            int accepted = 0;
            nwrite =
                ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf.data(), buf.size(), &accepted,
                                            NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
            if (accepted != 0) {
                dgram_tx_bytes -= d.size();
                dgram_tx.pop_front();
            }
            if (nwrite < 0) {
                if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
                if (nwrite == NGTCP2_ERR_INVALID_STATE || nwrite == NGTCP2_ERR_INVALID_ARGUMENT) {
                    if (accepted == 0 && !dgram_tx.empty()) {
                        ++dgrams_dropped;
                        dgram_tx_bytes -= dgram_tx.front().size();
                        dgram_tx.pop_front();
                    }
                    continue;
                }
                handle_error(static_cast<int>(nwrite));
                return false;
            }
        } else {
            nwrite = ngtcp2_conn_write_pkt(conn, &ps.path, &pi, buf.data(), buf.size(), ts);
            if (nwrite < 0) {
                handle_error(static_cast<int>(nwrite));
                return false;
            }
        }
        if (nwrite == 0) return true;  // nothing more now (or congestion-limited)
        // Each packet goes where ngtcp2 addressed it (path probes included).
        ep->send_packet(buf.data(), static_cast<std::size_t>(nwrite),
                        to_endpoint(ps.path.remote, remote));
        tried.clear();
    }
    return true;
}

void ConnImpl::flush() {
    if (closed) return;
    try_open_bi();
    if (!write_packets() || closed) return;
    arm_timer();
}

void ConnImpl::arm_timer() {
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
    if (expiry == armed_expiry) return;
    armed_expiry = expiry;
    if (expiry == UINT64_MAX) {
        timer.cancel();
        return;
    }
    timer.expires_at(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(expiry))));
    timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (ec == boost::asio::error::operation_aborted) return;
        if (auto self = weak.lock()) {
            std::lock_guard lk(self->ep->mu);
            self->on_timer();
        }
    });
}

// ---------------------------------------------------------------------------
// EndpointImpl

EndpointImpl::EndpointImpl(boost::asio::any_io_executor e, bool is_server)
    : ex(std::move(e)), sock(ex), server(is_server), rxbuf_(65536) {
    random_bytes(reset_secret_.data(), reset_secret_.size());
}

EndpointImpl::~EndpointImpl() {
    gnutls_memset(reset_secret_.data(), 0, reset_secret_.size());
    boost::system::error_code ec;
    sock.close(ec);
}

void EndpointImpl::start_receive() {
    if (closed) return;
    sock.async_receive_from(
        boost::asio::buffer(rxbuf_), rx_from_,
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
            std::lock_guard lk(self->mu);
            if (self->closed) return;
            if (!ec) self->on_datagram(n);
            if (ec == boost::asio::error::operation_aborted) return;
            self->start_receive();
        });
}

void EndpointImpl::on_datagram(std::size_t n) {
    const std::uint8_t* data = rxbuf_.data();
    ngtcp2_version_cid vc;
    const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, n, kScidLen);
    if (rv != 0) return;  // unsupported version or garbage: dropped
    std::shared_ptr<ConnImpl> c;
    auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
    if (it != by_cid.end()) {
        c = it->second;
    } else if (!server) {
        if (!conns.empty()) c = conns.front();
    } else {
        ngtcp2_pkt_hd hd;
        if (ngtcp2_accept(&hd, data, n) != 0) return;
        c = std::make_shared<ConnImpl>(shared_from_this(), true, rx_from_);
        if (auto r = c->init_server(hd); !r) {
            SX_DEBUG(kLogTarget, "QUIC connection refused", log::kv("error", r.error().text()));
            return;
        }
        conns.push_back(c);
        for (const std::string& key : c->cids) by_cid[key] = c;
    }
    if (c) c->on_packet(data, n, rx_from_);
}

void EndpointImpl::send_packet(const std::uint8_t* data, std::size_t len, const udp::endpoint& to) {
    if (closed) return;
    boost::system::error_code ec;
    sock.send_to(boost::asio::buffer(data, len), to, 0, ec);
    // A full socket buffer is packet loss, which QUIC recovers from.
}

void EndpointImpl::register_cid(const std::string& cid, const std::shared_ptr<ConnImpl>& c) {
    by_cid[cid] = c;
}

void EndpointImpl::remove_conn(const std::shared_ptr<ConnImpl>& c) {
    for (const std::string& key : c->cids) {
        auto it = by_cid.find(key);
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
    auto copy = conns;
    for (auto& c : copy) c->close_local(0, {}, "endpoint closed");
    closed = true;
    for (auto& w : accept_waiters) {
        post_connection(w, ex, nullptr, EndpointError("endpoint closed"));
    }
    accept_waiters.clear();
    accept_queue.clear();
    boost::system::error_code ec;
    sock.close(ec);
}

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

// ---------------------------------------------------------------------------
// Public handles

using detail::ConnImpl;
using detail::EndpointImpl;

Stream& Stream::operator=(Stream&& o) noexcept {
    if (this != &o) {
        release();
        conn_ = std::move(o.conn_);
        id_ = o.id_;
        o.id_ = -1;
    }
    return *this;
}

Stream::~Stream() {
    release();
}

void Stream::release() {
    if (!conn_) return;
    auto c = std::move(conn_);
    std::lock_guard lk(c->ep->mu);
    auto it = c->streams.find(id_);
    if (it == c->streams.end()) return;
    detail::StreamState& s = it->second;
    s.handle_alive = false;
    s.rx.clear();
    if (s.closed || c->closed) {
        c->streams.erase(it);
        return;
    }
    // Finish what was written; stop the peer from sending more.
    s.fin_requested = true;
    if (!s.rx_fin && !s.rx_reset) ngtcp2_conn_shutdown_stream_read(c->conn, 0, id_, 0);
    c->flush();
}

boost::asio::any_io_executor Stream::get_executor() const {
    return conn_ ? conn_->ep->ex : boost::asio::any_io_executor();
}

namespace {

// Starts a read or write on stream `id`. Completes `h` at once when the
// connection or the stream is gone or `slot` already holds an operation;
// otherwise hands its waiter to `start` under the endpoint lock.
template <class Start>
void start_stream_io(std::shared_ptr<detail::ConnImpl> conn, std::int64_t id, Stream::ReadHandler h,
                     std::optional<detail::Waiter<detail::IoSig>> detail::StreamState::*slot,
                     Start start) {
    if (!conn) {
        auto ex = boost::asio::get_associated_executor(h);
        boost::asio::post(boost::asio::system_executor(),
                          boost::asio::bind_executor(ex, [h = std::move(h)]() mutable {
                              std::move(h)(make_error_code(StreamErrc::connection_closed), 0);
                          }));
        return;
    }
    std::lock_guard lk(conn->ep->mu);
    auto w = conn->make_waiter(std::move(h));
    auto it = conn->streams.find(id);
    if (it == conn->streams.end()) {
        detail::post_completion(w, conn->executor(), make_error_code(StreamErrc::connection_closed),
                                std::size_t{0});
        return;
    }
    detail::StreamState& s = it->second;
    if (s.*slot) {
        detail::post_completion(w, conn->executor(),
                                boost::system::error_code(boost::asio::error::in_progress),
                                std::size_t{0});
        return;
    }
    start(*conn, s, std::move(w));
}

}  // namespace

void Stream::start_read(boost::asio::mutable_buffer b, ReadHandler h) {
    start_stream_io(
        conn_, id_, std::move(h), &detail::StreamState::reader,
        [b](detail::ConnImpl& c, detail::StreamState& s, detail::Waiter<detail::IoSig> w) {
            if (b.size() == 0) {
                detail::post_completion(w, c.executor(), boost::system::error_code(),
                                        std::size_t{0});
                return;
            }
            s.reader = std::move(w);
            s.reader_buf = b;
            c.deliver_reads(s);
            c.flush();
        });
}

void Stream::start_write(boost::asio::const_buffer b, ReadHandler h) {
    start_stream_io(
        conn_, id_, std::move(h), &detail::StreamState::writer,
        [b](detail::ConnImpl& c, detail::StreamState& s, detail::Waiter<detail::IoSig> w) {
            s.writer = std::move(w);
            s.writer_buf = b;
            c.try_write(s);
            c.flush();
        });
}

void Stream::finish() {
    if (!conn_) return;
    std::lock_guard lk(conn_->ep->mu);
    auto it = conn_->streams.find(id_);
    if (it == conn_->streams.end()) return;
    it->second.fin_requested = true;
    conn_->flush();
}

void Stream::reset(std::uint64_t code) {
    if (!conn_) return;
    std::lock_guard lk(conn_->ep->mu);
    auto it = conn_->streams.find(id_);
    if (it == conn_->streams.end() || conn_->closed) return;
    it->second.tx_stopped = true;
    ngtcp2_conn_shutdown_stream(conn_->conn, 0, id_, code);
    conn_->flush();
}

Connection::~Connection() {
    if (!impl_) return;
    std::lock_guard lk(impl_->ep->mu);
    impl_->close_local(0, {}, "closed locally");
}

boost::asio::any_io_executor Connection::get_executor() const {
    return impl_->ep->ex;
}

boost::asio::ip::udp::endpoint Connection::remote_endpoint() const {
    std::lock_guard lk(impl_->ep->mu);
    return impl_->remote;
}

std::optional<std::string> Connection::peer_fingerprint() const {
    std::lock_guard lk(impl_->ep->mu);
    return impl_->peer_fp;
}

std::string Connection::alpn() const {
    std::lock_guard lk(impl_->ep->mu);
    return impl_->alpn;
}

void Connection::start_open_bi(StreamHandler h) {
    std::lock_guard lk(impl_->ep->mu);
    auto w = impl_->make_waiter(std::move(h));
    if (impl_->closed) {
        impl_->complete_stream_error(w, "connection closed: " + impl_->close_reason);
        return;
    }
    impl_->open_bi_waiters.push_back(std::move(w));
    impl_->flush();
}

void Connection::start_accept_bi(StreamHandler h) {
    std::lock_guard lk(impl_->ep->mu);
    auto w = impl_->make_waiter(std::move(h));
    if (!impl_->incoming_bidi.empty()) {
        const std::int64_t id = impl_->incoming_bidi.front();
        impl_->incoming_bidi.pop_front();
        impl_->complete_stream(w, id);
        return;
    }
    if (impl_->closed) {
        impl_->complete_stream_error(w, "connection closed: " + impl_->close_reason);
        return;
    }
    impl_->accept_bi_waiters.push_back(std::move(w));
}

std::optional<std::size_t> Connection::max_datagram_size() const {
    std::lock_guard lk(impl_->ep->mu);
    return impl_->max_datagram_size_locked();
}

EndpointResult<void> Connection::send_datagram(std::span<const std::uint8_t> data) {
    std::lock_guard lk(impl_->ep->mu);
    ConnImpl& c = *impl_;
    if (c.closed) return std::unexpected(EndpointError("connection closed: " + c.close_reason));
    const auto max = c.max_datagram_size_locked();
    if (!max) return std::unexpected(EndpointError("peer does not accept datagrams"));
    if (data.size() > *max) {
        ++c.dgrams_dropped;
        return std::unexpected(EndpointError(
            fmt::format("datagram too large: {} bytes, at most {} fit", data.size(), *max)));
    }
    const std::size_t cap = c.ep->tc->datagram_send_buffer;
    while (!c.dgram_tx.empty() && c.dgram_tx_bytes + data.size() > cap) {
        c.dgram_tx_bytes -= c.dgram_tx.front().size();
        c.dgram_tx.pop_front();
        ++c.dgrams_dropped;
    }
    c.dgram_tx.emplace_back(data.begin(), data.end());
    c.dgram_tx_bytes += data.size();
    c.flush();
    return {};
}

void Connection::start_read_datagram(DatagramHandler h) {
    std::lock_guard lk(impl_->ep->mu);
    ConnImpl& c = *impl_;
    auto w = c.make_waiter(std::move(h));
    if (!c.dgram_rx.empty()) {
        auto d = std::move(c.dgram_rx.front());
        c.dgram_rx.pop_front();
        c.dgram_rx_bytes -= d.size();
        detail::post_completion(w, c.executor(),
                                EndpointResult<std::vector<std::uint8_t>>(std::move(d)));
        return;
    }
    if (c.closed) {
        detail::post_completion(w, c.executor(),
                                EndpointResult<std::vector<std::uint8_t>>(std::unexpected(
                                    EndpointError("connection closed: " + c.close_reason))));
        return;
    }
    c.dgram_waiters.push_back(std::move(w));
}

std::uint64_t Connection::datagrams_dropped() const {
    std::lock_guard lk(impl_->ep->mu);
    return impl_->dgrams_dropped;
}

void Connection::close(std::uint64_t code, std::string_view reason) {
    std::lock_guard lk(impl_->ep->mu);
    impl_->close_local(code, reason, "closed locally");
}

bool Connection::is_closed() const {
    std::lock_guard lk(impl_->ep->mu);
    return impl_->closed;
}

std::string Connection::close_reason() const {
    std::lock_guard lk(impl_->ep->mu);
    return impl_->close_reason;
}

void Connection::start_wait_closed(boost::asio::any_completion_handler<void(std::string)> h) {
    std::lock_guard lk(impl_->ep->mu);
    auto w = impl_->make_waiter(std::move(h));
    if (impl_->closed) {
        detail::post_completion(w, impl_->executor(), impl_->close_reason);
        return;
    }
    impl_->closed_waiters.push_back(std::move(w));
}

Endpoint::~Endpoint() {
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
        slot.assign(
            [weak = std::weak_ptr<EndpointImpl>(impl_), id = w.id](boost::asio::cancellation_type) {
                if (auto self = weak.lock()) {
                    std::lock_guard lk(self->mu);
                    self->cancel(id);
                }
            });
    }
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
    std::string_view cert_pem, std::string_view key_pem) {
    auto cred = detail::credentials_with_identity(cert_pem, key_pem);
    if (!cred) return std::unexpected(cred.error());
    auto prio = detail::endpoint_priority();
    if (!prio) return std::unexpected(prio.error());

    auto impl = std::make_shared<EndpointImpl>(ex, true);
    impl->cred = std::move(*cred);
    impl->prio = std::move(*prio);
    impl->tc = stream_transport();
    boost::system::error_code ec;
    impl->sock.open(bind.protocol(), ec);
    if (!ec) impl->sock.bind(bind, ec);
    if (!ec) impl->sock.non_blocking(true, ec);
    if (!ec) impl->local = impl->sock.local_endpoint(ec);
    if (ec) return std::unexpected(EndpointError::from_io(ec));
    {
        std::lock_guard lk(impl->mu);
        impl->start_receive();
    }
    return std::make_shared<Endpoint>(std::move(impl));
}

namespace {
bool is_hex64(std::string_view s) {
    if (s.size() != 64) return false;
    return std::all_of(s.begin(), s.end(),
                       [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); });
}
}  // namespace

void start_connect(boost::asio::any_io_executor ex, const boost::asio::ip::udp::endpoint& remote,
                   ClientOptions options, Connection::ConnectHandler h) {
    auto fail_now = [&](EndpointError err) {
        auto hex = boost::asio::get_associated_executor(h, ex);
        boost::asio::post(
            ex, boost::asio::bind_executor(hex, [h = std::move(h), err = std::move(err)]() mutable {
                std::move(h)(EndpointResult<std::shared_ptr<Connection>>(std::unexpected(err)));
            }));
    };
    if (!is_hex64(options.pinned_fingerprint)) {
        return fail_now(EndpointError("pinned fingerprint: not 64 hexadecimal digits"));
    }
    if (options.cert_pem.has_value() != options.key_pem.has_value()) {
        return fail_now(EndpointError("client certificate and key must be given together"));
    }
    auto impl = std::make_shared<EndpointImpl>(ex, false);
    impl->tc = stream_transport();
    if (options.cert_pem) {
        auto cred = detail::credentials_with_identity(*options.cert_pem, *options.key_pem);
        if (!cred) return fail_now(cred.error());
        impl->cred = std::move(*cred);
    } else {
        gnutls_certificate_credentials_t raw = nullptr;
        if (int rv = gnutls_certificate_allocate_credentials(&raw); rv < 0) {
            return fail_now(EndpointError(fmt::format("client config: {}", gnutls_strerror(rv))));
        }
        impl->cred.reset(raw);
    }
    auto prio = detail::endpoint_priority();
    if (!prio) return fail_now(prio.error());
    impl->prio = std::move(*prio);

    boost::system::error_code ec;
    impl->sock.open(remote.protocol(), ec);
    if (!ec) impl->sock.connect(remote, ec);  // fixes the local address for the path
    if (!ec) impl->sock.non_blocking(true, ec);
    if (!ec) impl->local = impl->sock.local_endpoint(ec);
    if (ec) return fail_now(EndpointError::from_io(ec));

    std::lock_guard lk(impl->mu);
    auto c = std::make_shared<ConnImpl>(impl, false, remote);
    if (auto r = c->init_client(options, impl->cred.get()); !r) {
        impl->closed = true;
        return fail_now(r.error());
    }
    c->connect_waiter = c->make_waiter(std::move(h));
    impl->conns.push_back(c);
    for (const std::string& key : c->cids) impl->by_cid[key] = c;
    impl->start_receive();
    c->flush();
}

}  // namespace strevalix::quic
