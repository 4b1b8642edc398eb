// /applist: the apps catalogue as the client's list of titles.
#pragma once

#include <string>
#include <vector>

#include "gamestream/state/apps.hpp"

namespace strevalix_host::nvhttp {

// The reply: one five-line block per entry, titles through xml_text.
std::string applist_body(const std::vector<gamestream::AppEntry>& apps);

}  // namespace strevalix_host::nvhttp
