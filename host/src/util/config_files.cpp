#include "util/config_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>

#include <fmt/format.h>

#include "util/session_store.hpp"

namespace strevalix_host {

namespace fs = std::filesystem;

fs::path config_dir() {
    if (auto v = session_var("STREVALIX_CONFIG_DIR"); v && !v->empty()) return fs::path(*v);
    fs::path base;
    if (auto xdg = session_var("XDG_CONFIG_HOME")) {
        base = fs::path(*xdg);
    } else if (auto home = session_var("HOME")) {
        base = fs::path(*home) / ".config";
    } else {
        base = fs::path(".");
    }
    return base / "strevalix";
}

namespace {

std::error_code errno_code(int e) {
    return std::error_code(e, std::generic_category());
}

void chmod_retry(const fs::path& p, mode_t mode) {
    while (::chmod(p.c_str(), mode) != 0 && errno == EINTR) {
    }
}

// Writes every byte; EINTR is retried, a short write continues.
std::error_code write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_code(errno);
        }
        if (n == 0) return std::make_error_code(std::errc::io_error);  // write zero
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

std::error_code write_through_tmp(const fs::path& path, const fs::path& tmp, std::string_view bytes,
                                  mode_t mode) {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return errno_code(errno);
    std::error_code ec = write_all(fd, bytes.data(), bytes.size());
    if (!ec && ::fchmod(fd, mode) != 0) {
        // The mode only narrows what the umask already gave; not fatal.
    }
    if (!ec && ::fsync(fd) != 0) ec = errno_code(errno);
    if (::close(fd) != 0 && !ec && errno != EINTR) ec = errno_code(errno);
    if (!ec && ::rename(tmp.c_str(), path.c_str()) != 0) ec = errno_code(errno);
    if (ec) {
        ::unlink(tmp.c_str());
        return ec;
    }
    // Make the rename itself durable.
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace

std::error_code write_secret_file(const fs::path& path, std::string_view bytes) {
    std::random_device rd;
    const fs::path tmp =
        path.parent_path() / fmt::format(".{}.{:08x}.tmp", path.filename().string(), rd());
    return write_through_tmp(path, tmp, bytes, 0600);
}

std::error_code write_secret_file(const fs::path& path, std::span<const std::byte> bytes) {
    return write_secret_file(
        path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::error_code atomic_replace_file(const fs::path& path, const fs::path& tmp_path,
                                    std::string_view bytes, unsigned mode) {
    if (::unlink(tmp_path.c_str()) != 0 && errno != ENOENT) return errno_code(errno);
    return write_through_tmp(path, tmp_path, bytes, static_cast<mode_t>(mode));
}

std::error_code create_private_dir(const fs::path& path) {
    std::error_code result;
    // Create each missing level with 0700, outermost first.
    fs::path partial;
    for (const auto& part : path) {
        partial /= part;
        if (partial.empty() || partial == partial.root_path()) continue;
        if (::mkdir(partial.c_str(), 0700) != 0) {
            if (errno == EEXIST) {
                struct stat st {};
                if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
                result = errno_code(EEXIST);
                break;
            }
            result = errno_code(errno);
            break;
        }
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) chmod_retry(path, 0700);
    return result;
}

}  // namespace strevalix_host
