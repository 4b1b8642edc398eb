// The virtual-display back-end of each compositor.
#pragma once

#include <memory>

#include "vdisplay/compositor.hpp"
#include "vdisplay/vdisplay.hpp"

namespace strevalix_host::vdisplay {

// The back-end that adds outputs to `compositor`'s desktop.
std::unique_ptr<VirtualDisplay> display_for(Compositor compositor);

}  // namespace strevalix_host::vdisplay
