// Finding a gamescope compositor's PipeWire node and the output size it was
// started with. Plain probes without state: they never fail and answer
// nothing instead.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace strevalix_host::vdisplay::gamescope {

// Lists the PipeWire graph with `pw-dump` (found on the session's PATH) and
// picks gamescope's video node: first a "Video/Source" node whose name
// contains "gamescope", else a node named exactly "gamescope" whatever its
// class (with a warning). With OWNER given, only nodes whose PipeWire client
// is that process count.
std::optional<std::uint32_t> find_gamescope_node(std::optional<pid_t> owner = std::nullopt);

// The same choice over a `pw-dump` document.
std::optional<std::uint32_t> pick_gamescope_node(std::string_view pw_dump_json,
                                                 std::optional<pid_t> owner = std::nullopt);

// The process of the PipeWire client that owns NODE in a `pw-dump`
// document: the client's "pipewire.sec.pid" (the server's own record of
// the peer), else its "application.process.id".
std::optional<pid_t> node_owner(std::string_view pw_dump_json, std::uint32_t node);

// Watches LOG (the log of a gamescope the host started) for gamescope's
// node announcements, rereading it every 300 ms until TIMEOUT has passed,
// then answers with one `find_gamescope_node`. With OWNER given, an
// announced node counts only when `pw-dump` shows it owned by that process
// (anything else may have written the line), and the final listing too
// only looks at that process's nodes. The log is read at least once; an
// empty LOG path reads nothing.
std::optional<std::uint32_t> wait_for_node(std::chrono::seconds timeout,
                                           const std::filesystem::path& log,
                                           std::optional<pid_t> owner);

// The node of the latest "stream available on node ID:" line of a log.
std::optional<std::uint32_t> node_from_log(std::string_view log);

// Every announced node of a log, latest line first.
std::vector<std::uint32_t> nodes_from_log(std::string_view log);

// The output size (-W/--output-width, -H/--output-height) of the first
// running gamescope process that carries both.
std::optional<std::pair<std::uint32_t, std::uint32_t>> current_gamescope_output_size();

// The same over one command line split into its arguments; nothing unless
// the program's last path component is "gamescope" and both sizes parse.
std::optional<std::pair<std::uint32_t, std::uint32_t>> output_size_from_args(
    const std::vector<std::string>& args);

}  // namespace strevalix_host::vdisplay::gamescope
