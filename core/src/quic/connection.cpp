/*
 * Drives one QUIC connection, client or server, from set-up to teardown. Packets enter through
 * on_packet and deadlines through on_timer; both hand the event to ngtcp2 and normally end in
 * flush, which opens waiting streams, writes packets and re-arms the timer. Reads, writes and
 * stream openings are kept as waiters until deliver_reads, try_write or try_open_bi can complete
 * them, while errors pass through handle_error into finish_close, which fails what still waits.
 * The endpoint's mutex guards this state: the timer and cancellation callbacks lock it themselves,
 * and completions are posted rather than run under it.
 */
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <boost/asio/error.hpp>
#include <chrono>

#include <fmt/format.h>

#include "quic/callbacks.hpp"
#include "quic/common.hpp"
#include "quic/completion.hpp"
#include "quic/datagram_room.hpp"
#include "quic/endpoint_impl.hpp"
#include "strevalix/log.hpp"

namespace strevalix::quic::detail {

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

EndpointResult<void> ConnImpl::init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* retry_odcid) {
    const TransportConfig& tc = *ep->tc;
    ngtcp2_settings settings;
    fill_settings(settings, tc);
    settings.handshake_timeout = to_duration(tc.handshake_timeout);
    // Kept beside ngtcp2's own timeout because arm_timer and on_timer enforce it even when ngtcp2
    // has no timer running.
    handshake_deadline = settings.initial_ts + settings.handshake_timeout;
    ngtcp2_transport_params params;
    fill_params(params, tc, tc.idle_timeout);
    params.original_dcid_present = 1;
    if (retry_odcid != nullptr) {
        // The client came back with our Retry token: its address is proven.
        params.original_dcid = *retry_odcid;
        // After a Retry the client checks both ids: the one it first invented, and the one our
        // Retry told it to use, which is the destination of this packet.
        params.retry_scid = hd.dcid;
        params.retry_scid_present = 1;
        settings.token = hd.token;
        settings.tokenlen = hd.tokenlen;
        settings.token_type = NGTCP2_TOKEN_TYPE_RETRY;
    } else {
        params.original_dcid = hd.dcid;
    }

    ngtcp2_cid scid;
    scid.datalen = kScidLen;
    random_bytes(scid.data, scid.datalen);
    const auto& secret = ep->reset_secret();
    // The token is derived from the endpoint's secret and the connection id, so it can be computed
    // again later without any stored connection. If that fails, the connection simply goes without
    // one.
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(),
                                                     secret.size(), &scid) == 0) {
        params.stateless_reset_token_present = 1;
    }

    const ngtcp2_path path = path_between(ep->local, remote);

    const ngtcp2_callbacks cb = make_callbacks(true);
    if (int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                                        &params, nullptr, this);
        rv != 0) {
        // Null tells the destructor that there is nothing to free; the same holds for tls below.
        conn = nullptr;
        return std::unexpected(
            EndpointError(fmt::format("quic server config: {}", ngtcp2_strerror(rv))));
    }
    if (int rv = gnutls_init(&tls, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA); rv < 0) {
        tls = nullptr;
        return std::unexpected(
            EndpointError(fmt::format("server config: {}", gnutls_strerror(rv))));
    }
    const gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                               static_cast<unsigned>(kAlpn.size())};
    if (auto r = configure_tls(tls, "server", ep->prio.get(), ep->cred.get(), {&proto, 1},
                               GNUTLS_ALPN_MANDATORY);
        !r) {
        return r;
    }
    if (ngtcp2_crypto_gnutls_configure_server_session(tls) != 0) {
        return std::unexpected(EndpointError("quic server config: crypto session set-up failed"));
    }
    gnutls_session_set_ptr(tls, &conn_ref);
    // Ask for a client certificate, accept whatever comes: no chain, name or
    // date check. The client's handshake signature is still verified against
    // the certificate it presents.
    gnutls_certificate_server_set_request(tls, GNUTLS_CERT_REQUEST);
    // A non-zero value tells GnuTLS to leave the list of accepted authorities out of the
    // certificate request.
    gnutls_certificate_send_x509_rdn_sequence(tls, 1);
    ngtcp2_conn_set_tls_native_handle(conn, tls);
    ngtcp2_conn_set_keep_alive_timeout(conn, to_duration(tc.keep_alive_interval));

    cids.push_back(cid_key(scid.data, scid.datalen));
    // The client keeps addressing the id from its own first packet until it learns ours, so
    // packets for both ids have to reach this connection.
    cids.push_back(cid_key(hd.dcid.data, hd.dcid.datalen));
    return {};
}

