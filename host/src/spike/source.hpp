// The frame sources of the development pipeline.
#pragma once

#include <memory>

#include "capture/capturer.hpp"
#include "error.hpp"
#include "spike/options.hpp"

namespace strevalix_host::spike {

// The synthetic test pattern, the monitor the ScreenCast portal grants, or
// a virtual output of the detected compositor (KWin when detection fails)
// at the options' size and rate.
Result<std::unique_ptr<capture::Capturer>> open_source(const SpikeOptions& options);

}  // namespace strevalix_host::spike
