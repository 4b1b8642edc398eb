// On/off switches of the environment.
#pragma once

#include <optional>
#include <string_view>

namespace strevalix_host {

// A switch word, trimmed of white space and with ASCII letters lower-cased:
// "1", "yes", "true" and "on" are on; "0", "no", "false" and "off" are off;
// any other text, the empty one included, is neither.
std::optional<bool> parse_switch(std::string_view value);

// A switch of the session environment (session_var): on when it is set,
// valid UTF-8 and its word is on; off otherwise.
bool session_switch_on(std::string_view variable);

}  // namespace strevalix_host
