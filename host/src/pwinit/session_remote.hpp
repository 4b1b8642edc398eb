#pragma once

#include <optional>
#include <string>

namespace strevalix_host::pwinit {

// The socket of the session's PipeWire daemon, resolved from the session
// store the way libpipewire resolves it from the environment: the remote
// name (PIPEWIRE_REMOTE, else "pipewire-0"), under the runtime directory
// (PIPEWIRE_RUNTIME_DIR, else XDG_RUNTIME_DIR) unless the name is absolute.
// Nothing when no runtime directory is known: the library's own default
// then applies. Handed to pw_context_connect as the remote name, so a
// session switch reaches new connections without touching the process
// environment.
std::optional<std::string> session_remote();

}  // namespace strevalix_host::pwinit
