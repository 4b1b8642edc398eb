// The GameStream planes' lines that peers cause, weighed by what the
// request proved (see util/log_budget.hpp): a request sealed under the
// launch key or one over a paired certificate is always written; a line of
// the launching client's address that proves nothing takes that address's
// own share; any other peer's line takes its source's share and the
// strangers' one.
#pragma once

#include <initializer_list>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "gamestream/state/app_state.hpp"
#include "strevalix/log.hpp"

namespace strevalix_host {

// Who caused a line and what its request proved.
struct PeerLine {
    boost::asio::ip::address peer;
    // Sealed under the launch key, or over a paired certificate.
    bool proven = false;
    // The first line of a wait the operator must act on (a pairing that
    // waits for its PIN): it needs only the strangers' share.
    bool new_wait = false;
};

// How the log's budget weighs a line of `from`.
LogBudget::Kind line_kind(AppState& app, const PeerLine& from);

// Writes the line when the budget admits it; true when it was written.
bool write_peer_line(AppState& app, const PeerLine& from, strevalix::log::Level level,
                     std::string_view target, std::string_view message,
                     std::initializer_list<strevalix::log::Field> fields = {});

// Whether the current launch sealed its stream secrets under the launch
// key: a datagram that carries them (a media ping) then proves itself.
bool launch_sealed(AppState& app);

// Whether a line that a request from `peer` caused, and that the caller
// writes itself, may be written (`paired`: the request came with a paired
// certificate). Prefer write_peer_line, which charges the line's own size
// and cuts a stranger's text.
bool peer_line(AppState& app, const boost::asio::ip::address& peer, bool paired,
               std::string_view target);

}  // namespace strevalix_host
