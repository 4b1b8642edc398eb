// The management API's bearer token: from STREVALIX_MGMT_TOKEN, else the
// file `mgmt-token` in the configuration directory, else a new random token
// stored in that file (owner-only). The token is never logged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace strevalix_host::mgmt_token {

// Name of the token file in the configuration directory.
inline constexpr std::string_view FILE_NAME = "mgmt-token";

// Settles the token when `--mgmt-token` was not given (the option, when
// given, is used as typed and this is not called). Two hosts starting at
// once on a fresh directory settle on one token: the file is created only
// when absent, and the one that finds it made meanwhile takes its token.
Result<std::string> load_or_generate();

// Refuses a token holding a character an Authorization header cannot carry
// as it is (anything but visible ASCII, space and tab), with an error that
// says which characters are allowed: such a token could never authenticate.
Result<void> check_characters(std::string_view token);

// The token held by a token file's text: the first non-blank line, trimmed,
// with a leading "STREVALIX_MGMT_TOKEN=" removed and trimmed again. Nothing
// when that is empty or there is no non-blank line.
std::optional<std::string> parse_token_file(std::string_view text);

}  // namespace strevalix_host::mgmt_token
