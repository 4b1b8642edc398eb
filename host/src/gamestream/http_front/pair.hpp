// GameStream PIN pairing at `/pair`, on both listeners and without the
// trust gate: four requests sharing the client's `uniqueid` and address (the
// certificate exchange that waits for the operator's PIN, the client's
// challenge, the host's signed secret, the client's signed secret), and a
// confirmation step.
//
// A record is good for one attempt: one certificate exchange, one answer
// to the challenge response, and one verdict on the client's secret, after
// which it is gone, success included. A requester that received a PIN
// can recover it offline from the host's answers (only 10^4 choices); it
// still cannot complete a pairing with it, since the host has already
// signed its secret for the hash it was first sent. A step from any other
// address than the certificate exchange's is refused and changes nothing:
// real clients all send the same `uniqueid`.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "gamestream/http_front/query_params.hpp"
#include "gamestream/state/app_state.hpp"
#include "http/http.hpp"

namespace strevalix_host::nvhttp {

inline constexpr std::chrono::seconds PIN_WAIT{300};

// Where a `/pair` request came from: its address, and whether it came with
// a paired certificate (its lines are then always written).
struct PairPeer {
    boost::asio::ip::address address;
    bool paired = false;
};

// Answers one `/pair` request from `from`; every answer is a 200 XML
// reply. The certificate exchange waits up to `pin_wait` for the PIN.
boost::asio::awaitable<http::Response> h_pair(std::shared_ptr<AppState> app, QueryParams query,
                                              PairPeer from,
                                              std::chrono::steady_clock::duration pin_wait);

}  // namespace strevalix_host::nvhttp
