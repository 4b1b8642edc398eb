// The live graphical session of the host's own user, found by scanning the
// running processes.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace strevalix_host::vdisplay {

// Which compositor family runs the live session.
enum class SessionKind { Gamescope, Kde, Gnome, Wlroots };

std::string_view session_kind_name(SessionKind kind);

// What a client of the session needs to reach it.
struct SessionEnv {
    std::string runtime_dir;
    std::string bus_address;
    std::optional<std::string> wayland_display;  // display name or socket path
    std::optional<std::string> desktop;          // exported as XDG_CURRENT_DESKTOP
    bool operator==(const SessionEnv&) const = default;
};

// A session plus its compositor family; `kind` is absent when no compositor
// process of the user runs (`wayland_display` and `desktop` are then absent
// as well).
struct ActiveSession : SessionEnv {
    std::optional<SessionKind> kind;
    bool operator==(const ActiveSession&) const = default;
};

// Finds the live graphical session of the real user id. Lists /proc once,
// reads each of the user's processes' "comm" and, for KDE and wlroots
// sessions, looks for the Wayland socket. Reads the session variables
// (XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS, WAYLAND_DISPLAY) through the
// session store but changes nothing, runs no program and never fails: cheap
// enough for a once-a-second watcher.
ActiveSession detect_active_session();

// The kind and priority of a recognised compositor command name (exact,
// after trimming): desktop compositors rank 4, gamescope 1.
struct CompositorProcess {
    SessionKind kind;
    int priority;
};
std::optional<CompositorProcess> classify_command_name(std::string_view comm);

// One candidate socket of a runtime directory.
struct SocketEntry {
    timespec mtime{};
    std::string name;
};

// Newest first by modification time (seconds, then the fraction); equal
// times keep their listing order. Shared by the Wayland display search and
// the gamescope EIS socket search.
void sort_sockets_newest_first(std::vector<SocketEntry>& entries);

// The "wayland-*" sockets (not "*.lock") in DIR owned by UID, in listing
// order, unsorted; an unreadable directory gives none. A socket whose time
// cannot be read counts as the Unix epoch.
std::vector<SocketEntry> list_wayland_sockets(const std::string& dir, uid_t uid);

}  // namespace strevalix_host::vdisplay
