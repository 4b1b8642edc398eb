/*
 * Opens the session bus for the D-Bus back-ends and turns bus exceptions into one-line errors. The
 * address is chosen first and kept, so that a failed connection can name what was tried.
 */
#include "vdisplay/linux/session_bus.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "vdisplay/session_env.hpp"

namespace strevalix_host::vdisplay {

// If the name or the message is empty, the other stands alone, without a stray colon.
Error bus_error(const sdbus::Error& e) {
    if (e.getName().empty()) return Error(e.getMessage());
    if (e.getMessage().empty()) return Error(e.getName());
    return Error(fmt::format("{}: {}", e.getName(), e.getMessage()));
}

Result<std::unique_ptr<sdbus::IConnection>> open_session_bus() {
    // The address comes from the session store rather than from the D-Bus
    // library's own getenv, which could race a session switch.
    std::optional<std::string> address;
    // An empty variable counts as unset. With XDG_RUNTIME_DIR=/run/user/1000 and no bus address,
    // the result is unix:path=/run/user/1000/bus; with neither, address stays empty and the
    // library picks its default.
    if (auto a = session_var("DBUS_SESSION_BUS_ADDRESS"); a && !a->empty()) {
        address = std::move(*a);
    } else if (auto runtime = session_var("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
        address = "unix:path=" + *runtime + "/bus";
    }
    try {
        if (address) return sdbus::createSessionBusConnectionWithAddress(*address);
        return sdbus::createSessionBusConnection();
    } catch (const sdbus::Error& e) {
        return err(Error(fmt::format(
            "no D-Bus session bus at {}: is a desktop session running, and "
            "DBUS_SESSION_BUS_ADDRESS or XDG_RUNTIME_DIR set to its values? ({})",
            address.value_or("the default address (neither DBUS_SESSION_BUS_ADDRESS nor "
                             "XDG_RUNTIME_DIR is set)"),
            bus_error(e).message())));
    }
}

}  // namespace strevalix_host::vdisplay
