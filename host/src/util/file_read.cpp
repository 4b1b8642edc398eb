/*
 * Reads one regular file into a string within a byte limit, reached either by path or by name in
 * an open directory. Both entry points only open the file and hand the descriptor to one shared
 * routine, which checks type and size on it and then reads to the end. A process-wide slot may
 * hold a fault that is asked before the first byte is read.
 */
#include "util/file_read.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "util/unique_fd.hpp"

namespace strevalix_host {

namespace fs = std::filesystem;

namespace {

// Reading starts with at most this much room; the buffer grows as needed.
constexpr std::size_t FIRST_CAPACITY = 1 << 20;
constexpr std::size_t MIN_CAPACITY = 4096;

// `armed` mirrors whether `fault` is set, so reads with no fault installed never take the mutex.
struct FaultSlot {
    std::atomic<bool> armed{false};
    std::mutex mutex;
    read_faults::Fault fault;
};

FaultSlot& fault_slot() {
    static FaultSlot slot;
    return slot;
}

// Returns 0 for no fault. The function is tested again under the lock, since it may be cleared
// after the flag was seen. It runs with the mutex held, so it must not itself call install, clear
// or a read from here.
int injected_read_fault(const fs::path& path) {
    FaultSlot& slot = fault_slot();
    if (!slot.armed.load(std::memory_order_acquire)) return 0;
    std::lock_guard lock(slot.mutex);
    return slot.fault ? slot.fault(path) : 0;
}

std::unexpected<FileReadError> failure(int code, std::string message) {
    return std::unexpected(FileReadError{code, std::move(message)});
}

std::unexpected<FileReadError> os_failure(const fs::path& path, int code) {
    return failure(code, fmt::format("read {}: {}", path.string(), std::strerror(code)));
}

// Moves the bytes to a larger buffer, wiping the old one.
void grow(std::string& buf, std::size_t used, std::size_t capacity) {
    std::string bigger(capacity, '\0');
    std::memcpy(bigger.data(), buf.data(), used);
    ::explicit_bzero(buf.data(), buf.size());
    buf.swap(bigger);
}

constexpr int OPEN_FLAGS = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

strevalix::Expected<std::string, FileReadError> read_open_file(const UniqueFd& fd,
                                                               const fs::path& path,
                                                               std::size_t max_bytes) {
    if (!fd) return os_failure(path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_failure(path, errno);
    // The descriptor is checked, not the path, so the answer is about the very file that will be
    // read.
    if (!S_ISREG(st.st_mode)) {
        return failure(S_ISDIR(st.st_mode) ? EISDIR : EINVAL,
                       fmt::format("{} is not a regular file", path.string()));
    }
    auto too_large = [&] {
        return failure(EFBIG, fmt::format("{} is larger than the limit of {} bytes", path.string(),
                                          max_bytes));
    };
    // The reported size is only a first hint: the file may grow while it is read, so the loop
    // applies the limit again.
    const auto size = static_cast<std::uintmax_t>(std::max<off_t>(st.st_size, 0));
    if (size > max_bytes) return too_large();
    if (const int e = injected_read_fault(path)) return os_failure(path, e);

    // One byte more than the size, so a file read whole is seen to end
    // without growing the buffer.
    const std::size_t room_cap = max_bytes < NO_READ_LIMIT ? max_bytes + 1 : NO_READ_LIMIT;
    // A 10,000-byte file gets 10,001 bytes of room, a 100-byte file 4,097, and one of several
    // megabytes starts at 1,048,577.
    std::string buf(
        std::min<std::uintmax_t>(std::max<std::uintmax_t>(size, MIN_CAPACITY), FIRST_CAPACITY) + 1,
        '\0');
    std::size_t used = 0;
    for (;;) {
        // Room ends one byte past the limit, enough to notice a file that is too large. With a
        // limit of 5,000 and a reported size of 0, the buffer goes from 4,097 to 5,001, not 8,194.
        if (used == buf.size()) grow(buf, used, std::min(used * 2, room_cap));
        const ssize_t n = ::read(fd.get(), buf.data() + used, buf.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::explicit_bzero(buf.data(), buf.size());
            return os_failure(path, e);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        if (used > max_bytes) break;
    }
    if (used > max_bytes) {
        ::explicit_bzero(buf.data(), buf.size());
        return too_large();
    }
    buf.resize(used);
    return buf;
}

}  // namespace

strevalix::Expected<std::string, FileReadError> read_file(const fs::path& path,
                                                          std::size_t max_bytes) {
    const UniqueFd fd(::open(path.c_str(), OPEN_FLAGS));
    return read_open_file(fd, path, max_bytes);
}

strevalix::Expected<std::string, FileReadError> read_file_at(int dir_fd, const std::string& name,
                                                             const fs::path& path,
                                                             std::size_t max_bytes) {
    const UniqueFd fd(::openat(dir_fd, name.c_str(), OPEN_FLAGS));
    return read_open_file(fd, path, max_bytes);
}

namespace read_faults {

void install(Fault fault) {
    FaultSlot& slot = fault_slot();
    std::lock_guard lock(slot.mutex);
    slot.fault = std::move(fault);
    // Stored after the function is in place; an empty function stores false, which is how clear
    // disarms the slot.
    slot.armed.store(static_cast<bool>(slot.fault), std::memory_order_release);
}

void clear() {
    install(nullptr);
}

}  // namespace read_faults

}  // namespace strevalix_host
