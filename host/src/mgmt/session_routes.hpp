// The running GameStream stream: DELETE /api/v1/session stops it and
// forgets the launch, POST /api/v1/session/idr asks the encoder for a
// keyframe. Both only change the shared flags and slots the stream threads
// watch.
#pragma once

#include "gamestream/state/app_state.hpp"
#include "http/http.hpp"
#include "mgmt/documented_router.hpp"

namespace strevalix_host::mgmt {

// Ends the launch (launch session emptied, video and audio flags lowered),
// empties the negotiated stream, logs whether video ran; always 204.
http::Response stop_session(AppState& app);
// 202 with the keyframe flag raised while video runs, else 409.
http::Response request_idr(AppState& app);

Registration stop_session_registration();
Registration request_idr_registration();

}  // namespace strevalix_host::mgmt
