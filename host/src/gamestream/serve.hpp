// The `serve` command's body: prepares what the host's network planes share
// and runs the management API and the native strevalix/1 host side by side
// until one of them fails, or until SIGINT or SIGTERM stops them in order.
#pragma once

#include <cstdint>

#include "error.hpp"
#include "gamestream/serve_options.hpp"
#include "strevalix1/host.hpp"

namespace strevalix_host::gamestream {

// "GameStream is not part of this build ...": what `serve --gamestream`
// answers before anything listens.
extern const char* const GAMESTREAM_MISSING;

// `native_hooks` is for tests: what the native host starts with (serve sets
// its `listening` itself).
Result<void> serve(ServeOptions options, std::uint16_t native_port, bool pairing_required,
                   bool gamestream, strevalix1::ServeHooks native_hooks = {});

}  // namespace strevalix_host::gamestream
