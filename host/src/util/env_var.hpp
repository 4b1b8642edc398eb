// Reading one variable of the session environment (util/session_store.hpp).
#pragma once

#include <optional>
#include <string>

namespace strevalix_host {

// Value of an environment variable, if set (even empty).
std::optional<std::string> env_var(const char* name);

}  // namespace strevalix_host
