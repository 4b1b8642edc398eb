// GET /api/v1/health: the liveness probe, open without credentials.
#pragma once

#include "http/http.hpp"
#include "mgmt/documented_router.hpp"

namespace strevalix_host::mgmt {

// The description of `version` in Health and HostInfo.
inline constexpr std::string_view VERSION_DESCRIPTION = "Version of the `strevalix-host` program.";
inline constexpr std::string_view ABI_VERSION_DESCRIPTION = "`strevalix-core` C ABI version.";

// 200 {"status":"ok","version":...,"abi_version":2}.
http::Response get_health();

Registration health_registration();

}  // namespace strevalix_host::mgmt
