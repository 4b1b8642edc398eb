// GET /api/v1/status: the live state of the GameStream side of the host.
#pragma once

#include "http/http.hpp"
#include "mgmt/documented_router.hpp"
#include "mgmt/state.hpp"

namespace strevalix_host::mgmt {

// 200 RuntimeStatus from the shared AppState: the two running flags,
// whether a pairing handshake waits for its PIN, the number of paired
// GameStream certificates, and the launch session and negotiated stream
// (null when there is none). Each member is read on its own, so the body
// is no atomic snapshot.
http::Response get_status(const MgmtState& state);

Registration status_registration();

}  // namespace strevalix_host::mgmt
