// The host state shared by the GameStream planes and the management API:
// the host record, made once at start-up, and the statistics recorder.
#pragma once

#include <memory>

#include "gamestream/host.hpp"
#include "stats_recorder/stats_recorder.hpp"

namespace strevalix_host {

struct AppState {
    Host host;
    std::shared_ptr<stats_recorder::StatsRecorder> stats;
};

}  // namespace strevalix_host
