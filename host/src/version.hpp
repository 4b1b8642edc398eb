#pragma once

namespace strevalix_host {

inline constexpr const char* PROGRAM_NAME = "strevalix-host";
inline constexpr const char* VERSION = "0.3.0~di3259.de1do9zer";
// Version line printed by the version words.
inline constexpr const char* VERSION_LINE = "strevalix-host 0.3.0~di3259.de1do9zer";

}  // namespace strevalix_host
