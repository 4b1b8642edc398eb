// The merged game library and launch commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "library/custom.hpp"
#include "library/model.hpp"

namespace strevalix_host::library {

// Steam, then Lutris, then Heroic, then custom entries, stably sorted by the
// full Unicode lower-case form of the title (compared as UTF-8 bytes).
// Reads every source afresh; never fails.
std::vector<GameEntry> all_games();

// The same merge and sort over given lists (for callers that already have them).
std::vector<GameEntry> merge_and_sort(std::vector<GameEntry> steam, std::vector<GameEntry> lutris,
                                      std::vector<GameEntry> heroic,
                                      const std::vector<CustomEntry>& custom);

// The shell command line that starts a recipe, or nothing when its value
// fails validation or its kind has no command.
std::optional<std::string> command_for(const LaunchSpec& launch);

// The command line of the library title with this id, or nothing.
std::optional<std::string> launch_command(std::string_view id);

// Starts `sh -c <trimmed command>` and returns at once; the child is reaped
// in the background when it ends.
Result<void> launch_gamestream_command(std::string_view command);

// launch_command + launch_gamestream_command.
Result<void> launch_gamestream_library(std::string_view id);

}  // namespace strevalix_host::library

namespace strevalix_host {
// The hidden `library` command: the merged list as pretty JSON on stdout.
Result<void> run_library_command();
}  // namespace strevalix_host
