// The authentication layer in front of every management API route.
#pragma once

#include <memory>
#include <string_view>

#include "http/http.hpp"
#include "mgmt/access.hpp"
#include "mgmt/state.hpp"

namespace strevalix_host::mgmt {

inline constexpr std::string_view NO_TOKEN_TEXT = "authentication required";
inline constexpr std::string_view BAD_CREDENTIALS_TEXT =
    "missing or invalid credentials (a paired client cert, or a bearer token)";

// Admits a request or answers 401 with an ApiError body, never reading the
// body. Admitted: any request to the path of an open route; a GET (exactly)
// that reaches a TokenOrPairedRead route from a client whose certificate
// the native trust store lists; a first Authorization header "Bearer " +
// the token (visible ASCII and tabs only). The path is the request path
// undecoded, without the query. The token is compared through SHA-256
// digests in constant time and never logged.
bool admitted(const MgmtState& state, const AccessTable& access, const http::Request& req);
http::Middleware require_auth(SharedMgmtState state, std::shared_ptr<const AccessTable> access);
// The check of every request head with a body to come: unless a bearer
// token or a paired client's read authenticates it, 401 (the same answer as
// require_auth's) with the body unread. No open route takes a body.
http::HeadCheck require_auth_before_body(SharedMgmtState state,
                                         std::shared_ptr<const AccessTable> access);

}  // namespace strevalix_host::mgmt
