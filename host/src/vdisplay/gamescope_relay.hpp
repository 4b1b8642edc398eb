// The EIS relay: gamescope serves emulated input on a Unix socket that it
// names to its own children in LIBEI_SOCKET; the host's injector is not one
// of them, so the back-end writes that socket's path into the relay file
// (`ei_socket_file`, raw bytes, no line feed) and the injector connects to
// the path inside.
#pragma once

#include "vdisplay/gamescope_paths.hpp"

namespace strevalix_host::vdisplay::gamescope {

// Points the relay file at the newest connectable "gamescope-*-ei" socket of
// XDG_RUNTIME_DIR. Never fails its caller: the outcome is only logged, and
// without a live socket the relay file is left alone.
void point_injector_at_eis();

// Deletes the relay file; a failure is ignored.
void remove_ei_socket_file();

}  // namespace strevalix_host::vdisplay::gamescope
