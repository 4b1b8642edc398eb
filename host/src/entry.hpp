#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace strevalix_host {

// Installs logging from the environment (log filter, NO_COLOR), runs the
// command dispatcher and turns its result into the exit status.
int entry(int argc, char** argv);

// The command dispatcher.
Result<void> real_main(std::span<const std::string> args);

// Called on the main thread by a host command (serve, strevalix1-host) that
// ended without an error: once everything it started has ended, the log's
// last line says that the host stopped.
void note_host_stopped();

// The command words the dispatcher knows, in its order.
std::vector<std::string_view> command_words();

}  // namespace strevalix_host
