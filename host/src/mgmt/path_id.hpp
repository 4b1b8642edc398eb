// The `{id}` segment of a route's path, or "" when the route has none.
#pragma once

#include <string>

#include "http/http.hpp"

namespace strevalix_host::mgmt {

inline std::string path_id(const http::Request& req) {
    return std::string(req.path_param("id").value_or(""));
}

}  // namespace strevalix_host::mgmt
