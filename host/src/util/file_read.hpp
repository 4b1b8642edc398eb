// The one whole-file reader for the host's state files and the files other
// programs leave for it. It never blocks on a FIFO or a device (the open is
// non-blocking and only a regular file is read), never follows a terminal
// into becoming the controlling one, and never allocates past the caller's
// limit, so a hostile or damaged file gives a prompt error instead of a hang
// or an out-of-memory abort.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "strevalix/expected.hpp"

namespace strevalix_host {

struct [[nodiscard]] FileReadError {
    // The error number: the operating system's, EISDIR for a directory,
    // EINVAL for any other file that is not a regular one, EFBIG for a file
    // over the limit.
    int code = 0;
    // One line naming the file ("read /x/uniqueid: Input/output error").
    std::string message;

    // The file is not there (or a path component is not a directory).
    bool missing() const { return code == ENOENT || code == ENOTDIR; }
};

inline constexpr std::size_t NO_READ_LIMIT = SIZE_MAX;

// Reads the whole regular file at `path` (symbolic links are followed). A
// file larger than `max_bytes` is refused with EFBIG and a message naming
// the file and the limit. Memory that held the bytes and is given up on the
// way is wiped, so secrets are only ever in the returned string.
strevalix::Expected<std::string, FileReadError> read_file(const std::filesystem::path& path,
                                                          std::size_t max_bytes);

// The same for the file `name` in the directory open as `dir_fd`; `path`
// is the file's full path, for messages and the test seam.
strevalix::Expected<std::string, FileReadError> read_file_at(int dir_fd, const std::string& name,
                                                             const std::filesystem::path& path,
                                                             std::size_t max_bytes);

// A test seam: while a fault is installed, every read asks it about the
// path after the file was opened and checked; a non-zero answer makes that
// read fail with that error number, as a failing disk would.
namespace read_faults {
using Fault = std::function<int(const std::filesystem::path&)>;
void install(Fault fault);
void clear();
}  // namespace read_faults

}  // namespace strevalix_host
