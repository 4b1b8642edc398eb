/*
 * Connects to the session's Wayland compositor and words its errors. A descriptor handed over in
 * WAYLAND_SOCKET takes precedence; otherwise the socket path is built from the session variables
 * and connected within the time limit. Both ways end in one descriptor that libwayland takes over.
 */
#include "vdisplay/linux/wayland_connect.hpp"

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "util/session_store.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"
#include "util/unix_connect.hpp"

namespace strevalix_host::vdisplay {
namespace {

std::string connect_os_error(int e) {
    return std::strerror(e);
}

}  // namespace

std::string wayland_error(wl_display* display) {
    const int e = wl_display_get_error(display);
    // EPROTO means that the compositor reported a protocol error, whose details are kept
    // separately; the interface may be unknown and is then shown as "?". A display without a
    // recorded error is reported as EIO, not as "Success".
    if (e == EPROTO) {
        const wl_interface* iface = nullptr;
        std::uint32_t id = 0;
        const std::uint32_t code = wl_display_get_protocol_error(display, &iface, &id);
        return fmt::format("protocol error {} on {}@{}", code, iface ? iface->name : "?", id);
    }
    return connect_os_error(e != 0 ? e : EIO);
}

Result<WlDisplayPtr> connect_session_display(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Reading and removing the variable under one lock lets a single caller take the descriptor,
    // and later connections or child processes do not find it again.
    auto handed = with_env_lock([](EnvAccess& env) -> std::optional<std::string> {
        auto v = env.get("WAYLAND_SOCKET");
        if (v) env.unset("WAYLAND_SOCKET");
        return v;
    });
    int fd = -1;
    if (handed) {
        const auto t = text::trim(*handed);
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), fd);
        // The whole trimmed text must be a number: "7" passes, "7x" stops before the end and
        // fails. The fcntl call both proves that the descriptor is open and keeps it from child
        // processes.
        if (ec != std::errc() || end != t.data() + t.size() || fd < 0 ||
            ::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
            return errf("WAYLAND_SOCKET '{}' is not an open descriptor", *handed);
        }
    } else {
        const std::string name = session_var("WAYLAND_DISPLAY").value_or("wayland-0");
        std::string path;
        if (name.starts_with('/')) {
            path = name;
        } else {
            auto runtime = session_var("XDG_RUNTIME_DIR");
            if (!runtime) return err("XDG_RUNTIME_DIR is not set");
            path = *runtime + "/" + name;
        }
        auto sock = connect_unix(path, deadline);
        if (!sock) {
            if (sock.error() == ETIMEDOUT) {
                return errf("{}: the compositor accepted no connection within {} ms", path,
                            std::chrono::ceil<std::chrono::milliseconds>(limit).count());
            }
            return errf("{}: {}", path, connect_os_error(sock.error()));
        }
        // Ownership is given up here because libwayland closes the descriptor itself, even when
        // wl_display_connect_to_fd() fails.
        fd = sock->release();
    }
    wl_display* display = wl_display_connect_to_fd(fd);  // owns fd from here on
    if (!display) return errf("wl_display_connect_to_fd: {}", connect_os_error(errno));
    return WlDisplayPtr(display);
}

}  // namespace strevalix_host::vdisplay
