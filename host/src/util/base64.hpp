// Standard base64 (RFC 4648, "+" and "/"), read strictly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace strevalix_host {

// The bytes of `text`: groups of four characters with the padding "="
// required and canonical (unused bits zero), no white space, nothing
// else. Nothing when the text is not such.
std::optional<std::string> decode_base64_strict(std::string_view text);

}  // namespace strevalix_host
