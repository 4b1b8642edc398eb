// Ending the current launch: what /cancel, the management stop route and
// the unpairing of the launching client have in common. RTSP refuses every
// method that needs a launch from then on, and the stream threads end when
// they next see their flag lowered.
#pragma once

#include <string_view>

#include "gamestream/state/app_state.hpp"

namespace strevalix_host {

// Lowers the video and audio flags, so that every running stream ends;
// returns whether video was running.
bool stop_streams(AppState& app);

// Empties the launch session, lets its media ports go (they close once no
// stream holds them), then lowers the video and audio flags; returns
// whether video was running. The slot goes first so that a PLAY which still
// saw the launch has raised its flags before they are lowered here.
bool end_launch(AppState& app);

// Ends the launch when the certificate with `fingerprint` (hex SHA-256,
// ASCII case ignored) launched it; a launch by any other certificate stays.
// Returns whether it ended one.
bool end_launch_of(AppState& app, std::string_view fingerprint);

}  // namespace strevalix_host
