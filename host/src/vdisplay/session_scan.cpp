/*
 * Works out which compositor the current user is running by matching command names under /proc,
 * then gathers what a client needs to connect to it. The runtime directory is settled first,
 * because the default bus address and the Wayland socket search are built from it. The compositor
 * kind comes next, because it decides whether a socket is looked for at all. A process or socket
 * that cannot be examined is skipped, and an unset directory or bus variable gets a default.
 */
#include "vdisplay/session_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>

#include "util/text.hpp"
#include "vdisplay/session_env.hpp"

namespace strevalix_host::vdisplay {
namespace {

// unique_ptr does not call its deleter on a null pointer, so a failed opendir() needs no closing
// of its own.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The variable when set and valid UTF-8.
std::optional<std::string> unicode_var(std::string_view name) {
    auto v = session_var(name);
    // A value that is not valid UTF-8 counts as unset, which sends the callers to their defaults.
    if (v && !text::is_valid_utf8(*v)) return std::nullopt;
    return v;
}

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads a small file whole; absent when it cannot be read.
std::optional<std::string> read_small_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    std::array<char, 256> buf;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf.data(), static_cast<std::size_t>(n));
        // Checked after the append, so the result can pass the limit by part of one buffer: 16
        // full reads give 4096 bytes and go on, a 17th gives 4352 and stops.
        if (out.size() > 4096) break;
    }
    ::close(fd);
    return out;
}

std::string_view desktop_word(SessionKind kind) {
    switch (kind) {
        case SessionKind::Gamescope:
            return "gamescope";
        case SessionKind::Kde:
            return "KDE";
        case SessionKind::Gnome:
            return "GNOME";
        case SessionKind::Wlroots:
            // The kind no longer tells the wlroots compositors apart, so river and Hyprland are
            // given this word too.
            return "sway";
    }
    return "";
}

// The best compositor process of UID in /proc, if any.
std::optional<SessionKind> scan_processes(uid_t uid) {
    DirHandle proc(::opendir("/proc"));
    if (!proc) return std::nullopt;
    int best_priority = 0;
    std::optional<SessionKind> best;
    while (dirent* entry = ::readdir(proc.get())) {
        const std::string_view name(entry->d_name);
        if (!all_digits(name)) continue;
        const std::string dir = "/proc/" + std::string(name);
        struct stat st {};
        // A process may end between the listing and this call; it is then skipped like one of
        // another user.
        if (::stat(dir.c_str(), &st) != 0 || st.st_uid != uid) continue;
        const auto comm = read_small_file(dir + "/comm");
        if (!comm || !text::is_valid_utf8(*comm)) continue;
        const auto match = classify_command_name(*comm);
        // The comparison is strict, so the first process listed wins among equals. With gamescope
        // (1), kwin_wayland (4) and sway (4) in that order, kwin_wayland replaces gamescope and
        // sway changes nothing.
        if (match && match->priority > best_priority) {
            best_priority = match->priority;
            best = match->kind;
        }
    }
    return best;
}

std::optional<std::string> find_wayland_display(const std::string& runtime_dir, uid_t uid) {
    // The variable is believed only if its socket path exists, so a stale value falls through to
    // the directory search. What is returned is the variable's own text, not the path built for
    // the check.
    if (auto wd = unicode_var("WAYLAND_DISPLAY"); wd && !wd->empty()) {
        // The condition groups as (absolute or no runtime directory). "wayland-1" under
        // /run/user/1000 is checked as /run/user/1000/wayland-1, while "/tmp/w" is checked
        // unchanged.
        const std::string candidate =
            wd->starts_with('/') || runtime_dir.empty() ? *wd : runtime_dir + "/" + *wd;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0) return wd;
    }
    auto sockets = list_wayland_sockets(runtime_dir, uid);
    if (sockets.empty()) return std::nullopt;
    // Several sockets may be present, for example one left by an earlier session; the most
    // recently modified is taken.
    sort_sockets_newest_first(sockets);
    return sockets.front().name;
}

}  // namespace

std::string_view session_kind_name(SessionKind kind) {
    switch (kind) {
        case SessionKind::Gamescope:
            return "Gamescope";
        case SessionKind::Kde:
            return "Kde";
        case SessionKind::Gnome:
            return "Gnome";
        case SessionKind::Wlroots:
            return "Wlroots";
    }
    return "";
}

std::optional<CompositorProcess> classify_command_name(std::string_view comm) {
    // The kernel ends "comm" with a newline, which would defeat the exact comparisons below.
    const std::string_view name = text::trim(comm);
    if (name == "sway" || name == "river" || name == "Hyprland" || name == "hyprland") {
        return CompositorProcess{SessionKind::Wlroots, 4};
    }
    if (name == "kwin_wayland") return CompositorProcess{SessionKind::Kde, 4};
    if (name == "gnome-shell") return CompositorProcess{SessionKind::Gnome, 4};
    if (name == "gamescope" || name == "gamescope-wl") {
        // Ranks below the desktop compositors, so a gamescope running inside a desktop session
        // does not hide that desktop.
        return CompositorProcess{SessionKind::Gamescope, 1};
    }
    return std::nullopt;
}

void sort_sockets_newest_first(std::vector<SocketEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const SocketEntry& a, const SocketEntry& b) {
                         if (a.mtime.tv_sec != b.mtime.tv_sec)
                             return a.mtime.tv_sec > b.mtime.tv_sec;
                         return a.mtime.tv_nsec > b.mtime.tv_nsec;
                     });
}

std::vector<SocketEntry> list_wayland_sockets(const std::string& dir, uid_t uid) {
    std::vector<SocketEntry> out;
    DirHandle d(::opendir(dir.c_str()));
    if (!d) return out;
    while (dirent* entry = ::readdir(d.get())) {
        const std::string name = text::to_lossy_utf8(entry->d_name);
        if (name.size() < 8 || !name.starts_with("wayland-") || name.ends_with(".lock")) continue;
        struct stat st {};
        // Uses the raw directory name, since the lossy copy may differ from the name on disk. A
        // symbolic link is judged by its own owner, not its target's.
        if (::fstatat(::dirfd(d.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (st.st_uid != uid) continue;
        out.push_back(SocketEntry{st.st_mtim, name});
    }
    return out;
}

ActiveSession detect_active_session() {
    const uid_t uid = ::getuid();
    ActiveSession s;
    if (auto rd = unicode_var("XDG_RUNTIME_DIR")) {
        s.runtime_dir = *rd;
    } else {
        s.runtime_dir = "/run/user/" + std::to_string(uid);
    }
    if (auto bus = unicode_var("DBUS_SESSION_BUS_ADDRESS")) {
        s.bus_address = *bus;
    } else {
        s.bus_address = "unix:path=" + s.runtime_dir + "/bus";
    }
    s.kind = scan_processes(uid);
    // An absent kind equals neither value, so no display is searched for when no compositor was
    // found.
    if (s.kind == SessionKind::Kde || s.kind == SessionKind::Wlroots) {
        s.wayland_display = find_wayland_display(s.runtime_dir, uid);
    }
    if (s.kind) s.desktop = std::string(desktop_word(*s.kind));
    return s;
}

}  // namespace strevalix_host::vdisplay
