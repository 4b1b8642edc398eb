/*
 * Keeps the shared relay file naming a gamescope input socket that answers. The scan of the
 * runtime directory connects to each matching socket and writes the newest one's path. Sessions
 * with relay files of their own register them here, and when one ends the shared file passes to
 * another registered session or is deleted. Ownership of the shared file is judged by comparing
 * file contents, so both files must hold exactly the same bytes.
 */
#include "vdisplay/linux/gamescope_relay.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "json_util/strict_json.hpp"

#include "strevalix/log.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"
#include "util/unix_connect.hpp"
#include "vdisplay/session_env.hpp"

namespace strevalix_host::vdisplay::gamescope {
namespace {

constexpr const char* kRelayLogTarget = "strevalix_host::vdisplay::gamescope";

// How long the scan for a live EIS socket may take: a gamescope that hangs
// with its socket's queue full does not hold the session's set-up.
constexpr auto kScanWait = std::chrono::seconds(2);

// Connecting tells a live socket from a file left behind by a gamescope that has exited, which the
// directory still lists although nothing listens on it.
bool connectable(const std::string& path, std::chrono::steady_clock::time_point deadline) {
    return connect_unix(path, deadline).has_value();
}

// Creates or truncates PATH and writes CONTENT; the error text on failure.
std::optional<std::string> write_relay(const std::filesystem::path& path,
                                       std::string_view content) {
    if (path.empty()) return std::string("no private runtime directory");
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so nothing
    // is written through one.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) return fmt::format("open {}: {}", path.string(), std::strerror(errno));
    std::size_t done = 0;
    while (done < content.size()) {
        // A write may take only part of the bytes, so the loop goes on from there; a zero count
        // ends it as a failure instead of spinning.
        const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fmt::format("write {}: {}", path.string(), std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

}  // namespace

void remove_ei_socket_file() {
    const auto path = ei_socket_file();
    if (!path.empty()) ::unlink(path.c_str());
}

namespace {

// Held through the file work of drop_session_relay too, so two sessions ending together can't both
// decide from the same old shared file.
std::mutex g_sessions_mutex;
std::vector<std::filesystem::path> g_sessions;  // own relay files, oldest first

std::optional<std::string> read_relay(const std::filesystem::path& path) {
    if (path.empty()) return std::nullopt;
    auto content = json_util::read_whole_file(path);
    if (!content) return std::nullopt;
    return std::move(*content);
}

}  // namespace

void add_session_relay(const std::filesystem::path& own) {
    std::lock_guard lock(g_sessions_mutex);
    g_sessions.push_back(own);
}

void drop_session_relay(const std::filesystem::path& own) {
    std::lock_guard lock(g_sessions_mutex);
    std::erase(g_sessions, own);
    // Read before the unlink: these bytes show below whether the shared file still names this
    // session.
    const auto mine = read_relay(own);
    if (!own.empty()) ::unlink(own.c_str());
    const auto shared = ei_socket_file();
    // With A, B and C registered in that order and the shared file naming C, dropping C writes B's
    // path, while dropping A leaves the shared file alone. An unreadable own file also ends here.
    if (!mine || read_relay(shared) != mine) return;
    for (auto it = g_sessions.rbegin(); it != g_sessions.rend(); ++it) {
        if (const auto other = read_relay(*it)) {
            if (auto failure = write_relay(shared, *other)) {
                SX_WARN(kRelayLogTarget,
                        "gamescope: could not write the EIS relay file — input may not reach the "
                        "session",
                        strevalix::log::kv("error", *failure));
            }
            return;
        }
    }
    ::unlink(shared.c_str());
}

void point_injector_at_eis() {
    const auto runtime_dir = session_var("XDG_RUNTIME_DIR");
    std::vector<SocketEntry> candidates;
    // One deadline for the whole scan, not two seconds for each socket.
    const auto deadline = std::chrono::steady_clock::now() + kScanWait;
    if (runtime_dir && text::is_valid_utf8(*runtime_dir)) {
        if (DIR* dir = ::opendir(runtime_dir->c_str())) {
            while (const dirent* entry = ::readdir(dir)) {
                const std::string name = text::to_lossy_utf8(entry->d_name);
                // "gamescope-ei" itself counts: prefix and suffix share the hyphen.
                if (!name.starts_with("gamescope-") || !name.ends_with("-ei")) continue;
                // Built from the raw directory entry, since the lossy UTF-8 name serves the
                // matching and may differ from the file's real name.
                const std::string path = *runtime_dir + "/" + entry->d_name;
                if (!connectable(path, deadline)) continue;
                SocketEntry candidate;
                candidate.name = path;
                struct stat st {};
                if (::stat(path.c_str(), &st) == 0) candidate.mtime = st.st_mtim;
                candidates.push_back(std::move(candidate));
            }
            ::closedir(dir);
        }
    }
    if (candidates.empty()) {
        SX_WARN(
            kRelayLogTarget,
            "gamescope: no connectable gamescope EIS socket found — input won't reach the session");
        return;
    }
    sort_sockets_newest_first(candidates);
    const std::string& socket = candidates.front().name;
    if (auto failure = write_relay(ei_socket_file(), socket)) {
        SX_WARN(kRelayLogTarget,
                "gamescope: could not write the EIS relay file — input may not reach the session",
                strevalix::log::kv("error", *failure));
        return;
    }
    SX_INFO(kRelayLogTarget, "gamescope: pointed injector at the session's EIS socket",
            strevalix::log::kv("socket", socket));
}

}  // namespace strevalix_host::vdisplay::gamescope
