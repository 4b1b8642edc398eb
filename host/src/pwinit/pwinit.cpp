/*
 * Runs pw_init exactly once; concurrent first callers wait until it has finished.
 */
#include "pwinit/pwinit.hpp"

#include <mutex>

#include <pipewire/pipewire.h>

namespace strevalix_host::pwinit {

void ensure_init() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

}  // namespace strevalix_host::pwinit
