// Builds the injector of a back-end.
#pragma once

#include <filesystem>

#include "error.hpp"
#include "inject/backend.hpp"
#include "inject/ei/sources.hpp"
#include "inject/injector.hpp"

namespace strevalix_host::inject {

// WlrVirtual → the wlroots virtual pointer and keyboard, KwinFakeInput →
// KWin fake input, Libei → EI through Mutter or the RemoteDesktop portal
// (libei_source_kind), GamescopeEi → EI through EIS_RELAY, or the shared
// gamescope relay file when that is empty; Uinput and SendInput always fail.
// A back-end's own open error is returned unchanged. Reads the session
// store, writes nothing.
[[nodiscard]] Result<InjectorPtr> open(Backend backend,
                                       const std::filesystem::path& eis_relay = {});

// Where Libei takes its EIS socket from: Mutter when the compositor word is
// "mutter" (trimmed, any ASCII case) or the desktop list names GNOME (any
// ASCII case), else the RemoteDesktop portal.
ei::EisSource::Kind libei_source_kind(const std::optional<std::string>& compositor_word,
                                      const std::optional<std::string>& desktop);

}  // namespace strevalix_host::inject
