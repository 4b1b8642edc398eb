// The development pipeline: frames from a source, encoded to a file of
// back-to-back access units and, unless turned off, each unit checked
// through an in-memory pair of media sessions.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "error.hpp"
#include "spike/options.hpp"
#include "strevalix/transport.hpp"

namespace strevalix_host::spike {

using TransportPair =
    std::pair<std::unique_ptr<strevalix::Transport>, std::unique_ptr<strevalix::Transport>>;

// Test seams (never from the command line).
struct RunSeams {
    // The ends the loopback sessions run over (host end first); default: an
    // in-memory pair without loss.
    std::function<TransportPair()> loopback_transports;
};

// Runs exactly fps × seconds frames as fast as the source delivers them,
// on the calling thread.
Result<void> run(const SpikeOptions& options);
Result<void> run(const SpikeOptions& options, const RunSeams& seams);

}  // namespace strevalix_host::spike
