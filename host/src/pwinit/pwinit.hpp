#pragma once

namespace strevalix_host::pwinit {

// Initialises the PipeWire library once per process. Every thread that runs a
// PipeWire main loop calls this first; later calls return at once. The
// library is never deinitialised: threads of other sessions may still use it
// while the process ends.
void ensure_init();

}  // namespace strevalix_host::pwinit
