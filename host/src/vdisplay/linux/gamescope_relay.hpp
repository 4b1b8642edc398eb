// The EIS relay: gamescope serves emulated input on a Unix socket that it
// names to its own children in LIBEI_SOCKET; the host's injector is not one
// of them, so the back-end writes that socket's path into the relay file
// (`ei_socket_file`, raw bytes, no line feed) and the injector connects to
// the path inside.
#pragma once

#include "vdisplay/linux/gamescope_paths.hpp"

namespace strevalix_host::vdisplay::gamescope {

// Points the relay file at the newest connectable "gamescope-*-ei" socket of
// XDG_RUNTIME_DIR. Never fails its caller: the outcome is only logged, and
// without a live socket the relay file is left alone.
void point_injector_at_eis();

// Deletes the relay file; a failure is ignored.
void remove_ei_socket_file();

// A headless gamescope of the host's own has a relay file of its own
// (`HeadlessFiles::relay`) besides the shared one; its wrapper writes both.
// Registers a live session's own relay file, newest last.
void add_session_relay(const std::filesystem::path& own);

// Ends a session's relay: deletes its own relay file and, when the shared
// relay file still names that session's socket, points the shared file at
// the socket of the newest other live session, or deletes it when none is
// left. Another session's relay is never taken away. Failures are ignored.
void drop_session_relay(const std::filesystem::path& own);

}  // namespace strevalix_host::vdisplay::gamescope
