/*
 * Remembers each warning text for the life of the process, under one mutex that is held until the
 * line is logged.
 */
#include "capture/linux/warn_once.hpp"

#include <mutex>
#include <set>
#include <string>

#include "capture/linux/log_target.hpp"
#include "strevalix/log.hpp"

namespace strevalix_host::capture::pw {

void warn_once(std::string_view text) {
    static std::mutex mu;
    // The transparent comparator lets find() take the string_view directly.
    static std::set<std::string, std::less<>> warned;
    std::lock_guard lock(mu);
    if (warned.find(text) != warned.end()) return;
    warned.emplace(text);
    SX_WARN(kTarget, text);
}

}  // namespace strevalix_host::capture::pw
