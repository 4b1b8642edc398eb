#include "util/named_thread.hpp"

#include <pthread.h>

namespace strevalix_host {

namespace {
thread_local std::string g_thread_name;
}

const std::string& current_thread_name() {
    return g_thread_name;
}

void set_current_thread_name(std::string_view name) {
    g_thread_name.assign(name);
    // The kernel keeps 15 bytes plus the terminator; a longer name is refused
    // with ERANGE, so it is cut first.
    const std::string os_name(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), os_name.c_str());
}

}  // namespace strevalix_host
