// The command dispatcher and the entry points of the commands.
//
// `real_main` (entry.hpp) parses the command line and calls one of the
// functions in `commands::` below. Each of them hands over to the subsystem
// that does the work; their bodies are in command_targets.cpp, one function
// per command, so a subsystem plugs in by replacing its function's body
// with the call into its own module. A command whose subsystem is not part
// of the build fails with `command_not_available`.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "gamestream/state/serve_options.hpp"
#include "spike/options.hpp"
#include "strevalix1/options.hpp"

namespace strevalix_host {

// "command '{}' is not available in this build".
std::unexpected<Error> command_not_available(std::string_view command);

namespace commands {

// `serve` after its options are parsed and the token settled:
// the orchestrator (gamestream::serve).
Result<void> serve(const ServeOptions& options, std::uint16_t native_port, bool pairing_required,
                   bool gamestream);
// `strevalix1-host`: the native host alone (strevalix1::run).
Result<void> strevalix1_host(const Strevalix1Options& options);
// `spike`: the development pipeline (spike::run).
Result<void> spike(const SpikeOptions& options);
// `openapi`: prints the management API's OpenAPI document.
Result<void> openapi();
// `probe-compositor`: compositor detection and readiness.
Result<void> probe_compositor();

// Diagnostic commands, listed apart in the usage text. `args` are the
// arguments after the command word.
Result<void> library(std::span<const std::string> args);
Result<void> input_test(std::span<const std::string> args);
Result<void> dualsense_test(std::span<const std::string> args);
Result<void> zerocopy_probe(std::span<const std::string> args);
Result<void> nv12_selftest(std::span<const std::string> args);

}  // namespace commands

}  // namespace strevalix_host
