#include "vdisplay/linux/wayland_connect.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "util/session_store.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace strevalix_host::vdisplay {
namespace {

std::string os_error(int e) {
    return std::strerror(e);
}

}  // namespace

std::string wayland_error(wl_display* display) {
    const int e = wl_display_get_error(display);
    if (e == EPROTO) {
        const wl_interface* iface = nullptr;
        std::uint32_t id = 0;
        const std::uint32_t code = wl_display_get_protocol_error(display, &iface, &id);
        return fmt::format("protocol error {} on {}@{}", code, iface ? iface->name : "?", id);
    }
    return os_error(e != 0 ? e : EIO);
}

Result<WlDisplayPtr> connect_session_display() {
    auto handed = with_env_lock([](EnvAccess& env) -> std::optional<std::string> {
        auto v = env.get("WAYLAND_SOCKET");
        if (v) env.unset("WAYLAND_SOCKET");
        return v;
    });
    int fd = -1;
    if (handed) {
        const auto t = text::trim(*handed);
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), fd);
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
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof(addr.sun_path)) {
            return errf("{}: {}", path, os_error(ENAMETOOLONG));
        }
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!sock) return errf("socket: {}", os_error(errno));
        if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) < 0) {
            return errf("{}: {}", path, os_error(errno));
        }
        fd = sock.release();
    }
    wl_display* display = wl_display_connect_to_fd(fd);  // owns fd from here on
    if (!display) return errf("wl_display_connect_to_fd: {}", os_error(errno));
    return WlDisplayPtr(display);
}

}  // namespace strevalix_host::vdisplay
