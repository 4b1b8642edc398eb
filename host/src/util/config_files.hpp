// The configuration directory and the owner-only file helpers.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "strevalix/expected.hpp"
#include "util/unique_fd.hpp"

namespace strevalix_host {

// STREVALIX_CONFIG_DIR when set and non-empty; else `strevalix` under
// XDG_CONFIG_HOME when set (even empty), else under $HOME/.config, else
// ./strevalix. A relative result is taken from the working directory and
// returned whole (absolute, without "." components). Looks at the
// environment on every call; never touches the directory itself.
std::filesystem::path config_dir();

// The context of a failure to make or use `dir` as the configuration
// directory: it names the directory as that, and says how to choose
// another.
std::string config_dir_context(const std::filesystem::path& dir);

// Writes a whole file readable only by its owner (0600) through
// replace_file: a reader or a crash never sees a partial secret. Fails with
// ENOENT when the directory does not exist.
std::error_code write_secret_file(const std::filesystem::path& path,
                                  std::span<const std::byte> bytes);
std::error_code write_secret_file(const std::filesystem::path& path, std::string_view bytes);
// The same for the file `name` of the directory open as `dir_fd`.
std::error_code write_secret_file_at(int dir_fd, std::string_view name, std::string_view bytes);

// A refused or failed private directory: the operating system's error, or
// a refusal (EPERM, ELOOP, ENOTDIR) with a message that says why.
class [[nodiscard]] DirError {
  public:
    DirError() = default;
    DirError(std::error_code code, std::string why = {}) : code_(code), why_(std::move(why)) {}
    explicit operator bool() const { return static_cast<bool>(code_); }
    const std::error_code& code() const { return code_; }
    std::string message() const { return why_.empty() ? code_.message() : why_; }

  private:
    std::error_code code_;
    std::string why_;
};

// Creates the directory and every missing ancestor with mode 0700 (each
// creation flushed to disk), then opens the directory itself without
// following a symbolic link and requires that it belongs to this user and
// that no one else may write to it; its mode is set to 0700. A directory
// of another user, a symbolic link or one whose mode cannot be narrowed is
// refused. Existing ancestors keep their modes. The descriptor lets the
// caller work inside the very directory that was checked.
strevalix::Expected<UniqueFd, DirError> open_private_dir(const std::filesystem::path& path);
DirError create_private_dir(const std::filesystem::path& path);

}  // namespace strevalix_host
