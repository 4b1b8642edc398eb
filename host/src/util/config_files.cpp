#include "util/config_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "util/atomic_file.hpp"
#include "util/errno_code.hpp"
#include "util/session_store.hpp"

namespace strevalix_host {

namespace fs = std::filesystem;

namespace {

// The path from the working directory when it is relative, without its
// "." components, so that every path the host logs or hands on names the
// same directory from anywhere. ".." is kept: after a symbolic link it
// means something else than the text before it. A working directory that
// cannot be read leaves the path as it is.
fs::path from_working_directory(const fs::path& path) {
    std::error_code ec;
    const fs::path whole = path.is_absolute() ? path : fs::current_path(ec) / path;
    if (ec) return path;
    fs::path out;
    for (const auto& part : whole) {
        if (part != "." && !part.empty()) out /= part;
    }
    return out;
}

}  // namespace

fs::path config_dir() {
    if (auto v = session_var("STREVALIX_CONFIG_DIR"); v && !v->empty()) {
        return from_working_directory(*v);
    }
    fs::path base;
    if (auto xdg = session_var("XDG_CONFIG_HOME")) {
        base = fs::path(*xdg);
    } else if (auto home = session_var("HOME")) {
        base = fs::path(*home) / ".config";
    } else {
        base = fs::path(".");
    }
    return from_working_directory(base / "strevalix");
}

std::string config_dir_context(const fs::path& dir) {
    return fmt::format(
        "create the configuration directory {} (set STREVALIX_CONFIG_DIR to choose "
        "another)",
        dir.string());
}

namespace {

// The path without trailing separators, so that opening it without
// following links looks at the directory entry itself.
fs::path without_trailing_separator(const fs::path& path) {
    std::string s = path.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

std::error_code write_secret_file(const fs::path& path, std::string_view bytes) {
    return replace_file(path, bytes, AtomicWrite{FileMode::OwnerOnly, true}).code;
}

std::error_code write_secret_file(const fs::path& path, std::span<const std::byte> bytes) {
    return write_secret_file(
        path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::error_code write_secret_file_at(int dir_fd, std::string_view name, std::string_view bytes) {
    return replace_file_at(dir_fd, name, bytes, AtomicWrite{FileMode::OwnerOnly, true}).code;
}

strevalix::Expected<UniqueFd, DirError> open_private_dir(const fs::path& given) {
    const fs::path path = without_trailing_separator(given);
    if (auto ec = make_directories(path, 0700)) return std::unexpected(DirError(ec));
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const int e = errno;
        struct stat st {};
        if ((e == ELOOP || e == ENOTDIR) && ::lstat(path.c_str(), &st) == 0 &&
            S_ISLNK(st.st_mode)) {
            return std::unexpected(DirError(
                errno_code(ELOOP),
                fmt::format("{} is a symbolic link; the host keeps its private files only in a "
                            "real directory",
                            path.string())));
        }
        return std::unexpected(DirError(errno_code(e)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(DirError(errno_code(errno)));
    const uid_t me = ::geteuid();
    if (st.st_uid != me) {
        return std::unexpected(DirError(
            errno_code(EPERM),
            fmt::format("{} belongs to uid {}, not to this user (uid {}); refusing to keep the "
                        "host's private files there",
                        path.string(), st.st_uid, me)));
    }
    if ((st.st_mode & 07777) != 0700) {
        while (::fchmod(fd.get(), 0700) != 0) {
            if (errno == EINTR) continue;
            // A narrower mode is harmless; one that lets others write is not.
            if ((st.st_mode & 022) != 0) {
                return std::unexpected(DirError(
                    errno_code(errno),
                    fmt::format("{} may be written by other users and its mode cannot be set to "
                                "0700: {}",
                                path.string(), std::strerror(errno))));
            }
            break;
        }
    }
    return fd;
}

DirError create_private_dir(const fs::path& path) {
    auto fd = open_private_dir(path);
    if (!fd) return fd.error();
    return {};
}

}  // namespace strevalix_host
