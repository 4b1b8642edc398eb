#include "inject/open.hpp"

#include "inject/linux/kwin_fake_injector.hpp"
#include "inject/linux/wlroots_injector.hpp"

namespace strevalix_host::inject {

Result<InjectorPtr> open(Backend backend) {
    switch (backend) {
        case Backend::WlrVirtual:
            return WlrootsInjector::open();
        case Backend::KwinFakeInput:
            return KwinFakeInjector::open();
        case Backend::Libei:
        case Backend::GamescopeEi:
            return err("EI injection is not available in this build");
        case Backend::Uinput:
            return errf("injection backend {} not implemented", backend);
        case Backend::SendInput:
            return err("SendInput injection requires Windows");
    }
    return errf("injection backend {} not implemented", backend);
}

}  // namespace strevalix_host::inject
