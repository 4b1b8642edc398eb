// Merging a batch of queued input before it is played.
#pragma once

#include <vector>

#include "strevalix/input.hpp"

namespace strevalix_host::inject {

// The batch in order, with each run of adjacent MouseMove events summed into
// one motion and each run of adjacent Scroll events with the same axis word
// summed into one scroll (saturating 32-bit signed sums). Any other event,
// or a scroll with another axis word, ends a run.
std::vector<strevalix::InputEvent> coalesce(const std::vector<strevalix::InputEvent>& batch);

}  // namespace strevalix_host::inject
