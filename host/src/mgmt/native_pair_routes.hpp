// The native pairing window: GET /api/v1/native/pair reads it, POST
// /api/v1/native/pair/arm opens one with a fresh PIN, DELETE
// /api/v1/native/pair closes it.
#pragma once

#include "http/http.hpp"
#include "mgmt/bodies.hpp"
#include "mgmt/documented_router.hpp"
#include "mgmt/state.hpp"

namespace strevalix_host::mgmt {

inline constexpr std::string_view NATIVE_NOT_ENABLED = "native host not enabled";
inline constexpr std::string_view NATIVE_NOT_AVAILABLE =
    "native host not available in this process";

// 200 NativePairStatus: the store's status read (an expired window closes
// first), or every default without a native pairing store.
http::Response get_native_pairing(const MgmtState& state);
// Opens a new window (replacing an open one) and answers its status; 503
// without a native pairing store. The body has been read already.
http::Response arm_native_pairing(const MgmtState& state, const ArmNativePairing& body);
// 204 once the window is closed; 503 without a native pairing store.
http::Response disarm_native_pairing(const MgmtState& state);

Registration native_pair_status_registration();
Registration native_pair_arm_registration();
Registration native_pair_disarm_registration();

}  // namespace strevalix_host::mgmt
