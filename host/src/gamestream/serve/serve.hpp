// The `serve` command's body: prepares what the host's network planes share
// and runs the management API and the native strevalix/1 host side by side
// (with GameStream on, also the GameStream HTTP and HTTPS API, after its
// announcement, RTSP server and control channel have started) until one of
// them fails, or until SIGINT or SIGTERM stops them in order.
#pragma once

#include <cstdint>

#include "error.hpp"
#include "gamestream/serve/gamestream_planes.hpp"
#include "gamestream/state/serve_options.hpp"
#include "strevalix1/host.hpp"

namespace strevalix_host::gamestream {

// What tests replace of the planes' outside world.
struct ServeHooks {
    // What the native host starts with (serve sets its `listening` itself).
    strevalix1::ServeHooks native;
    GameStreamHooks gamestream;
};

Result<void> serve(ServeOptions options, std::uint16_t native_port, bool pairing_required,
                   bool gamestream, ServeHooks hooks = {});

}  // namespace strevalix_host::gamestream
