/*
 * Works out where the back-end's files live and looks for an NVIDIA GPU, taking its base paths
 * from one process-wide settings object. The file paths are built on private_runtime_dir(), apart
 * from the SteamOS drop-in below HOME, and come out empty when no private directory can be had.
 * Only the fallback directory is created here, not the files.
 */
#include "vdisplay/linux/gamescope_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "util/text.hpp"
#include "vdisplay/session_env.hpp"

namespace strevalix_host::vdisplay::gamescope {
namespace {

// lstat does not follow a symbolic link, so a link fails the directory test. Group and other
// permission bits fail it too: 0700 & 077 is 0, while 0750 & 077 leaves 050.
bool is_own_private_dir(const std::filesystem::path& dir) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

std::filesystem::path fallback_private_dir() {
    const std::filesystem::path base = settings().paths.private_dir_base;
    const std::filesystem::path fixed = base / fmt::format("strevalix-{}", ::geteuid());
    // EEXIST is the usual case after the first run. A new directory is checked as well, and a
    // failure moves on to the mkdtemp name.
    if (::mkdir(fixed.c_str(), 0700) == 0 || errno == EEXIST) {
        if (is_own_private_dir(fixed)) return fixed;
    }
    // The usual name is taken by something else: a fresh directory, kept for
    // the life of the process so every file keeps its path.
    static std::mutex mutex;
    // Keyed by base because that setting can change. A remembered directory is checked again at
    // each use and replaced when it no longer passes.
    static std::map<std::filesystem::path, std::filesystem::path> made;
    std::lock_guard lock(mutex);
    if (auto it = made.find(base); it != made.end() && is_own_private_dir(it->second)) {
        return it->second;
    }
    std::string tmpl = (base / fmt::format("strevalix-{}-XXXXXX", ::geteuid())).string();
    if (::mkdtemp(tmpl.data()) == nullptr) return {};
    made[base] = tmpl;
    return tmpl;
}

}  // namespace

Settings& settings() {
    static Settings s{.paths = {}, .timings = {}, .live_session_kind = [] {
                          return detect_active_session().kind;
                      }};
    return s;
}

std::filesystem::path private_runtime_dir() {
    if (auto dir = session_var("XDG_RUNTIME_DIR"); dir && !dir->empty()) return *dir;
    return fallback_private_dir();
}

std::filesystem::path host_private_dir() {
    return fallback_private_dir();
}

namespace {
std::filesystem::path in_private_dir(const char* name) {
    const auto dir = private_runtime_dir();
    // Joining a name to an empty path would give a relative one, and the file would land in the
    // working directory.
    if (dir.empty()) return {};
    return dir / name;
}
}  // namespace

std::filesystem::path ei_socket_file() {
    return in_private_dir("strevalix-gamescope-ei");
}

HeadlessFiles headless_files(std::string_view session) {
    const auto dir = private_runtime_dir();
    if (dir.empty()) return {};
    return {dir / fmt::format("strevalix-gamescope-{}.log", session),
            dir / fmt::format("strevalix-gamescope-{}-app.log", session),
            dir / fmt::format("strevalix-gamescope-ei-{}", session)};
}

std::filesystem::path gamescope_bin_wrapper_path() {
    return in_private_dir("strevalix-gamescope-bin");
}

std::filesystem::path steamos_shim_dir() {
    return in_private_dir("strevalix-gsbin");
}

std::filesystem::path steamos_dropin_path() {
    std::filesystem::path home = "/home/deck";
    if (auto h = session_var("HOME"); h && text::is_valid_utf8(*h)) home = *h;
    return home / ".config/systemd/user/gamescope-session.service.d/zz-strevalix-headless.conf";
}

bool nvidia_gpu_present() {
    const auto& paths = settings().paths;
    std::error_code ec;
    if (std::filesystem::is_directory(paths.nvidia_driver_dir, ec)) return true;
    // The error_code forms keep a missing directory from throwing: the loop then does not run. An
    // entry without a readable device/vendor file is skipped.
    std::filesystem::directory_iterator it(paths.drm_class_dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::ifstream in(it->path() / "device" / "vendor");
        std::string vendor;
        if (in >> vendor && text::ascii_lower(vendor) == "0x10de") return true;
    }
    return false;
}

}  // namespace strevalix_host::vdisplay::gamescope
