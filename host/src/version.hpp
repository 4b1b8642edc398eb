#pragma once

namespace strevalix_host {

inline constexpr const char* PROGRAM_NAME = "strevalix-host";
inline constexpr const char* VERSION = "0.3.0~di3259.de1do9zer";
// Version line printed by the version words.
inline constexpr const char* VERSION_LINE = "strevalix-host 0.3.0~di3259.de1do9zer";
// The strevalix_core ABI version named in the start-up banner. Kept here
// until the core library exports its own constant; keep the two equal.
inline constexpr unsigned CORE_ABI_VERSION = 2;

}  // namespace strevalix_host
