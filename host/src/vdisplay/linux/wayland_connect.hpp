// A Wayland client connection to the session's compositor, made from the
// session store rather than from libwayland's own getenv (which would race
// the session writer's setenv).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <wayland-client.h>

#include "error.hpp"

namespace strevalix_host::vdisplay {

struct WlDisplayDeleter {
    void operator()(wl_display* d) const { wl_display_disconnect(d); }
};
using WlDisplayPtr = std::unique_ptr<wl_display, WlDisplayDeleter>;

// Connects the way libwayland does: a socket handed over in WAYLAND_SOCKET
// (taken once, then removed from the store), else WAYLAND_DISPLAY (default
// "wayland-0"), relative to XDG_RUNTIME_DIR unless absolute. A compositor
// that accepts no connection within LIMIT (hung, its queue full) is an
// error.
inline constexpr std::chrono::milliseconds kWaylandConnectLimit{5000};
[[nodiscard]] Result<WlDisplayPtr> connect_session_display(
    std::chrono::milliseconds limit = kWaylandConnectLimit);

// The cause of a failed libwayland call on DISPLAY: the protocol error with
// its interface and object, or the connection's OS error.
std::string wayland_error(wl_display* display);

}  // namespace strevalix_host::vdisplay
