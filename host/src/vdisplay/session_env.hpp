// The session environment: exporting a scanned session and the injector
// choice into the session store (util/session_store.hpp, whose rules every
// module follows), and settling the desktop portals after a session switch.
//
// Never hold ENV_LOCK while creating a virtual output.
#pragma once

#include <string_view>

#include "util/session_store.hpp"
#include "vdisplay/compositor.hpp"
#include "vdisplay/session_scan.hpp"

namespace strevalix_host::vdisplay {

// The session store lives in the base (util/session_store.hpp); the
// virtual-display code names it from here.
using strevalix_host::child_environment;
using strevalix_host::ENV_LOCK;
using strevalix_host::EnvAccess;
using strevalix_host::EnvOverride;
using strevalix_host::session_var;
using strevalix_host::session_var_present;
using strevalix_host::with_env_lock;

// Exports a scanned session: XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS,
// WAYLAND_DISPLAY and XDG_CURRENT_DESKTOP (the last two only when known),
// then the per-desktop defaults (KDE: STREVALIX_KWIN_VIRTUAL_PRIMARY=1
// unless present; GNOME: STREVALIX_FORCE_SHM=1 always and
// STREVALIX_MUTTER_VIRTUAL_PRIMARY=1 unless present). One ENV_LOCK hold.
void apply_session_env(const ActiveSession& session);

// The injector word for a compositor ("kwin", "wlr", "libei", "gamescope").
std::string_view input_backend_word(Compositor c);

// Writes STREVALIX_INPUT_BACKEND for the compositor and, for gamescope,
// settles managed-session versus attach mode (STREVALIX_GAMESCOPE_SESSION
// and STREVALIX_GAMESCOPE_NODE). One ENV_LOCK hold.
void apply_input_env(Compositor c);

// After a switch to another session: hands the four session variables to the
// user's service manager and activation environment, and for KWin restarts
// the desktop portals and waits 600 ms. Outcomes of the programs are ignored.
// Holds no lock while the programs run.
void settle_desktop_portal(Compositor c);

}  // namespace strevalix_host::vdisplay
