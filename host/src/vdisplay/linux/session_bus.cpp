#include "vdisplay/linux/session_bus.hpp"

#include <fmt/format.h>

#include "vdisplay/session_env.hpp"

namespace strevalix_host::vdisplay {

Error bus_error(const sdbus::Error& e) {
    if (e.getName().empty()) return Error(e.getMessage());
    if (e.getMessage().empty()) return Error(e.getName());
    return Error(fmt::format("{}: {}", e.getName(), e.getMessage()));
}

std::unique_ptr<sdbus::IConnection> open_session_bus() {
    // The address comes from the session store rather than from the D-Bus
    // library's own getenv, which could race a session switch.
    if (auto address = session_var("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) {
        return sdbus::createSessionBusConnectionWithAddress(*address);
    }
    if (auto runtime = session_var("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
        return sdbus::createSessionBusConnectionWithAddress("unix:path=" + *runtime + "/bus");
    }
    return sdbus::createSessionBusConnection();
}

}  // namespace strevalix_host::vdisplay
