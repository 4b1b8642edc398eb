// The configuration directory and the owner-only file helpers.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

namespace strevalix_host {

// STREVALIX_CONFIG_DIR when set and non-empty; else `strevalix` under
// XDG_CONFIG_HOME when set (even empty), else under $HOME/.config, else
// ./strevalix. Looks at the environment on every call; never touches disk.
std::filesystem::path config_dir();

// Writes a whole file readable only by its owner (0600). The bytes go to a
// fresh temporary sibling (created 0600, O_EXCL|O_NOFOLLOW), are flushed to
// disk and renamed over the target, so a reader or a crash never sees a
// partial secret. Fails with ENOENT when the directory does not exist.
std::error_code write_secret_file(const std::filesystem::path& path,
                                  std::span<const std::byte> bytes);
std::error_code write_secret_file(const std::filesystem::path& path, std::string_view bytes);

// Replaces `path` atomically through the temporary sibling `tmp_path`
// (for example "x.json.tmp" for "x.json"), created with `mode`; a stale
// temporary file is removed first. The target ends with `mode`.
std::error_code atomic_replace_file(const std::filesystem::path& path,
                                    const std::filesystem::path& tmp_path, std::string_view bytes,
                                    unsigned mode = 0600);

// Creates the directory and every missing ancestor with mode 0700 and sets
// the leaf to 0700 (existing ancestors keep their modes). Returns the error
// of the creation step.
std::error_code create_private_dir(const std::filesystem::path& path);

}  // namespace strevalix_host
