/*
 * Opens a client connection. start_connect checks the options, builds an endpoint for this one
 * connection with its credentials, priority and connected UDP socket, and calls init_client, which
 * sets up the ngtcp2 and GnuTLS halves and ties them together. Failures up to that point are
 * posted straight to the handler; once the handler has become the connect waiter, its result comes
 * from the connection itself. During the handshake GnuTLS calls verify_pinned_host, which finds
 * the connection through the session pointer and accepts the host by its fingerprint.
 */
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "quic/callbacks.hpp"
#include "quic/common.hpp"
#include "quic/completion.hpp"
#include "quic/endpoint_impl.hpp"

namespace strevalix::quic {

namespace detail {

namespace {

// The client pins the host by the fingerprint of its certificate.
int verify_pinned_host(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    // The cast relies on two earlier steps: the ConnImpl constructor put itself into user_data,
    // and init_client made conn_ref the session pointer.
    ConnImpl* c = static_cast<ConnImpl*>(ref->user_data);
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
    if (certs == nullptr || n == 0) {
        c->tls_failure = "host presented no certificate";
        return -1;
    }
    // The comparison uses the first certificate, the host's own; any others in the list are
    // ignored.
    const std::string fp =
        fingerprint_of_der(std::span<const std::uint8_t>(certs[0].data, certs[0].size));
    if (!fingerprints_equal(fp, c->pinned)) {
        // Returning -1 makes GnuTLS fail the handshake; handle_error then reports this text
        // instead of the general TLS alert.
        c->tls_failure = "host certificate does not match the pinned fingerprint";
        return -1;
    }
    return 0;
}

}  // namespace

EndpointResult<void> ConnImpl::init_client(const ClientOptions& opts,
                                           gnutls_certificate_credentials_t cred) {
    const TransportConfig& tc = *ep->tc;
    pinned = opts.pinned_fingerprint;
    offered_alpn = opts.alpn;
    dgram_rx_open = true;  // a client takes what its host sends from the start
    ngtcp2_settings settings;
    fill_settings(settings, tc);
    settings.handshake_timeout = to_duration(opts.handshake_timeout);
    ngtcp2_transport_params params;
    fill_params(params, tc, opts.idle_timeout.value_or(tc.idle_timeout));

    ngtcp2_cid scid, dcid;
    scid.datalen = kScidLen;
    random_bytes(scid.data, scid.datalen);
    // A client invents the first destination id itself. QUIC asks for at least 8 unpredictable
    // bytes and allows at most 20.
    dcid.datalen = 18;
    random_bytes(dcid.data, dcid.datalen);

    const ngtcp2_path path = path_between(ep->local, remote);

    const ngtcp2_callbacks cb = make_callbacks(false);
    if (int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                        &settings, &params, nullptr, this);
        rv != 0) {
        // The destructor frees conn and tls whenever they are not null, so a failed creation has
        // to leave null behind.
        conn = nullptr;
        return std::unexpected(
            EndpointError(fmt::format("quic client config: {}", ngtcp2_strerror(rv))));
    }
    if (int rv = gnutls_init(&tls, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA); rv < 0) {
        tls = nullptr;
        return std::unexpected(
            EndpointError(fmt::format("client config: {}", gnutls_strerror(rv))));
    }
    std::vector<gnutls_datum_t> protos;
    for (const std::string& p : offered_alpn) {
        protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                          static_cast<unsigned>(p.size())});
    }
    if (auto r = configure_tls(tls, "client", ep->prio.get(), cred, protos, 0); !r) return r;
    if (ngtcp2_crypto_gnutls_configure_client_session(tls) != 0) {
        return std::unexpected(EndpointError("quic client config: crypto session set-up failed"));
    }
    // Both the verify function and ngtcp2's TLS helpers reach this object through conn_ref, so the
    // pointer must be in place before the handshake starts and conn_ref must not move while the
    // session lives.
    gnutls_session_set_ptr(tls, &conn_ref);
    gnutls_session_set_verify_function(tls, verify_pinned_host);
    ngtcp2_conn_set_tls_native_handle(conn, tls);
    if (opts.keep_alive) {
        ngtcp2_conn_set_keep_alive_timeout(conn, to_duration(tc.keep_alive_interval));
    }
    cids.push_back(cid_key(scid.data, scid.datalen));
    return {};
}

}  // namespace detail

using detail::ConnImpl;
using detail::EndpointImpl;

namespace {
bool is_hex64(std::string_view s) {
    if (s.size() != 64) return false;
    // isxdigit is undefined for negative values, which a plain char may hold, hence the cast.
    return std::all_of(s.begin(), s.end(),
                       [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); });
}
}  // namespace

void start_connect(boost::asio::any_io_executor ex, const boost::asio::ip::udp::endpoint& remote,
                   ClientOptions options, Connection::ConnectHandler h) {
    // Posts the error, so the handler does not run inside start_connect. It moves h away and can
    // therefore be used once: each call is also the return from start_connect, and none may follow
    // the make_waiter call below.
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
    impl->tc = options.transport ? options.transport : stream_transport();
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
    // Each step runs only if the ones before it succeeded, so ec still holds the first failure
    // when it is checked.
    if (!ec) impl->local = impl->sock.local_endpoint(ec);
    if (ec) return fail_now(EndpointError::from_io(ec));

    // Held to the end: a cancellation arriving as soon as make_waiter has connected the slot waits
    // here until connect_waiter is stored, and so finds it.
    std::lock_guard lk(impl->mu);
    auto c = std::make_shared<ConnImpl>(impl, false, remote);
    if (auto r = c->init_client(options, impl->cred.get()); !r) {
        impl->closed = true;
        return fail_now(r.error());
    }
    c->connect_waiter = c->make_waiter(std::move(h));
    // Registered before the first flush, because an error while writing already runs finish_close,
    // which removes the connection from the endpoint again.
    impl->conns.push_back(c);
    for (const std::string& key : c->cids) impl->by_cid[key] = c;
    impl->start_receive();
    c->flush();
}

}  // namespace strevalix::quic
