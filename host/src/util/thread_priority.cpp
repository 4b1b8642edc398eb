/*
 * Raises the calling thread's priority through its nice value and can put the earlier value back
 * when a scope ends. Linux applies PRIO_PROCESS with id 0 to the calling thread alone, so a
 * ThreadNiceRestore must be destroyed on the thread that built it.
 */
#include "util/thread_priority.hpp"

#include <sys/resource.h>

#include <cerrno>

#include "strevalix/log.hpp"

namespace strevalix_host {

void boost_thread_priority(bool critical, std::string_view log_target) {
    using strevalix::log::kv;
    using strevalix::log::Level;
    const int nice = critical ? -10 : -5;
    if (setpriority(PRIO_PROCESS, 0, nice) == 0) {
        SX_LOG(Level::Debug, log_target, "thread nice raised", kv("critical", critical),
               kv("nice", nice));
    } else {
        SX_LOG(Level::Debug, log_target,
               "setpriority(nice) no-op (needs CAP_SYS_NICE / RLIMIT_NICE)",
               kv("critical", critical));
    }
}

ThreadNiceRestore::ThreadNiceRestore() {
    // -1 is a valid nice value as well as the error return, so only errno, cleared beforehand,
    // tells them apart.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
    if (errno == 0) nice_ = nice;
}

ThreadNiceRestore::~ThreadNiceRestore() {
    if (nice_ && getpriority(PRIO_PROCESS, 0) != *nice_) (void)setpriority(PRIO_PROCESS, 0, *nice_);
}

}  // namespace strevalix_host