void ConnImpl::on_packet(const std::uint8_t* data, std::size_t len, const udp::endpoint& from) {
    if (closed) return;
    const ngtcp2_path path = path_between(ep->local, from);
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, now_ts());
    if (rv == NGTCP2_ERR_RETRY && is_server) {
        // ngtcp2 wants the client's address proven first: answer with a
        // Retry and keep no state.
        ep->send_retry(data, len, from);
        // Closes without send_close: the client gets the Retry as its answer, and its next attempt
        // starts a new connection.
        finish_close("address validation required");
        return;
    }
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
    // The timer has fired, so nothing is armed now. Without this reset, arm_timer would take an
    // unchanged expiry for one already armed and the connection would get no further wake-up.
    armed_expiry = UINT64_MAX;
    const ngtcp2_tstamp now = now_ts();
    if (!handshake_done && now >= handshake_deadline) {
        finish_close("handshake timed out");
        return;
    }
    const int rv = ngtcp2_conn_handle_expiry(conn, now);
    if (rv != 0) {
        handle_error(rv);
        return;
    }
    flush();
}

// Turns an ngtcp2 error into the end of the connection. The four cases in the switch end it
// silently, as the peer has closed already or there is no use in answering; all other errors first
// send a close packet naming the cause.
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
    // A text left by the certificate check says more than the alert number, so it replaces the
    // text built above. The peer still gets the alert.
    if (!tls_failure.empty()) why = tls_failure;
    send_close(ccerr);
    finish_close(why);
}

// Sends at most one close packet: writing it moves ngtcp2 into its closing period, and the check
// at the top then stops a second one. Must run before finish_close, which takes the connection off
// the endpoint.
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

// The peer is sent code and reason, while why is the text given to local waiters and the log.
void ConnImpl::close_local(std::uint64_t code, std::string_view reason, const std::string& why) {
    if (closed) return;
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    ngtcp2_ccerr_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    send_close(ccerr);
    finish_close(why);
}

// The single way a connection ends. It tells the peer nothing; callers that want that use
// send_close first. Further calls return at once, so the first reason stays.
void ConnImpl::finish_close(std::string reason) {
    if (closed) return;
    // Set before any waiter is completed, because deliver_reads checks it and must not hand flow
    // control credit to a connection that has ended.
    closed = true;
    close_reason = std::move(reason);
    timer.cancel();
    SX_DEBUG(kLogTarget, "QUIC connection ended", log::kv("peer", remote.address().to_string()),
             log::kv("reason", close_reason));
    // remove_conn may drop the endpoint's reference to this object; self keeps it alive until the
    // function returns.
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
        // A reader first gets what has already arrived, be it data, the end of the stream or a
        // reset. What is left, such as a pending writer, then fails with connection_closed.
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

// Ends the one waiter with this id. Ids come from a single counter per connection, so at most one
// container holds it and the order of the search does not matter. An id that has already completed
// is not found, and nothing happens.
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
            // Reporting 0 bytes is exact: a waiting read has taken nothing out of rx, and a
            // waiting write has queued nothing, since try_write copies data only in the step that
            // completes it.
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
        // There is no connection to keep once its connect is cancelled, so the whole attempt is
        // closed. finish_close completes the waiter, with the text "handshake failed: connect
        // cancelled".
        close_local(0, {}, "connect cancelled");
    }
}

