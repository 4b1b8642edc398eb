// The RTSP server on TCP 48010, one request per connection. One thread,
// "strevalix-rtsp", accepts every connection, gives it a place and reads its
// request; a short-lived thread answers each whole request. The places are
// shared by source (see ConnectionSlots): at most eight in all and two per
// source, a newcomer at a limit taking back a place whose connection has no
// whole request yet (that connection reads no more, and is closed once the
// newcomer's request is in); a request that is answered gives its place
// back at once. A connection has 2 s to deliver its whole request and as long to
// take its answer. While the launch speaks sealed RTSP, only requests sealed
// under its key are answered, and sealed; any other request closes its
// connection unanswered.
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
// Every wait on a peer: its whole request must arrive (and open, when
// sealed) within this time of the accept, however it trickles in, and its
// answer must be taken within as long. A client sends its request at once.
inline constexpr std::chrono::milliseconds REQUEST_DEADLINE{2000};

// Connections accepted and not yet finished.
unsigned active_connections();

// Listens on 0.0.0.0:48010 and starts the accept thread "strevalix-rtsp",
// which runs until the process ends; returns once the thread is started.
Result<void> spawn(std::shared_ptr<AppState> app, Starters starters,
                   std::chrono::milliseconds deadline = REQUEST_DEADLINE);

}  // namespace strevalix_host::rtsp
