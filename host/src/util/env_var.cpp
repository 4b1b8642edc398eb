/*
 * Passes the lookup straight to session_var and returns its answer unchanged.
 */
#include "util/env_var.hpp"

#include "util/session_store.hpp"

namespace strevalix_host {

std::optional<std::string> env_var(const char* name) {
    return session_var(name);
}

}  // namespace strevalix_host
