/*
 * Replaces a file by writing a locked temporary beside it, flushing that and renaming it over the
 * target, so opening the target name finds either the old content or the complete new one. Work is
 * done relative to an open directory descriptor, which also serves to flush the rename. A
 * temporary left behind by an interrupted writer is recognised by its name, and the lock tells it
 * from one still in use, so the naming and locking here must stay in step with the sweep. The only
 * state shared between calls is the fallback name counter and a process-wide hook that can inject
 * write failures.
 */
#include "util/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "strevalix/log.hpp"
#include "util/errno_code.hpp"
#include "util/unique_fd.hpp"

namespace strevalix_host {

namespace fs = std::filesystem;

namespace {

constexpr const char* TARGET = "strevalix_host::config";
constexpr std::string_view TEMP_SUFFIX = ".tmp";
// Attempts at a fresh temporary name before giving up.
constexpr int NAME_ATTEMPTS = 16;

// `hook` is touched only under `mutex`; `armed` lets a write without a hook skip the lock.
struct HookSlot {
    std::atomic<bool> armed{false};
    std::mutex mutex;
    write_faults::Hook hook;
};

HookSlot& hook_slot() {
    static HookSlot slot;
    return slot;
}

int injected_write_fault(std::string_view name) {
    HookSlot& slot = hook_slot();
    if (!slot.armed.load(std::memory_order_acquire)) return 0;
    // The hook is copied and then called outside the lock, so it may itself call install or clear
    // without deadlocking. The copy can be empty if the hook was cleared after the `armed` check,
    // which counts as no fault.
    write_faults::Hook hook;
    {
        std::lock_guard lock(slot.mutex);
        hook = slot.hook;
    }
    return hook ? hook(name) : 0;
}

std::string temp_name_for(std::string_view name) {
    std::uint64_t r = 0;
    // GRND_NONBLOCK makes this fail rather than wait while the kernel's random pool is not ready.
    // The fallback mixes process id, counter and time; it need not be unpredictable, as a name
    // already taken is refused by O_EXCL and tried again.
    if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
        static std::atomic<std::uint64_t> counter{0};
        r = (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1) ^
            static_cast<std::uint64_t>(::time(nullptr));
    }
    // For `a.json` and r = 255 this gives `.a.json.00000000000000ff.tmp`. is_temporary_name must
    // accept this form, or the sweep would miss leftovers.
    return fmt::format(".{}.{:016x}{}", name, r, TEMP_SUFFIX);
}

bool is_hex(std::string_view s) {
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// `fd` is still the file called `name` in `dir_fd`.
bool still_named(int dir_fd, const std::string& name, int fd) {
    struct stat by_name {};
    struct stat by_fd {};
    // Device and inode together identify a file, and the open `fd` keeps its inode number from
    // being reused. A symbolic link put under the name is compared as itself, not as its target.
    return ::fstatat(dir_fd, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(fd, &by_fd) == 0 && by_name.st_dev == by_fd.st_dev &&
           by_name.st_ino == by_fd.st_ino;
}

// Writes every byte; EINTR is retried, a short write continues.
std::error_code write_all(int fd, std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t size = bytes.size();
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_code(errno);
        }
        // Without this, a write that makes no progress would loop forever.
        if (n == 0) return std::make_error_code(std::errc::io_error);  // write zero
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// Returns 0 or the errno value. Without `replace`, an existing target gives EEXIST on both the
// rename and the hard link path.
int rename_at(int dir_fd, const std::string& from, std::string_view to, bool replace) {
    const std::string target(to);
    if (replace) return ::renameat(dir_fd, from.c_str(), dir_fd, target.c_str()) == 0 ? 0 : errno;
    if (::renameat2(dir_fd, from.c_str(), dir_fd, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only these two mean that the flag or the call is unsupported; other errors, EEXIST among
    // them, are final.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // The file system cannot refuse the replacement itself: a hard link
    // can, and the temporary name is dropped afterwards.
    if (::linkat(dir_fd, from.c_str(), dir_fd, target.c_str(), 0) != 0) return errno;
    ::unlinkat(dir_fd, from.c_str(), 0);
    return 0;
}

// A fresh temporary sibling of `name`, created and locked.
std::error_code create_temporary(int dir_fd, std::string_view name, mode_t mode, UniqueFd& fd,
                                 std::string& temp) {
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        temp = temp_name_for(name);
        // O_EXCL makes the call create the file or fail, so an existing file or link under this
        // name is never written to.
        fd.reset(::openat(dir_fd, temp.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd) {
            if (errno == EEXIST) continue;
            const int e = errno;
            temp.clear();
            return errno_code(e);
        }
        // Held until the rename, so a sweep never takes it. A sweep that
        // got in between the creation and the lock has removed the name:
        // start again under another.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && still_named(dir_fd, temp, fd.get())) {
            return {};
        }
        fd.reset();
    }
    // An empty name tells the caller that there is no temporary to remove.
    temp.clear();
    return errno_code(EEXIST);
}

}  // namespace

WriteError replace_file_at(int dir_fd, std::string_view name, std::string_view bytes,
                           AtomicWrite how) {
    const bool owner_only = how.mode == FileMode::OwnerOnly;
    WriteError out;
    UniqueFd fd;
    out.code = create_temporary(dir_fd, name, owner_only ? 0600 : 0666, fd, out.temp_name);
    // Nothing was created in this case, so the cleanup below is skipped.
    if (out) return out;

    out.code = write_all(fd.get(), bytes);
    // The creation mode only narrows what the umask gives; a failure to set
    // it exactly leaves the file narrower, never wider.
    if (!out && owner_only) (void)::fchmod(fd.get(), 0600);
    // Injected after the real write, so the fault takes the same cleanup path as a genuine one and
    // the target stays untouched.
    if (!out) {
        if (const int e = injected_write_fault(name)) out.code = errno_code(e);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the target
    // name on an incomplete file.
    if (!out && ::fsync(fd.get()) != 0) out.code = errno_code(errno);
    if (!out) {
        if (const int e = rename_at(dir_fd, out.temp_name, name, how.replace_existing)) {
            out.code = errno_code(e);
            // Sets a failed rename apart from failures while the content was being written.
            out.step = WriteError::Step::Rename;
        }
    }
    if (out) {
        ::unlinkat(dir_fd, out.temp_name.c_str(), 0);
        return out;
    }
    // Closing drops the lock, which is fine only now that the temporary name is gone.
    fd.reset();
    out.temp_name.clear();
    (void)sync_directory(dir_fd, fs::path(name));
    return out;
}

WriteError replace_file(const fs::path& path, std::string_view bytes, AtomicWrite how) {
    // A bare `a.json` has no parent path, so the current directory is opened.
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) return WriteError{errno_code(errno), WriteError::Step::Write, {}};
    return replace_file_at(dir_fd.get(), path.filename().string(), bytes, how);
}

bool is_temporary_name(std::string_view name) {
    // "." + target + "." + 16 hex digits + ".tmp"; older writers used 8.
    if (name.size() < 2 || name.front() != '.' || !name.ends_with(TEMP_SUFFIX)) return false;
    // Strips the leading dot and the suffix: `.a.json.0123456789abcdef.tmp` leaves
    // `a.json.0123456789abcdef`, split at its last dot because the target may contain dots too.
    // For the bare name `.tmp` the count wraps round and leaves `tmp`, which has no dot and is
    // refused.
    std::string_view rest = name.substr(1, name.size() - 1 - TEMP_SUFFIX.size());
    const auto dot = rest.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view hex = rest.substr(dot + 1);
    return (hex.size() == 16 || hex.size() == 8) && is_hex(hex);
}

std::size_t sweep_stale_temporaries(const fs::path& dir,
                                    const std::function<bool(std::string_view)>& also) {
    const UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) return 0;
    // closedir closes the descriptor it was given, while dir_fd is still needed for the calls on
    // each entry, so the listing gets a duplicate.
    const int list_fd = ::dup(dir_fd.get());
    if (list_fd < 0) return 0;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(list_fd), ::closedir);
    if (!listing) {
        ::close(list_fd);
        return 0;
    }
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string name = entry->d_name;
        // `also` may be empty. Names it adds still have to pass the file type and lock checks
        // below.
        if (!is_temporary_name(name) && !(also && also(name))) continue;
        // O_NONBLOCK keeps the open from hanging on a FIFO that matches the pattern; the type is
        // checked once it is open.
        const UniqueFd fd(::openat(dir_fd.get(), name.c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // A live writer holds its temporary's lock.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        // The writer may have renamed its file between the open and the lock, so the name is
        // checked again before it is unlinked.
        if (!still_named(dir_fd.get(), name, fd.get())) continue;
        if (::unlinkat(dir_fd.get(), name.c_str(), 0) == 0) {
            ++removed;
            SX_DEBUG(TARGET, "removed a stale temporary file",
                     strevalix::log::kv("path", (dir / name).string()));
        }
    }
    return removed;
}

bool sync_directory(int dir_fd, const fs::path& what) {
    if (::fsync(dir_fd) == 0) return true;
    // Saved because the logging below could change errno.
    const int e = errno;
    // File systems without directory flushing answer EINVAL.
    if (e == EINVAL) return true;
    SX_WARN(TARGET, "could not flush the directory after changing a file in it",
            strevalix::log::kv("path", what.string()),
            strevalix::log::kv("error", std::strerror(e)));
    return false;
}

// Creates one level at a time: `a/b/c` tries `a`, `a/b`, then `a/b/c`. The umask narrows `mode`,
// existing levels keep theirs, and levels already made stay if a later one fails.
std::error_code make_directories(const fs::path& path, unsigned mode) {
    fs::path partial;
    for (const auto& part : path) {
        partial /= part;
        // A trailing slash yields an empty part, and the root needs no creating.
        if (part.empty() || partial == partial.root_path()) continue;
        if (::mkdir(partial.c_str(), static_cast<mode_t>(mode)) == 0) {
            const fs::path parent = partial.has_parent_path() ? partial.parent_path() : ".";
            // Flushes the parent so that the new entry survives a crash; a failure here does not
            // fail the call.
            const UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (parent_fd) (void)sync_directory(parent_fd.get(), partial);
            continue;
        }
        if (errno != EEXIST) return errno_code(errno);
        struct stat st {};
        // stat follows links, so a link to a directory is accepted, while a regular file in the
        // way gives EEXIST.
        if (::stat(partial.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return errno_code(EEXIST);
        }
    }
    return {};
}

namespace write_faults {

void install(Hook hook) {
    HookSlot& slot = hook_slot();
    std::lock_guard lock(slot.mutex);
    slot.hook = std::move(hook);
    // Set after the hook is stored; an empty hook disarms the slot, which is how clear() works. A
    // write that has already copied the old hook may still run it.
    slot.armed.store(static_cast<bool>(slot.hook), std::memory_order_release);
}

void clear() {
    install(nullptr);
}

}  // namespace write_faults

}  // namespace strevalix_host