// Completes the waiting read if there is anything to report, otherwise leaves it waiting. The
// order of the checks matters: a reset wins over buffered data, and data comes before eof, so a
// reader sees the end only after the last byte.
void ConnImpl::deliver_reads(StreamState& s) {
    if (!s.reader) return;
    const auto ex = executor();
    if (s.rx_reset) {
        post_completion(*s.reader, ex, make_error_code(StreamErrc::reset_by_peer), std::size_t{0});
        s.reader.reset();
        return;
    }
    if (!s.rx.empty()) {
        // A read may be partial: with a 4-byte buffer and 10 bytes in rx it completes with 4, and
        // 6 stay for the next read.
        const std::size_t n = std::min(s.reader_buf.size(), s.rx.size());
        auto* out = static_cast<std::uint8_t*>(s.reader_buf.data());
        std::copy_n(s.rx.begin(), n, out);
        s.rx.erase(s.rx.begin(), s.rx.begin() + static_cast<std::ptrdiff_t>(n));
        if (!closed) {
            // Credit goes back to the peer only as data is consumed, so an unread stream holds its
            // sender back. A closed stream needs none of its own, but its bytes still count
            // against the connection's window.
            if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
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

// Completes the waiting write by copying as much as the send window allows, or leaves it waiting
// while the window is full. The sending itself is left to write_packets.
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
    // The window is shared by all streams of the connection. With a window of 1000 and 900 bytes
    // unacknowledged, a write of 300 completes with 100. An empty write gets through even when the
    // window is full, and the inner min keeps the subtraction from wrapping.
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(s.writer_buf.size(), window - std::min(window, unacked_total)));
    const auto* src = static_cast<const std::uint8_t*>(s.writer_buf.data());
    std::size_t done = 0;
    while (done < n) {
        // ngtcp2 keeps pointers to stream data until it is acknowledged, so a chunk must not
        // reallocate: it is filled up to its reserved capacity and no further. Writing 20 KiB to
        // an empty stream gives a full 16 KiB chunk and one holding 4 KiB, which the next write
        // tops up.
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

// Makes room by dropping the oldest datagrams, so that the newest survive.
void ConnImpl::queue_datagram(std::vector<std::uint8_t> d) {
    const std::size_t cap = ep->tc->datagram_receive_buffer;
    const std::size_t cost = queued_datagram_cost(d.size());
    // Refusing a datagram larger than the whole buffer here guarantees that the loop below finds
    // room, at the latest once the queue is empty.
    if (!dgram_rx_open || cost > cap) {
        ++dgrams_dropped;
        return;
    }
    while (!dgram_rx.empty() &&
           (dgram_rx_bytes + cost > cap || dgram_rx.size() >= kMaxQueuedDatagrams)) {
        (void)pop_datagram();
        ++dgrams_dropped;
    }
    dgram_rx_bytes += cost;
    dgram_rx.push_back(std::move(d));
}

// The queue must not be empty. The cost subtracted has to be computed exactly as queue_datagram
// added it, or the byte count drifts.
std::vector<std::uint8_t> ConnImpl::pop_datagram() {
    auto d = std::move(dgram_rx.front());
    dgram_rx.pop_front();
    dgram_rx_bytes -= queued_datagram_cost(d.size());
    return d;
}

// To be called after unacked_total has gone down. Streams are tried in order of id, so a lower id
// gets at the freed window first.
void ConnImpl::wake_writers() {
    for (auto& [id, s] : streams) {
        if (s.writer) try_write(s);
    }
}

void ConnImpl::drop_send_data(StreamState& s) {
    s.tx_stopped = true;
    // Gives back the window held by unacknowledged bytes: with tx_end 5000 and tx_acked 2000, 3000
    // are released. As the positions are set equal below, a second call releases nothing.
    unacked_total -= std::min(unacked_total, s.tx_end - s.tx_acked);
    s.tx_chunks.clear();
    s.tx_base = s.tx_acked = s.tx_sent = s.tx_end;
}

// Bytes nobody will read must still be credited to the connection, or they would narrow the window
// of the other streams for good.
void ConnImpl::discard_received(StreamState& s) {
    if (!closed && !s.rx.empty()) ngtcp2_conn_extend_max_offset(conn, s.rx.size());
    s.rx.clear();
}

void ConnImpl::abort_stream_waiters(StreamState& s) {
    const boost::system::error_code aborted(boost::asio::error::operation_aborted);
    fail_stream_waiters(this, s, aborted, aborted);
}

// The waiters are completed first, as their handlers would otherwise be destroyed with the entry
// and not called. References to the stream are invalid afterwards.
void ConnImpl::erase_stream(std::map<std::int64_t, StreamState>::iterator it) {
    abort_stream_waiters(it->second);
    streams.erase(it);
}

// Called when a stream's handle goes away. A stream that is already over is erased at once;
// otherwise the entry has to stay, because its chunks still hold data to be sent or acknowledged.
void ConnImpl::release_stream(std::int64_t id) {
    auto it = streams.find(id);
    if (it == streams.end()) return;
    StreamState& s = it->second;
    s.handle_alive = false;
    abort_stream_waiters(s);
    discard_received(s);
    if (s.closed || closed) {
        streams.erase(it);
        return;
    }
    // Finish what was written; stop the peer from sending more.
    s.fin_requested = true;
    if (!s.rx_fin && !s.rx_reset) ngtcp2_conn_shutdown_stream_read(conn, 0, id, 0);
    flush();
}

// Builds the Stream inside the posted function; post_completion would need it ready made, here and
// now.
void ConnImpl::complete_stream(Waiter<StreamSig>& w, std::int64_t id) {
    auto ex = boost::asio::get_associated_executor(w.handler, executor());
    boost::asio::post(
        executor(),
        boost::asio::bind_executor(ex, [h = std::move(w.handler), work = std::move(w.work),
                                        c = shared_from_this(), id]() mutable {
            clear_slot(h);
            std::move(h)(EndpointResult<Stream>(Stream(std::move(c), id)));
        }));
}

void ConnImpl::complete_stream_error(Waiter<StreamSig>& w, const std::string& text) {
    post_completion(w, executor(), EndpointResult<Stream>(std::unexpected(EndpointError(text))));
}

// Opens streams for waiters in order of arrival. When the peer's stream limit is reached, the
// first waiter stays at the front and the next flush tries again; any other error fails that
// waiter alone and the loop goes on.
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
        // The state must exist before the handle is handed out, as the handle refers to the stream
        // by id.
        streams.try_emplace(id, id);
        complete_stream(w, id);
    }
}

// Gives nothing once the connection is closed, before the peer's parameters are known, or when the
// peer announced a size of 0, which means it takes no datagrams.
std::optional<std::size_t> ConnImpl::max_datagram_size_locked() const {
    if (closed || conn == nullptr) return std::nullopt;
    const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn);
    if (rp == nullptr || rp->max_datagram_frame_size == 0) return std::nullopt;
    return static_cast<std::size_t>(datagram_payload_room(
        ngtcp2_conn_get_path_max_tx_udp_payload_size(conn), rp->max_datagram_frame_size));
}

