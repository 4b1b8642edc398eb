// Atomic replacement of state files, and the clean-up of what an interrupted
// replacement leaves behind.
//
// A replacement writes the bytes to a fresh temporary sibling named
// ".<name>.<16 hex digits>.tmp" (created with O_EXCL|O_NOFOLLOW and held
// under an exclusive flock while it exists), flushes it, renames it over the
// target and flushes the directory. A reader or a crash therefore sees the
// old or the new file, never a mix; two writers never share a temporary;
// every failure removes the temporary. The temporary of a writer that was
// killed stays until `sweep_stale_temporaries` removes it: the sweep takes
// only files of that pattern whose flock nobody holds.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace strevalix_host {

enum class FileMode {
    OwnerOnly,  // 0600, whatever the umask
    Default,    // 0666 less the umask
};

struct AtomicWrite {
    FileMode mode = FileMode::OwnerOnly;
    // False: the rename refuses to replace an existing target (EEXIST).
    bool replace_existing = true;
};

struct WriteError {
    enum class Step { Write, Rename };
    std::error_code code;
    Step step = Step::Write;
    // The temporary sibling's name (empty when none was made).
    std::string temp_name;

    explicit operator bool() const { return static_cast<bool>(code); }
    std::string message() const { return code.message(); }
};

// Replaces the file `name` of the directory open as `dir_fd`.
WriteError replace_file_at(int dir_fd, std::string_view name, std::string_view bytes,
                           AtomicWrite how = {});
// The same through the path's parent directory (ENOENT when it is missing).
WriteError replace_file(const std::filesystem::path& path, std::string_view bytes,
                        AtomicWrite how = {});

// True when `name` is a temporary sibling as replace_file names them.
bool is_temporary_name(std::string_view name);

// Removes from `dir` every regular file named like a temporary sibling (or
// accepted by `also`, for the fixed names older writers used) that no live
// writer holds. Returns how many were removed; a missing directory is none.
std::size_t sweep_stale_temporaries(const std::filesystem::path& dir,
                                    const std::function<bool(std::string_view)>& also = {});

// Flushes the directory `dir_fd` (after a rename or a creation in it). A
// failure is logged as a warning naming `what`, since the change itself
// has already happened; false then.
bool sync_directory(int dir_fd, const std::filesystem::path& what);

// Creates `path` and each missing ancestor with `mode` (less the umask),
// flushing each parent after a creation. An existing directory is fine.
std::error_code make_directories(const std::filesystem::path& path, unsigned mode);

// A test seam: while installed, every replacement calls the hook with the
// target's name once the bytes are written, before they are flushed and
// renamed. A non-zero answer fails the write with that error number, as a
// full disk would; the hook may also block to hold a writer at that point.
namespace write_faults {
using Hook = std::function<int(std::string_view name)>;
void install(Hook hook);
void clear();
}  // namespace write_faults

}  // namespace strevalix_host
