// Keeping a state file that could not be used before it is replaced, so
// that a damaged byte or a hand edit never costs the data it held.
#pragma once

#include <filesystem>

#include "error.hpp"

namespace strevalix_host {

// Keeps the file at `path` under "<path>.bad" (or "<path>.bad.N" when that
// is taken) by a hard link, or a copy where the file system has no hard
// links, so the original stays in place until its replacement succeeds.
// Returns the name it is kept under, or an empty path when there is no
// file any more; the error text is the operating system's message.
Result<std::filesystem::path> keep_aside(const std::filesystem::path& path);

}  // namespace strevalix_host
