/*
 * Resolves the socket path under one hold of the environment lock, so no variable changes between
 * the reads.
 */
#include "pwinit/session_remote.hpp"

#include "util/session_store.hpp"

namespace strevalix_host::pwinit {

std::optional<std::string> session_remote() {
    return with_env_lock([](EnvAccess& env) -> std::optional<std::string> {
        auto name = env.get("PIPEWIRE_REMOTE");
        // An empty value counts as unset, which also keeps front() off an empty string.
        if (!name || name->empty()) name = "pipewire-0";
        if (name->front() == '/') return name;
        for (const char* var : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR"}) {
            if (auto dir = env.get(var); dir && !dir->empty()) return *dir + "/" + *name;
        }
        return std::nullopt;
    });
}

}  // namespace strevalix_host::pwinit
