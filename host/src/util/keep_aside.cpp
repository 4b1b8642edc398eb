#include "util/keep_aside.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace strevalix_host {

namespace fs = std::filesystem;

namespace {

// Names tried before giving up.
constexpr int kMaxNames = 100;

std::string errno_message(int e) {
    return std::error_code(e, std::generic_category()).message();
}

}  // namespace

Result<fs::path> keep_aside(const fs::path& path) {
    for (int n = 0; n < kMaxNames; ++n) {
        fs::path bad = path;
        bad += n == 0 ? std::string(".bad") : ".bad." + std::to_string(n);
        if (::link(path.c_str(), bad.c_str()) == 0) return bad;
        if (errno == EEXIST) continue;
        if (errno == ENOENT) return fs::path();  // nothing left to keep
        if (errno != EPERM && errno != ENOTSUP && errno != EMLINK) return err(errno_message(errno));
        // No hard links on this file system: keep a copy instead.
        std::error_code ec;
        if (fs::copy_file(path, bad, fs::copy_options::none, ec)) return bad;
        if (ec == std::errc::file_exists) continue;
        return err(ec.message());
    }
    return err(errno_message(EEXIST));
}

}  // namespace strevalix_host