// Fills and sends packets until nothing is left, congestion control objects or the budget is
// spent. Each packet takes stream data first, then datagrams, and is completed by
// ngtcp2_conn_write_pkt if still open. Returns false when an error has ended the connection; the
// caller must then leave it alone.
bool ConnImpl::write_packets() {
    std::array<std::uint8_t, kMaxPacket> buf{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_tstamp ts = now_ts();
    // Streams already offered to the packet being built, and streams that
    // cannot send during this call (flow control).
    std::vector<std::int64_t> tried, blocked;
    auto listed = [](const std::vector<std::int64_t>& v, std::int64_t id) {
        return std::find(v.begin(), v.end(), id) != v.end();
    };
    const std::size_t max_dgram = max_datagram_size_locked().value_or(0);
    // What congestion control lets leave now; the rest follows when ngtcp2's
    // pacing timer says so.
    const std::size_t payload =
        std::max<std::size_t>(1, ngtcp2_conn_get_max_tx_udp_payload_size(conn));
    // The quantum counted in packets: 12000 bytes at 1200 per packet allow 10. The lower bounds
    // prevent a division by zero and let at least one packet out.
    std::size_t budget = std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn) / payload);
    // ngtcp2 computes its pacing from this call, which has to follow a round of sending, so every
    // successful way out goes through here.
    auto done = [&] {
        ngtcp2_conn_update_pkt_tx_time(conn, ts);
        return true;
    };

    // The streams that may still send; closed ones take no part.
    std::vector<StreamState*> order;
    for (auto& [id, s] : streams) {
        if (!s.closed) order.push_back(&s);
    }
    for (int guard = 0; guard < 100000; ++guard) {
        // Pick the next stream with something to send, round-robin.
        StreamState* pick = nullptr;
        if (!order.empty()) {
            for (std::size_t i = 0; i < order.size(); ++i) {
                // rr_next survives between calls, so the turn continues where it stopped. With
                // three streams and rr_next 2, the order is 2, 0, 1; if 0 is picked, rr_next
                // becomes 1.
                StreamState* s = order[(rr_next + i) % order.size()];
                if (s->has_tx_work() && !listed(tried, s->id) && !listed(blocked, s->id)) {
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
            // Walks the chunks by stream offset and skips what was sent but is still kept for
            // acknowledgement. With tx_base 0, tx_sent 10000 and chunks of 16384 and 4000 bytes,
            // the vectors cover 6384 and 4000 bytes.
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
            // The end may be announced only if the vectors reach tx_end. When more than 16 chunks
            // remain they do not, and FIN waits for a later round.
            const bool fin = pick->fin_requested && pick->tx_sent + total == pick->tx_end;
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            ngtcp2_ssize ndatalen = -1;
            nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data(), buf.size(),
                                               &ndatalen, flags, pick->id, vecs.data(), nvec, ts);
            // ngtcp2 may take less than offered, and -1 means it wrote no stream frame at all. 0
            // is a valid result, as for a frame carrying FIN alone, so fin_sent is set only if
            // everything up to tx_end went in.
            if (ndatalen >= 0) {
                pick->tx_sent += static_cast<std::uint64_t>(ndatalen);
                if (fin && pick->tx_sent == pick->tx_end) pick->fin_sent = true;
            }
            if (nwrite < 0) {
                // The packet still has room and stays open inside ngtcp2: the following rounds add
                // to the same buffer, which must not be sent or reused before a positive length
                // comes back.
                if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
                if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                    blocked.push_back(pick->id);
                    continue;
                }
                if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
                    // The peer stopped the stream (STOP_SENDING): nothing
                    // more of it will be sent or acknowledged.
                    drop_send_data(*pick);
                    fail_stream_waiters(this, *pick, {},
                                        make_error_code(StreamErrc::stopped_by_peer));
                    // The dropped bytes have freed part of the shared window, so writers on other
                    // streams may be able to go on.
                    wake_writers();
                    continue;
                }
                handle_error(static_cast<int>(nwrite));
                return false;
            }
            if (nwrite == 0) {
                // Nothing of this stream fits now (connection flow control):
                // the other streams and the datagrams still get their turn.
                blocked.push_back(pick->id);
                continue;
            }
        } else if (!dgram_tx.empty()) {
            // Reached once no stream can add to this packet, so stream data goes ahead of
            // datagrams.
            auto& d = dgram_tx.front();
            if (d.size() > max_dgram) {
                // The path shrank since the datagram was queued.
                ++dgrams_dropped;
                dgram_tx_bytes -= d.size();
                dgram_tx.pop_front();
                continue;
            }
            // An empty datagram goes out as a frame without data vectors
            // (ngtcp2 refuses empty ones).
            ngtcp2_vec v{d.data(), d.size()};
            int accepted = 0;
            nwrite = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf.data(), buf.size(),
                                                 &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v,
                                                 d.empty() ? 0 : 1, ts);
            // Checked before nwrite, because a datagram can be accepted while the packet remains
            // open. If not accepted, it stays queued for a later packet. After the pop, d no
            // longer refers to anything.
            if (accepted != 0) {
                dgram_tx_bytes -= d.size();
                dgram_tx.pop_front();
            }
            if (nwrite < 0) {
                if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
                if (nwrite == NGTCP2_ERR_INVALID_STATE || nwrite == NGTCP2_ERR_INVALID_ARGUMENT) {
                    // A datagram ngtcp2 refuses outright would be refused again in each round, so
                    // it is dropped to let the queue move on.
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
            // With no stream or datagram to add, this completes a packet left open above, or
            // writes acknowledgements and other control frames on their own.
            nwrite = ngtcp2_conn_write_pkt(conn, &ps.path, &pi, buf.data(), buf.size(), ts);
            if (nwrite < 0) {
                handle_error(static_cast<int>(nwrite));
                return false;
            }
        }
        if (nwrite == 0) return done();  // nothing more now (or congestion-limited)
        // Each packet goes where ngtcp2 addressed it (path probes included).
        ep->send_packet(buf.data(), static_cast<std::size_t>(nwrite),
                        to_endpoint(ps.path.remote, remote));
        // A new packet begins, so streams offered to the last one may be tried again; blocked ones
        // stay out until the next call.
        tried.clear();
        if (--budget == 0) return done();
    }
    return done();
}

// To be called after any change that may give ngtcp2 something to send. Streams are opened first
// so that they can take part in this round, and the timer comes last because writing changes the
// expiry.
void ConnImpl::flush() {
    if (closed) return;
    try_open_bi();
    if (!write_packets() || closed) return;
    arm_timer();
}

void ConnImpl::arm_timer() {
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
    // A server connection stuck in its handshake may have no timer of its
    // own (its sends are limited until the client answers); it still ends
    // at the handshake timeout.
    if (!handshake_done) expiry = std::min(expiry, handshake_deadline);
    if (expiry == armed_expiry) return;
    armed_expiry = expiry;
    if (expiry == UINT64_MAX) {
        timer.cancel();
        return;
    }
    // The expiry is an absolute time in nanoseconds on the steady clock, the same clock now_ts
    // reads, so it converts directly. Setting it aborts the previous wait, whose callback then
    // returns without doing anything.
    timer.expires_at(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(expiry))));
    // The weak pointer keeps a pending timer from holding the connection alive.
    timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (ec == boost::asio::error::operation_aborted) return;
        if (auto self = weak.lock()) {
            std::lock_guard lk(self->ep->mu);
            self->on_timer();
        }
    });
}

}  // namespace strevalix::quic::detail
