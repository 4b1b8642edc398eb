// The RTSP server on TCP 48010: one accept thread, one short-lived thread per
// connection, one request per connection. At most eight connections are
// served at once and at most two from one address; the launching client's
// address takes the place of an idle connection (see ConnectionSlots), and
// no connection waits more than 2 s for its request. While the launch
// speaks sealed RTSP, only requests sealed under its key are answered, and
// sealed; any other request closes its connection unanswered.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "error.hpp"
#include "gamestream/rtsp/methods.hpp"
#include "gamestream/state/app_state.hpp"

namespace strevalix_host::rtsp {

inline constexpr std::uint16_t RTSP_PORT = 48010;
inline constexpr unsigned MAX_CONNECTIONS = 8;
// The whole request must arrive (and open, when sealed) within this time
// of the accept: a client sends it at once, and a connection that holds a
// place without a request keeps it no longer.
inline constexpr std::chrono::milliseconds REQUEST_DEADLINE{2000};

// Connections accepted and not yet finished.
unsigned active_connections();

// Listens on 0.0.0.0:48010 and starts the accept thread "strevalix-rtsp",
// which runs until the process ends; returns once the thread is started.
Result<void> spawn(std::shared_ptr<AppState> app, Starters starters,
                   std::chrono::milliseconds request_deadline = REQUEST_DEADLINE);

}  // namespace strevalix_host::rtsp
