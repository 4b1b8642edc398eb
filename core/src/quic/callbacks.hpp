// The ngtcp2 side of a connection: its callbacks and the settings and
// transport parameters every connection starts with.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/system/error_code.hpp>
#include <chrono>
#include <string>

#include "quic/endpoint_impl.hpp"

namespace strevalix::quic::detail {

// The callbacks of a server or a client connection.
ngtcp2_callbacks make_callbacks(bool server);
void fill_settings(ngtcp2_settings& s, const TransportConfig& tc);
void fill_params(ngtcp2_transport_params& p, const TransportConfig& tc,
                 std::chrono::milliseconds idle);
// Finds the connection of a TLS session.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
// Display text of a connection close.
std::string describe_ccerr(const ngtcp2_ccerr& e);
// Completes the stream's reader and writer with the given errors (each only
// when set).
void fail_stream_waiters(ConnImpl* c, StreamState& s, boost::system::error_code rec,
                         boost::system::error_code wec);

}  // namespace strevalix::quic::detail
