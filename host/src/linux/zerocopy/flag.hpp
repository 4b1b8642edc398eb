// The zero-copy module's boolean environment switches.
#pragma once

#include <string_view>

namespace strevalix_host::zerocopy {

// True exactly when the variable is set to valid text whose trimmed value is
// "1", "on", "yes" or "true" (lower case only).
bool flag(std::string_view name);

}  // namespace strevalix_host::zerocopy
