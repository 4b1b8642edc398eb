// Devices that knocked while pairing is required: GET /api/v1/native/pending
// lists them, POST /api/v1/native/pending/{id}/approve pins one in the
// trust store (its waiting connection is admitted), POST
// /api/v1/native/pending/{id}/deny drops one (its waiting connection is
// refused).
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "http/http.hpp"
#include "mgmt/bodies.hpp"
#include "mgmt/documented_router.hpp"
#include "mgmt/state.hpp"

namespace strevalix_host::mgmt {

// The {id} of the path: an optional "+" and ASCII digits, at most
// 4294967295. Anything else is answered with a plain-text 400 naming the
// segment, and the operation does not run.
std::expected<std::uint32_t, http::Response> pending_id(const http::Request& req);

// 200 with the requests left after dropping those 600 s or more past their
// last knock, first arrival first; [] without a native pairing store.
http::Response list_pending_devices(const MgmtState& state);
// Pins request `id`'s device under the body's name (as sent) or the name it
// knocked with: 200 NativeClient with that label, 404 when the id is not
// pending (expired requests dropped first), 500 when the trust store cannot
// be saved (the request stays and nobody is woken), 503 without a native
// pairing store.
http::Response approve_pending_device(const MgmtState& state, std::uint32_t id,
                                      const ApprovePending& body);
// Drops request `id` (no expiry sweep first) and wakes the waiting
// connections: 204, 404 when there is none, 503 without a native pairing
// store.
http::Response deny_pending_device(const MgmtState& state, std::uint32_t id);

Registration pending_devices_registration();
Registration approve_pending_registration();
Registration deny_pending_registration();

}  // namespace strevalix_host::mgmt
