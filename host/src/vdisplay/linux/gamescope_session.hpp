// Host-managed gamescope gaming sessions and giving the TV its own session
// back.
//
// With STREVALIX_GAMESCOPE_SESSION set, the gamescope back-end brings up a
// whole gaming session (Steam inside gamescope) at the client's mode:
//  - on a gamescope-session-plus host it stops the machine's autologin
//    gaming sessions and runs the launcher in the transient user unit
//    "strevalix-gamescope", headless and client-sized;
//  - on SteamOS it rewrites the stock "gamescope-session.target" through a
//    user drop-in (a shim "gamescope" first on PATH that runs the real one
//    headless at the client's size) and restarts it.
// What was taken over is recorded in four process-wide values; when the
// last stream has ended for the debounce time (5 s), the restore worker
// undoes it.
//
// Lock order: MANAGED_SESSION before STEAMOS_TOOK_OVER and before
// STOPPED_AUTOLOGIN; nobody waits for MANAGED_SESSION while holding either.
// PENDING_RESTORE is never held together with another of the four.
//
// A restore runs holding MANAGED_SESSION and only when no managed create
// began since its deadline was armed: a client that reconnects just as the
// restore falls due keeps its session. A create looks for running autologin
// sessions holding MANAGED_SESSION too, so one that reconnects while a
// restore runs stops (and remembers) the TV session that restore started.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "error.hpp"
#include "strevalix/config.hpp"
#include "util/guarded.hpp"
#include "vdisplay/vdisplay.hpp"

namespace strevalix_host::vdisplay::gamescope {

// The managed session the host last brought up.
struct SessionState {
    strevalix::Mode mode;
    bool operator==(const SessionState&) const = default;
};

// The four live as long as the process (never destroyed): the restore
// worker and the threads creating outputs may still use them at exit.

// When the TV-session restore is due.
extern Guarded<std::optional<std::chrono::steady_clock::time_point>>& PENDING_RESTORE;
// The SteamOS gaming session runs with the host's headless drop-in.
extern Guarded<bool>& STEAMOS_TOOK_OVER;
// Held for a whole managed-session creation, and for a whole restore.
extern Guarded<std::optional<SessionState>>& MANAGED_SESSION;
// Autologin gaming-session units the host stopped for a stream.
extern Guarded<std::vector<std::string>>& STOPPED_AUTOLOGIN;

inline constexpr std::string_view kManagedUnit = "strevalix-gamescope";
inline constexpr std::string_view kSteamosTarget = "gamescope-session.target";

// The GAMESCOPE_BIN wrapper handed to gamescope-session-plus.
inline constexpr std::string_view kGamescopeBinWrapper =
    "#!/bin/sh\n"
    "exec /usr/bin/gamescope --nested-refresh \"${SX_HZ:-60}\" \"$@\"\n";

// The SteamOS "gamescope" shim: drops the session's own size and output
// options with their values and runs the real gamescope headless at the
// client's size and refresh, passing everything else through.
inline constexpr std::string_view kSteamosShim =
    "#!/bin/bash\n"
    "W=\"${SX_W:-1920}\"; H=\"${SX_H:-1080}\"; HZ=\"${SX_HZ:-60}\"\n"
    "keep=()\n"
    "while [ $# -gt 0 ]; do\n"
    "  case \"$1\" in\n"
    "    --generate-drm-mode|-w|-h|-W|-H|-O|--prefer-output) shift 2;;\n"
    "    *) keep+=(\"$1\"); shift;;\n"
    "  esac\n"
    "done\n"
    "exec /usr/bin/gamescope --backend headless -W \"$W\" -H \"$H\" -w \"$W\" -h \"$H\" -r "
    "\"$HZ\" \"${keep[@]}\"\n";

// The SteamOS drop-in for a shim directory and a size and refresh. Every
// assignment is written in systemd's quoted form ('%' doubled, '"' and '\'
// escaped). Error: a shim directory holding a control character, which
// would start a new line of the unit file.
Result<std::string> steamos_dropin(std::string_view shim_dir, std::uint32_t w, std::uint32_t h,
                                   std::uint32_t hz);

// Runs `systemctl --user ARGS...` and waits; the outcome is ignored.
void systemctl_user(const std::vector<std::string>& args);

// Stops a user unit (outcome ignored) and deletes the EIS relay file.
void stop_session(std::string_view unit);

// The running "gamescope-session-plus@*.service" units, in the order
// `systemctl --user list-units` prints them; none when it cannot run.
std::vector<std::string> running_gaming_session_units();

// Brings up (or reuses) the managed gaming session SESSION at MODE and
// returns its output: the requested mode, an empty keep-alive and the
// session's node. Cancels a pending restore first.
Result<VirtualOutput> create_managed_session(std::string_view session, const strevalix::Mode& mode);

// Called whenever a streaming session ends: when something was taken over,
// (re)arms the restore for the debounce time from now.
void schedule_restore_tv_session();

// When the host stops: runs an armed restore now instead of at its
// deadline, so the TV gets its gaming session back before the host goes.
void finish_pending_restore();

// Gives the TV its gaming session back (what the worker runs when the
// restore is due).
void do_restore_tv_session();

// Counts the managed creates begun so far; each one bumps it when it
// cancels the pending restore.
std::uint64_t managed_create_count();

// The worker's step when the restore is due: the restore, unless a managed
// create began after CREATES_AT_DEADLINE was read (that create keeps what it
// brought up). Holds MANAGED_SESSION throughout. False when it gave way.
bool restore_unless_taken_over(std::uint64_t creates_at_deadline);

// The restore worker: the thread "strevalix-restore-worker", which polls the
// restore deadline every 100 ms. Destroying the worker drops its keep-alive
// token; the thread ends at its next tick and is joined.
class RestoreWorker {
  public:
    RestoreWorker() = default;
    RestoreWorker(RestoreWorker&&) noexcept = default;
    RestoreWorker& operator=(RestoreWorker&& other) noexcept;
    RestoreWorker(const RestoreWorker&) = delete;
    RestoreWorker& operator=(const RestoreWorker&) = delete;
    ~RestoreWorker();

    // False when the thread could not be started.
    bool running() const { return thread_.joinable(); }

  private:
    friend RestoreWorker start_restore_worker();
    void stop();
    std::shared_ptr<int> token_;
    std::thread thread_;
};

// Starts the restore worker; on failure logs an ERROR and returns a worker
// that runs nothing (the host goes on without restores).
RestoreWorker start_restore_worker();

}  // namespace strevalix_host::vdisplay::gamescope
