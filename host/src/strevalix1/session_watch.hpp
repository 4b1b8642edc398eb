// The session watcher: on machines that switch between a gaming session
// and a desktop while a client streams, a thread that looks at the live
// graphical session once a second and, when its kind has changed and held
// for three whole seconds, tells the stream loop to rebuild its capture
// back-end for the new session.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/channel.hpp"
#include "vdisplay/compositor.hpp"
#include "vdisplay/session_scan.hpp"

namespace strevalix_host::strevalix1 {

// A session's kind, none when no usable session was found.
using WatchedKind = std::optional<vdisplay::SessionKind>;

// "Gaming", "DesktopKde", "DesktopGnome", "DesktopWlroots"; "None" for none.
std::string_view watched_kind_name(const WatchedKind& kind);

// The watcher's message to the stream loop.
struct SessionSwitch {
    vdisplay::ActiveSession session;
    vdisplay::Compositor compositor;
};

// What the watcher calls; tests replace all three.
struct WatcherOps {
    std::function<vdisplay::ActiveSession()> detect;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<std::chrono::steady_clock::time_point()> now;

    static WatcherOps platform();
};

inline constexpr std::chrono::milliseconds kWatchPoll{1000};
inline constexpr std::chrono::seconds kWatchHold{3};

// The thread body: runs until STOP is set or the stream loop has dropped
// the switch channel's receiving end.
void session_watcher_loop(chan::Sender<SessionSwitch> switches,
                          std::shared_ptr<std::atomic<bool>> stop, const WatcherOps& ops);

// Whether a stream watches its session. WATCH_VAR is
// STREVALIX_SESSION_WATCH (absent when unset), OS_RELEASE the text of
// /etc/os-release (absent when unreadable), COMPOSITOR_FORCED whether
// STREVALIX_COMPOSITOR is set.
bool session_watch_wanted(const std::optional<std::string>& watch_var,
                          const std::optional<std::string>& os_release, bool compositor_forced);

// The same from this process's session store, /etc/os-release and CFG.
bool session_watch_enabled();

}  // namespace strevalix_host::strevalix1
