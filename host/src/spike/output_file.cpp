/*
 * Collects small writes in memory and passes them to a file descriptor in larger pieces. Every
 * byte goes out through write_through, which counts it in written_, and that count later decides
 * whether remove_if_empty may delete the file. The destructor and move assignment discard write
 * errors, so a caller that must learn of them calls flush first.
 */
#include "spike/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace strevalix_host::spike {

Result<OutputFile> OutputFile::create(const std::string& path, Links links) {
    int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    // O_NOFOLLOW concerns the last path component; links among the parent directories are still
    // followed.
    if (links == Links::Refuse) flags |= O_NOFOLLOW;
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return err(std::strerror(errno));
    return OutputFile(UniqueFd(fd));
}

OutputFile::OutputFile(UniqueFd fd) : fd_(std::move(fd)) {
    buffer_.reserve(kOutputBuffer);
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        (void)flush();
        fd_ = std::move(other.fd_);
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

OutputFile::~OutputFile() {
    if (fd_) (void)flush();
}

Result<void> OutputFile::write_through(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(std::strerror(errno));
        }
        if (n == 0) return err("the file took no bytes");
        written_ += static_cast<std::uint64_t>(n);
        // write may take only part of the bytes: if 4,096 of 10,000 are taken, the next pass
        // offers the remaining 5,904.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> OutputFile::write(std::span<const std::uint8_t> bytes) {
    // Older bytes leave first to keep the order. With 8,000 buffered, 200 more would make 8,200,
    // so the 8,000 are written and the 200 then buffered.
    if (buffer_.size() + bytes.size() > kOutputBuffer) {
        if (auto r = flush(); !r) return r;
    }
    // The buffer is empty here: had it held anything, a piece this large would have triggered the
    // flush above.
    if (bytes.size() >= kOutputBuffer) return write_through(bytes);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
}

Result<void> OutputFile::flush() {
    if (buffer_.empty()) return {};
    auto r = write_through(buffer_);
    // What could not be written is dropped: a later flush must not repeat
    // bytes that part of a failed write already put in the file.
    buffer_.clear();
    return r;
}

void OutputFile::remove_if_empty(const std::string& path) {
    // Cleared even when the file stays, so the destructor has nothing left to write.
    buffer_.clear();
    if (!fd_ || written_ != 0) return;
    struct stat open_file {};
    struct stat at_path {};
    if (::fstat(fd_.get(), &open_file) != 0 || ::lstat(path.c_str(), &at_path) != 0) return;
    if (!S_ISREG(at_path.st_mode) || at_path.st_dev != open_file.st_dev ||
        at_path.st_ino != open_file.st_ino || at_path.st_size != 0) {
        return;
    }
    (void)::unlink(path.c_str());
}

OutputFile::Links output_links(const std::string& path, const std::string& default_path) {
    return path == default_path ? OutputFile::Links::Refuse : OutputFile::Links::Follow;
}

}  // namespace strevalix_host::spike
