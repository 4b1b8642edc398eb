/*
 * Checks for valid UTF-8 before trimming, so " on " with spaces counts as set, while "ON" and an
 * unset name give false.
 */
#include "linux/zerocopy/flag.hpp"

#include "util/session_store.hpp"
#include "util/text.hpp"

namespace strevalix_host::zerocopy {

bool flag(std::string_view name) {
    const auto value = session_var(name);
    if (!value || !text::is_valid_utf8(*value)) return false;
    const std::string_view word = text::trim(*value);
    return word == "1" || word == "on" || word == "yes" || word == "true";
}

}  // namespace strevalix_host::zerocopy
