// The session D-Bus of the current graphical session, as the D-Bus back-ends
// (Mutter, the ScreenCast portal) open it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <sdbus-c++/sdbus-c++.h>

#include "error.hpp"

namespace strevalix_host::vdisplay {

// A session-bus connection to the bus the session environment names
// (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus, else the D-Bus
// library's own default). Failure: "no D-Bus session bus at <address>: is a
// desktop session running? ..." with the bus error.
Result<std::unique_ptr<sdbus::IConnection>> open_session_bus();

// A D-Bus error as one line: "<error name>: <message>".
Error bus_error(const sdbus::Error& e);

// Runs one D-Bus step: its value, or its bus error in the context `name`.
template <class F>
Result<std::invoke_result_t<F&>> bus_step(std::string_view name, F&& call) {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            call();
            return {};
        } else {
            return call();
        }
    } catch (const sdbus::Error& e) {
        return err(bus_error(e).context(std::string(name)));
    }
}

}  // namespace strevalix_host::vdisplay
