/*
 * Connects ngtcp2 to the endpoint's connection objects: it builds the callback table, settings and
 * transport parameters, and turns protocol events into changes of connection and stream state.
 * Each stateful callback gets the ConnImpl back from user_data, updates its streams, queues or
 * connection IDs, and then completes waiting operations through the connection's executor. Peer
 * streams are entered on opening, filled by received data, and forgotten on closing if no one
 * holds them. A failure returned from a callback makes ngtcp2 abort the operation in progress.
 */
#include "quic/callbacks.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>

#include <fmt/format.h>

#include "quic/common.hpp"
#include "quic/completion.hpp"

namespace strevalix::quic::detail {

// The error type is tested before the code, because application codes are a number space of their
// own and could coincide with transport codes. The peer's reason, if there is one, is appended in
// quotes.
std::string describe_ccerr(const ngtcp2_ccerr& e) {
    std::string what;
    if (e.type == NGTCP2_CCERR_TYPE_APPLICATION) {
        what = fmt::format("application error {}", e.error_code);
    } else if (e.type == NGTCP2_CCERR_TYPE_IDLE_CLOSE) {
        what = "idle timeout";
    } else if (e.error_code >= NGTCP2_CRYPTO_ERROR && e.error_code <= NGTCP2_CRYPTO_ERROR + 0xff) {
        // The low byte of a crypto error is the TLS alert: 0x128 gives 0x28, which is alert 40.
        // GnuTLS returns a null name for an alert it does not know, hence the fallback.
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

namespace {

ConnImpl* conn_of(void* user_data) {
    return static_cast<ConnImpl*>(user_data);
}

}  // namespace

// --- ngtcp2 callbacks ------------------------------------------------------

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    // The crypto helper library holds only this reference and calls back here for the connection,
    // so user_data must point to the ConnImpl.
    return conn_of(ref->user_data)->conn;
}

namespace {

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    random_bytes(dest, len);
}

int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                             void* user_data) {
    ConnImpl* c = conn_of(user_data);
    // The ID must be filled before the token is made, as the token is derived from the ID and the
    // endpoint's reset secret.
    random_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    const auto& secret = c->ep->reset_secret();
    if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) !=
        0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    const std::string key = cid_key(cid->data, cid->datalen);
    // The key is kept on both sides: the endpoint finds the connection by it, and the connection
    // knows which keys are its own.
    c->cids.push_back(key);
    c->ep->register_cid(key, c->shared_from_this());
    return 0;
}

int remove_connection_id_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    ConnImpl* c = conn_of(user_data);
    const std::string key = cid_key(cid->data, cid->datalen);
    auto it = c->ep->by_cid.find(key);
    // The entry is removed only while it still belongs to this connection, so another connection
    // registered under the same key keeps its route.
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
    // A server insists on its one protocol, while a client accepts any protocol it offered. The
    // failure text is stored before returning, because the return code alone does not tell the
    // cause.
    const bool alpn_ok = c->is_server ? c->alpn == kAlpn
                                      : std::find(c->offered_alpn.begin(), c->offered_alpn.end(),
                                                  c->alpn) != c->offered_alpn.end();
    if (!alpn_ok) {
        c->tls_failure = "no common application protocol";
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    unsigned n = 0;
    // The first certificate in the list is the peer's own. Without one, peer_fp is left as it was.
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(c->tls, &n);
    if (certs != nullptr && n > 0) {
        c->peer_fp =
            fingerprint_of_der(std::span<const std::uint8_t>(certs[0].data, certs[0].size));
    }
    // The protocol and fingerprint are set before this point, so whoever is told of the connection
    // below finds them filled in.
    c->handshake_done = true;
    if (c->is_server) {
        c->ep->on_handshake(c->shared_from_this());
    } else if (c->connect_waiter) {
        post_connection(*c->connect_waiter, c->executor(), c->shared_from_this(), std::nullopt);
        // Clearing the waiter keeps the connect operation from being completed twice.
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
        // Stream and connection credit are separate windows and ngtcp2 extends neither by itself.
        // If discarded bytes were not returned to the connection window, they would in time stall
        // the other streams too.
        ngtcp2_conn_extend_max_offset(conn, datalen);
        return 0;
    }
    StreamState& s = it->second;
    // Received bytes are buffered first and credit is not extended here. The end mark may come
    // with no data, so it is recorded before deliver_reads looks at the stream.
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
    // Only progress beyond tx_acked counts: with tx_acked 1000, offset 1000 and length 500 release
    // 500 bytes, and a lower end changes nothing. The min keeps the unsigned total from wrapping
    // below zero.
    if (acked > s.tx_acked) {
        c->unacked_total -= std::min(c->unacked_total, acked - s.tx_acked);
        s.tx_acked = acked;
    }
    // Chunks are freed whole, because ngtcp2 may need the bytes again until they are acknowledged.
    // With tx_base 0 and a first chunk of 1200 bytes, tx_acked 1000 keeps it and 1200 frees it,
    // provided tx_sent has reached 1200 as well.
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
    // Only streams opened by the peer get their entry here.
    auto [it, inserted] = c->streams.try_emplace(stream_id, stream_id);
    if (!ngtcp2_is_bidi_stream(stream_id)) {
        // Unidirectional streams carry nothing in this protocol.
        it->second.handle_alive = false;
        return 0;
    }
    // The longest-waiting accept takes the stream at once; otherwise its ID queues until someone
    // accepts it.
    if (!c->accept_bi_waiters.empty()) {
        auto w = std::move(c->accept_bi_waiters.front());
        c->accept_bi_waiters.pop_front();
        c->complete_stream(w, stream_id);
    } else {
        c->incoming_bidi.push_back(stream_id);
    }
    return 0;
}

}  // namespace

