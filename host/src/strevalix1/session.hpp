// One native connection: admission (pairing, trust, the operator's
// approval) under its admission ticket, then, with a session permit,
// negotiation and the streaming session.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "strevalix/quic.hpp"
#include "strevalix1/host.hpp"

namespace strevalix_host::strevalix1 {

boost::asio::awaitable<Result<void>> serve_session(
    std::shared_ptr<strevalix::quic::Connection> conn, std::shared_ptr<HostShared> host,
    AdmissionTicket ticket);

// The PIN ceremony on a connection whose first message was a pairing request.
boost::asio::awaitable<Result<void>> pair_ceremony(strevalix::quic::Connection& conn,
                                                   strevalix::quic::Stream& control,
                                                   const strevalix::PairRequest& request,
                                                   HostShared& host, std::string pin);

// After a successful negotiation: starts the session's tasks, streams and
// tears the session down.
boost::asio::awaitable<Result<void>> run_session(std::shared_ptr<strevalix::quic::Connection> conn,
                                                 strevalix::quic::Stream control,
                                                 Negotiated negotiated,
                                                 std::shared_ptr<HostShared> host, Permit permit);

// "180s", "1500ms": how the session's waits appear in its errors.
std::string duration_text(std::chrono::milliseconds d);

}  // namespace strevalix_host::strevalix1
