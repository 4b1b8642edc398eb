// The desktop's ScreenCast portal (org.freedesktop.portal.ScreenCast on the
// session bus), as the wlroots back-end's worker uses it: one monitor
// source picked by the portal's chooser, the cursor drawn into the frames,
// nothing persisted. Every request follows the portal's Request/Response
// handshake: the Response signal of the request object (its path built from
// our unique bus name and a fresh handle token) is subscribed to before the
// method is called.
#pragma once

#include <cstdint>
#include <string>

#include "vdisplay/linux/portal_client.hpp"
#include "vdisplay/vdisplay.hpp"

namespace strevalix_host::vdisplay::portal {

// The worker body of a wlroots virtual output: opens a ScreenCast session
// on the session bus named by DBUS_SESSION_BUS_ADDRESS, reports the first
// stream's PipeWire node id with the descriptor of OpenPipeWireRemote, then
// holds the session until the stop flag is set. No Close request is sent:
// the session ends with the worker's bus connection. Errors are reported as
// one line, outermost context first:
//   "connect ScreenCast portal (is xdg-desktop-portal running with the wlr backend?)",
//   "create_session", "select_sources", "select_sources rejected", "start cast",
//   "start response (chooser declined? check the xdpw config/chooser file)",
//   "portal returned no streams", "open_pipe_wire_remote".
// While it waits for a portal response it also gives up when the stop flag
// is set (create() timed out).
void portal_thread(OutputWorker& worker);

}  // namespace strevalix_host::vdisplay::portal
