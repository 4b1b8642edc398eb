// The GameStream pairing routes of the management API: GET /api/v1/pair
// tells which handshakes wait for their PIN, POST /api/v1/pair/pin hands
// the PIN over; GET /api/v1/clients lists the paired certificates and
// DELETE /api/v1/clients/{fingerprint} unpairs one.
#pragma once

#include <string_view>

#include "http/http.hpp"
#include "mgmt/bodies.hpp"
#include "mgmt/documented_router.hpp"
#include "mgmt/state.hpp"

namespace strevalix_host::mgmt {

// Whether handshakes wait for a PIN, and which: id, address, seconds
// waited, certificate fingerprint.
http::Response get_pairing_status(const MgmtState& state);
// 204 once the PIN went to the named waiting handshake, or without a name
// to the one waiting; 400 for a PIN that is not 1 to 16 ASCII digits once
// trimmed, 404 when the named handshake does not wait, 409 when no
// handshake or (none named) more than one waits.
http::Response submit_pairing_pin(const MgmtState& state, SubmitPin body);
http::Response list_paired_clients(const MgmtState& state);
// 204, and the launch session ended when that certificate launched it; 400
// unless `fingerprint` is 64 hex digits, 404 when nothing matched, 500 when
// the shortened list cannot be saved (nothing removed).
http::Response unpair_client(const MgmtState& state, std::string_view fingerprint);

Registration paired_clients_registration();
Registration unpair_client_registration();
Registration pairing_status_registration();
Registration submit_pin_registration();

}  // namespace strevalix_host::mgmt
