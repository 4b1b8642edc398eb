// An errno value as a std::error_code (generic category), for results that
// carry the code rather than a message.
#pragma once

#include <system_error>

namespace strevalix_host {

inline std::error_code errno_code(int e) {
    return std::error_code(e, std::generic_category());
}

}  // namespace strevalix_host
