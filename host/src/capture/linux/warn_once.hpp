// Capture diagnostics logged once per process, whichever stream hits them.
#pragma once

#include <atomic>
#include <string_view>

namespace strevalix_host::capture::pw {

// Logs WARN with TEXT as the message the first time TEXT is seen in the
// process; later calls with the same text log nothing.
void warn_once(std::string_view text);

// A first-time flag: true for exactly one call in the process.
inline bool first_time(std::atomic<bool>& flag) {
    return flag.exchange(false);
}

}  // namespace strevalix_host::capture::pw
