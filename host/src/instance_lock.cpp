/*
 * Keeps a configuration directory to one process at a time through flock on a file inside it.
 * take() opens and locks that file for both entry points: acquire() tries once and registers the
 * directory in a process-wide set, while hold_while() waits up to a timeout and skips locking if
 * the set shows that this process already has the directory. Closing the descriptor gives the lock
 * up; the file itself stays.
 */
#include "instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "util/atomic_file.hpp"
#include "util/config_files.hpp"

namespace strevalix_host {

namespace fs = std::filesystem;

namespace {

// flock has no timeout, so take() polls; a wait can overrun its deadline by about this long.
constexpr auto RETRY_EVERY = std::chrono::milliseconds(50);

// The directories (device, inode) whose lock this process holds.
struct HeldLocks {
    std::mutex mutex;
    // Device and inode identify a directory however its path is spelled, symbolic links included.
    std::set<std::pair<dev_t, ino_t>> dirs;
};

HeldLocks& held() {
    static HeldLocks h;
    return h;
}

bool fixed_temporary_name(std::string_view name) {
    // The fixed temporaries of older writers.
    return name == "strevalix1-paired.json.tmp" || name == "library.json.tmp";
}

enum class Wait { No, Until };

// Success is reported by an empty InstanceLock; the real results go out through the references,
// which are left untouched on failure.
Result<InstanceLock> take(const fs::path& dir, std::chrono::steady_clock::time_point deadline,
                          Wait wait, UniqueFd& fd_out, dev_t& dev, ino_t& ino) {
    auto dir_fd = open_private_dir(dir);
    if (!dir_fd) {
        return err(Error(dir_fd.error().message()).context(config_dir_context(dir)));
    }
    const fs::path lock_path = dir / LOCK_FILE_NAME;
    // Opened relative to dir_fd, so the lock file and the identity recorded below belong to the
    // same directory even if the path is renamed meanwhile. O_NOFOLLOW refuses a symbolic link.
    UniqueFd fd(::openat(dir_fd->get(), std::string(LOCK_FILE_NAME).c_str(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd) {
        return err(Error(std::strerror(errno)).context(fmt::format("open {}", lock_path.string())));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return errf("{} is not a regular file", lock_path.string());
    }
    for (;;) {
        // The lock belongs to this one open of the file, so a second open conflicts even within
        // the same process. That is why hold_while() asks held_for() first.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            return err(
                Error(std::strerror(errno)).context(fmt::format("lock {}", lock_path.string())));
        }
        if (wait == Wait::No || std::chrono::steady_clock::now() >= deadline) {
            return errf(
                "another strevalix-host process is already using the configuration directory {} "
                "(it holds {})",
                dir.string(), lock_path.string());
        }
        std::this_thread::sleep_for(RETRY_EVERY);
    }
    struct stat dst {};
    if (::fstat(dir_fd->get(), &dst) != 0) {
        return err(Error(std::strerror(errno)).context(fmt::format("stat {}", dir.string())));
    }
    dev = dst.st_dev;
    ino = dst.st_ino;
    fd_out = std::move(fd);
    return InstanceLock();
}

}  // namespace

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(std::move(other.fd_)),
      dev_(other.dev_),
      ino_(other.ino_),
      registered_(std::exchange(other.registered_, false)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
        dev_ = other.dev_;
        ino_ = other.ino_;
        registered_ = std::exchange(other.registered_, false);
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    release();
}

void InstanceLock::release() {
    if (registered_) {
        std::lock_guard lock(held().mutex);
        // The entry goes before the lock does, so the set never names a directory whose lock is
        // already given up.
        held().dirs.erase({dev_, ino_});
        registered_ = false;
    }
    fd_.reset();
}

// Leftover temporaries are swept only once the lock is held, when no other holder can still be
// writing them.
Result<InstanceLock> InstanceLock::acquire(const fs::path& dir) {
    InstanceLock lock;
    auto taken = take(dir, {}, Wait::No, lock.fd_, lock.dev_, lock.ino_);
    if (!taken) return taken;
    {
        std::lock_guard guard(held().mutex);
        held().dirs.insert({lock.dev_, lock.ino_});
        lock.registered_ = true;
    }
    (void)sweep_stale_temporaries(dir, fixed_temporary_name);
    return lock;
}

Result<InstanceLock> InstanceLock::hold_while(const fs::path& dir,
                                              std::chrono::milliseconds timeout) {
    // The empty lock returned here owns nothing, so its destruction leaves the process's real lock
    // in place.
    if (held_for(dir)) return InstanceLock();
    InstanceLock lock;
    auto taken = take(dir, std::chrono::steady_clock::now() + timeout, Wait::Until, lock.fd_,
                      lock.dev_, lock.ino_);
    if (!taken) return taken;
    // Not entered in the set: held_for() stays false for a lock taken this way.
    return lock;
}

bool InstanceLock::held_for(const fs::path& dir) {
    struct stat st {};
    // A directory that cannot be examined counts as not held.
    if (::stat(dir.c_str(), &st) != 0) return false;
    std::lock_guard lock(held().mutex);
    return held().dirs.count({st.st_dev, st.st_ino}) != 0;
}

}  // namespace strevalix_host
