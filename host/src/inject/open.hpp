// Builds the injector of a back-end.
#pragma once

#include "error.hpp"
#include "inject/backend.hpp"
#include "inject/injector.hpp"

namespace strevalix_host::inject {

// WlrVirtual → the wlroots virtual pointer and keyboard, KwinFakeInput →
// KWin fake input; Uinput and SendInput always fail. A back-end's own open
// error is returned unchanged. Reads the session store, writes nothing.
[[nodiscard]] Result<InjectorPtr> open(Backend backend);

}  // namespace strevalix_host::inject
