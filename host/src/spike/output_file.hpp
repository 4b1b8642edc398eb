// The pipeline's output file: created (or truncated) with permission bits
// 0666 before the process's file-creation mask and written through an
// 8 KiB buffer. Destroying it writes out what is still buffered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "util/unique_fd.hpp"

namespace strevalix_host::spike {

inline constexpr std::size_t kOutputBuffer = 8192;

class OutputFile {
  public:
    // Follow: the path is opened as given. Refuse: a symbolic link at the
    // path itself is not followed and the open fails.
    enum class Links : std::uint8_t { Follow, Refuse };

    // Errors carry the system's cause only; the caller names the file.
    static Result<OutputFile> create(const std::string& path, Links links);

    OutputFile(OutputFile&&) noexcept = default;
    OutputFile& operator=(OutputFile&&) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // All of `bytes`, through the buffer.
    Result<void> write(std::span<const std::uint8_t> bytes);
    // Writes out the buffer.
    Result<void> flush();
    // After a failed run: removes the file at `path` when no byte reached
    // it and `path` still names this very file as a regular file (never a
    // link to it, a device such as /dev/null or a file put in its place).
    // What is still buffered is dropped.
    void remove_if_empty(const std::string& path);

  private:
    explicit OutputFile(UniqueFd fd);
    Result<void> write_through(std::span<const std::uint8_t> bytes);

    UniqueFd fd_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t written_ = 0;  // bytes that reached the file
};

// A fixed, guessable name in a directory every user may write to is opened
// without following a link planted there; any other path is the operator's
// choice and is opened as given.
OutputFile::Links output_links(const std::string& path, const std::string& default_path);

}  // namespace strevalix_host::spike
