// The management API's shared state: built once when the listener starts,
// never changed afterwards, and handed to the authentication layer and to
// every handler behind one reference-counted pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "gamestream/state/app_state.hpp"
#include "native_pairing/native_pairing.hpp"
#include "stats_recorder/stats_recorder.hpp"

namespace strevalix_host::mgmt {

struct MgmtState {
    // The bearer token exactly as configured (not trimmed).
    std::optional<std::string> token;
    std::shared_ptr<AppState> app;
    std::shared_ptr<stats_recorder::StatsRecorder> stats;
    // Absent when the native host does not run in this process.
    std::shared_ptr<native_pairing::NativePairing> native;
    std::uint16_t mgmt_port = 0;
};

using SharedMgmtState = std::shared_ptr<const MgmtState>;

}  // namespace strevalix_host::mgmt
