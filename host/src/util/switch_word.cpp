/*
 * Turns switch words into booleans and reads them from the session store, where a missing,
 * ill-formed or unknown value counts as off.
 */
#include "util/switch_word.hpp"

#include <string>

#include "util/session_store.hpp"
#include "util/text.hpp"

namespace strevalix_host {

std::optional<bool> parse_switch(std::string_view value) {
    const std::string w = text::ascii_lower(text::trim(value));
    if (w == "1" || w == "yes" || w == "true" || w == "on") return true;
    if (w == "0" || w == "no" || w == "false" || w == "off") return false;
    return std::nullopt;
}

bool session_switch_on(std::string_view variable) {
    const auto value = session_var(variable);
    if (!value || !text::is_valid_utf8(*value)) return false;
    // An unknown word such as "enabled" parses to nullopt and so ends up off, just like "0".
    return parse_switch(*value).value_or(false);
}

}  // namespace strevalix_host
