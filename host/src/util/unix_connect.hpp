// A Unix stream connect with a deadline. A listener whose accept queue is
// full makes a blocking connect wait without limit (a hung compositor or
// gamescope), so the connect is made non-blocking and tried again until the
// deadline.
#pragma once

#include <chrono>
#include <expected>
#include <string_view>

#include "util/unique_fd.hpp"

namespace strevalix_host {

// A connected socket (blocking, close-on-exec), or the errno of the failed
// connect: ETIMEDOUT when the listener took no connection before DEADLINE,
// ENAMETOOLONG or EINVAL for a path no socket address can hold.
using UnixConnect = std::expected<UniqueFd, int>;

// How often a full listener is tried again.
inline constexpr std::chrono::milliseconds kUnixConnectRetry{10};

UnixConnect connect_unix(std::string_view path, std::chrono::steady_clock::time_point deadline);

}  // namespace strevalix_host
