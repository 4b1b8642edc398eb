// Finding a gamescope compositor's PipeWire node and the output size it was
// started with. Plain probes without state: they never fail and answer
// nothing instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace strevalix_host::vdisplay::gamescope {

// Lists the PipeWire graph with `pw-dump` (found on the session's PATH) and
// picks gamescope's video node: first a "Video/Source" node whose name
// contains "gamescope", else a node named exactly "gamescope" whatever its
// class (with a warning).
std::optional<std::uint32_t> find_gamescope_node();

// The same choice over a `pw-dump` document.
std::optional<std::uint32_t> pick_gamescope_node(std::string_view pw_dump_json);

// Watches the log of the host's own gamescope for its node announcement,
// rereading it every 300 ms until TIMEOUT has passed, then answers with one
// `find_gamescope_node`. The log is read at least once.
std::optional<std::uint32_t> wait_for_node(std::chrono::seconds timeout);

// The node of the latest "stream available on node ID:" line of a log.
std::optional<std::uint32_t> node_from_log(std::string_view log);

// The output size (-W/--output-width, -H/--output-height) of the first
// running gamescope process that carries both.
std::optional<std::pair<std::uint32_t, std::uint32_t>> current_gamescope_output_size();

// The same over one command line split into its arguments; nothing unless
// the program's last path component is "gamescope" and both sizes parse.
std::optional<std::pair<std::uint32_t, std::uint32_t>> output_size_from_args(
    const std::vector<std::string>& args);

}  // namespace strevalix_host::vdisplay::gamescope
