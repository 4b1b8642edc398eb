#include "vdisplay/linux/displays.hpp"

#include "vdisplay/linux/gamescope.hpp"
#include "vdisplay/linux/kwin.hpp"
#include "vdisplay/linux/mutter.hpp"
#include "vdisplay/linux/wlroots.hpp"

namespace strevalix_host::vdisplay {

std::unique_ptr<VirtualDisplay> display_for(Compositor compositor) {
    switch (compositor) {
        case Compositor::Kwin:
            return std::make_unique<KwinDisplay>();
        case Compositor::Mutter:
            return std::make_unique<MutterDisplay>();
        case Compositor::Gamescope:
            return std::make_unique<GamescopeDisplay>();
        case Compositor::Wlroots:
            break;
    }
    // wlroots' generic protocol is also what a compositor of no known
    // family is asked for.
    return std::make_unique<WlrootsDisplay>();
}

}  // namespace strevalix_host::vdisplay
