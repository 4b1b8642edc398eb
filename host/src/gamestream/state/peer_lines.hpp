// Whose requests may write to the log without bound: the launching
// client's and the paired clients'. Any other peer's lines go through its
// address's share of the log.
#pragma once

#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "gamestream/state/app_state.hpp"

namespace strevalix_host {

// True when a line caused by a request from `peer` is written: always when
// `peer` is the launching client's address or `paired` (the request came
// with a paired certificate), else within the address's share of
// `app.stranger_lines`, whose suppression counts go to `target`.
bool peer_line(AppState& app, const boost::asio::ip::address& peer, bool paired,
               std::string_view target);

}  // namespace strevalix_host
