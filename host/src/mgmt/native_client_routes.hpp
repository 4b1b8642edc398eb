// The native trust store: GET /api/v1/native/clients lists the paired
// native clients, DELETE /api/v1/native/clients/{fingerprint} removes one.
#pragma once

#include <string_view>

#include "http/http.hpp"
#include "mgmt/documented_router.hpp"
#include "mgmt/state.hpp"

namespace strevalix_host::mgmt {

// {"name": ..., "fingerprint": ...}
Json native_client_json(std::string_view name, std::string_view fingerprint);
// The NativeClient component schema.
NamedSchema native_client_schema();

// 200 with the trust store's clients in the store's order; [] without a
// native pairing store.
http::Response list_native_clients(const MgmtState& state);
// Removes every client whose fingerprint equals `fingerprint` ignoring
// ASCII case (the text is not checked otherwise): 204, 404 when none
// matched, 500 when the trust store cannot be saved (the list stays as it
// was), 503 without a native pairing store.
http::Response unpair_native_client(const MgmtState& state, std::string_view fingerprint);

Registration native_clients_registration();
Registration native_client_registration();

}  // namespace strevalix_host::mgmt