// A side is failed only if its error code is set, so an empty code leaves that waiter pending.
// Each waiter is reset after posting, which keeps it from completing a second time.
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

namespace {

int stream_close_cb(ngtcp2_conn* conn, std::uint32_t, std::int64_t stream_id, std::uint64_t,
                    void* user_data, void*) {
    ConnImpl* c = conn_of(user_data);
    // A stream the peer opened has ended: the peer may open another.
    if (!ngtcp2_conn_is_local_stream(conn, stream_id)) {
        // ngtcp2 does not raise the stream limit on its own. This comes before the lookup below,
        // so the peer regains its slot even if the stream has no entry here.
        if (ngtcp2_is_bidi_stream(stream_id)) {
            ngtcp2_conn_extend_max_streams_bidi(conn, 1);
        } else {
            ngtcp2_conn_extend_max_streams_uni(conn, 1);
        }
    }
    auto it = c->streams.find(stream_id);
    if (it == c->streams.end()) return 0;
    StreamState& s = it->second;
    s.closed = true;
    c->drop_send_data(s);
    // A stream nobody took (never accepted, or its handle is gone) has no
    // reader left to tell: it is forgotten.
    const bool unaccepted = std::erase(c->incoming_bidi, stream_id) != 0;
    if (!s.handle_alive || unaccepted) {
        // Both calls need the entry, so it is erased last; s and it are invalid from then on.
        c->discard_received(s);
        c->erase_stream(it);
        c->wake_writers();
        return 0;
    }
    c->deliver_reads(s);
    // The empty first code leaves the reader to deliver_reads, since buffered data may still be
    // due to it. A pending write cannot go on and gets the error.
    fail_stream_waiters(c, s, {}, make_error_code(StreamErrc::stopped_by_peer));
    c->wake_writers();
    return 0;
}

int stream_reset_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t,
                    void* user_data, void*) {
    ConnImpl* c = conn_of(user_data);
    auto it = c->streams.find(stream_id);
    if (it == c->streams.end()) return 0;
    // The reset is marked and the buffered data discarded before delivery, so a waiting read is
    // handled with the stream already in its reset state.
    it->second.rx_reset = true;
    c->discard_received(it->second);
    c->deliver_reads(it->second);
    return 0;
}

int extend_max_local_streams_bidi_cb(ngtcp2_conn*, std::uint64_t, void*) {
    return 0;
}

int recv_datagram_cb(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t datalen,
                     void* user_data) {
    ConnImpl* c = conn_of(user_data);
    // Copied because the bytes belong to ngtcp2 only for the length of this callback, while the
    // completion is posted for later.
    std::vector<std::uint8_t> d(data, data + datalen);
    if (!c->dgram_waiters.empty()) {
        auto w = std::move(c->dgram_waiters.front());
        c->dgram_waiters.pop_front();
        post_completion(w, c->executor(), EndpointResult<std::vector<std::uint8_t>>(std::move(d)));
        return 0;
    }
    c->queue_datagram(std::move(d));
    return 0;
}

}  // namespace

// The ngtcp2 crypto helpers handle the TLS exchange and packet protection; the local functions
// handle IDs, streams and datagrams. The two roles differ only in how the handshake starts: a
// server takes in the client's first packet, while a client sends it and may have to answer a
// Retry. Entries not set stay null from the initialisation.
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
    cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi_cb;
    cb.recv_datagram = recv_datagram_cb;
    return cb;
}

// MTU discovery probes (UDP payload bytes), largest first, up to the bound.
namespace {
constexpr std::uint16_t kPmtudProbes[] = {1452, 1432, 1400, 1360, 1320, 1280, 1240};

}  // namespace

void fill_settings(ngtcp2_settings& s, const TransportConfig& tc) {
    // The defaults must come first, as they overwrite the whole structure.
    ngtcp2_settings_default(&s);
    s.initial_ts = now_ts();
    s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    // ngtcp2 counts time in nanoseconds, so 100 ms becomes 100000000.
    s.initial_rtt = static_cast<ngtcp2_duration>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(tc.initial_rtt).count());
    s.max_tx_udp_payload_size = tc.mtu_discovery_upper_bound;
    // The settings keep only a pointer, which stays valid because the table has static storage.
    s.pmtud_probes = kPmtudProbes;
    s.pmtud_probeslen = std::size(kPmtudProbes);
    s.rand_ctx.native_handle = nullptr;
}

// These values tell the peer what it may send. The stream windows apply per stream, whichever side
// opened it, and initial_max_data caps their sum. The stream counts are starting limits, which
// stream_close_cb raises by one for each peer stream that ends.
void fill_params(ngtcp2_transport_params& p, const TransportConfig& tc,
                 std::chrono::milliseconds idle) {
    ngtcp2_transport_params_default(&p);
    p.initial_max_stream_data_bidi_local = tc.stream_receive_window;
    p.initial_max_stream_data_bidi_remote = tc.stream_receive_window;
    p.initial_max_stream_data_uni = tc.stream_receive_window;
    p.initial_max_data = tc.receive_window;
    p.initial_max_streams_bidi = tc.max_concurrent_bidi_streams;
    p.initial_max_streams_uni = tc.max_concurrent_uni_streams;
    // The idle time is a separate argument from the transport configuration and is converted to
    // nanoseconds as well; zero means no idle timeout in QUIC.
    p.max_idle_timeout = static_cast<ngtcp2_duration>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(idle).count());
    p.max_datagram_frame_size = tc.max_datagram_frame_size;
}

}  // namespace strevalix::quic::detail
