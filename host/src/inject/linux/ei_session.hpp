// One EI session from set-up to release, on the worker thread.
#pragma once

#include <memory>

#include "inject/ei/sources.hpp"
#include "inject/linux/ei_input_queue.hpp"

namespace strevalix_host::inject::ei {

// Sets the connection up (source, context, handshake within limits.setup),
// then plays queued input until the queue closes, the server disconnects or
// breaks the protocol, or no device resumes within limits.watchdog; then
// releases what is held. Every outcome is logged.
void session_main(InputQueue& queue, const EisSource& source, const EiLimits& limits);

}  // namespace strevalix_host::inject::ei
