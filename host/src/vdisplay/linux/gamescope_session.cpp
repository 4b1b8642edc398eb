/*
 * Runs a gamescope session at the client's mode in place of the machine's own gaming session, and
 * gives that one back once streaming has ended. A create cancels any pending restore, then either
 * launches a transient unit or restarts the SteamOS target with a drop-in. Later a deadline is
 * set, and the restore worker acts on it unless another create came first. MANAGED_SESSION's lock
 * serialises creates and restores and is taken before the locks of STOPPED_AUTOLOGIN and
 * STEAMOS_TOOK_OVER; PENDING_RESTORE's lock is released before any other is taken.
 */
#include "vdisplay/linux/gamescope_session.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "strevalix/log.hpp"
#include "util/child_process.hpp"
#include "util/text.hpp"
#include "vdisplay/linux/gamescope_paths.hpp"
#include "vdisplay/linux/gamescope_probe.hpp"
#include "vdisplay/linux/gamescope_relay.hpp"
#include "vdisplay/session_env.hpp"

namespace strevalix_host::vdisplay::gamescope {

// The time at which the TV session is due back, or empty when no restore is pending. Like the
// three globals below, it lives on the heap and is not destroyed, so a thread still running during
// static destruction can use it.
Guarded<std::optional<std::chrono::steady_clock::time_point>>& PENDING_RESTORE =
    *new Guarded<std::optional<std::chrono::steady_clock::time_point>>;
// True from the restart of the SteamOS target until a restore takes the flag back.
Guarded<bool>& STEAMOS_TOOK_OVER = *new Guarded<bool>;
// The mode of the session last brought up, set only after its node was found. It records what was
// launched and doesn't prove that the session still runs, so a reuse also looks for a node.
Guarded<std::optional<SessionState>>& MANAGED_SESSION = *new Guarded<std::optional<SessionState>>;
// The units a restore has to start again; empty when no autologin session was stopped.
Guarded<std::vector<std::string>>& STOPPED_AUTOLOGIN = *new Guarded<std::vector<std::string>>;

namespace {

// Managed creates begun so far; bumped under PENDING_RESTORE's lock.
std::atomic<std::uint64_t> managed_creates{0};

constexpr const char* kSessionLogTarget = "strevalix_host::vdisplay::gamescope";
using strevalix::log::kv;

// A client mode with a refresh of 0 becomes 1, so the session scripts are not handed a zero rate;
// 60 stays 60.
std::uint32_t session_refresh_or_one(std::uint32_t hz) {
    return hz == 0 ? 1 : hz;
}

// Creates or truncates PATH with CONTENT.
Result<void> write_whole_file(const std::filesystem::path& path, std::string_view content) {
    if (path.empty()) return err("no private runtime directory");
    // The mode counts only when the file is created, and it has no execute bit; scripts written
    // here need make_executable afterwards.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return err(std::strerror(errno));
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A zero count is treated as a failure too, since retrying it could loop without progress.
        if (n <= 0) return err(std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// chmod sets the bits whatever the umask is, and also on a file that existed before with other
// permissions.
Result<void> make_executable(const std::filesystem::path& path) {
    while (::chmod(path.c_str(), 0755) != 0) {
        if (errno != EINTR) return err(std::strerror(errno));
    }
    return {};
}

Result<void> make_dirs(const std::filesystem::path& dir) {
    if (dir.empty()) return err("no private runtime directory");
    std::error_code ec;
    // A directory that already exists is no error here, so repeated creates pass.
    std::filesystem::create_directories(dir, ec);
    if (ec) return err(ec.message());
    return {};
}

// For steps whose failure must not stop the caller; a command that could not start and one that
// failed look the same from outside.
void run_ignoring_outcome(std::vector<std::string> argv) {
    proc::Command cmd;
    cmd.argv = std::move(argv);
    cmd.env = child_environment();
    (void)proc::run(cmd);
}

std::string exit_text(const proc::ExitStatus& status) {
    if (status.signal != 0) return fmt::format("signal: {}", status.signal);
    return fmt::format("exit status: {}", status.code);
}

// One "Environment=" line holding ASSIGNMENT as a single quoted word: '%'
// would be a specifier, blanks would split it into several assignments.
std::string systemd_environment(std::string_view assignment) {
    // For example, PATH=/run/a b%c becomes Environment="PATH=/run/a b%%c". Control characters pass
    // through unchanged, so the caller has to refuse them first.
    std::string out = "Environment=\"";
    for (const char c : assignment) {
        if (c == '%') {
            out += "%%";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

// A probe set in the settings takes the place of the detection. The kind is asked for at the time
// of the restore, because the user may have switched to a desktop while the stream ran.
bool desktop_active() {
    const auto& probe = settings().live_session_kind;
    const auto kind = probe ? probe() : detect_active_session().kind;
    return kind == SessionKind::Kde || kind == SessionKind::Gnome || kind == SessionKind::Wlroots;
}

VirtualOutput output_for(const strevalix::Mode& mode, std::uint32_t node) {
    VirtualOutput out;
    out.mode = mode;
    out.node_id = node;
    return out;
}

// Stops every running autologin gaming session; remembers them for the
// restore when there were any.
void stop_autologin_sessions() {
    std::vector<std::string> stopped;
    for (const auto& unit : running_gaming_session_units()) {
        systemctl_user({"stop", unit});
        SX_INFO(kSessionLogTarget,
                "freed Steam: stopped the autologin gaming session for this stream",
                kv("unit", unit));
        stopped.push_back(unit);
    }
    // An empty result must not overwrite the list: after a first create stopped a unit, a
    // reconnect finds none running, and the restore still needs the remembered one.
    if (stopped.empty()) return;
    std::lock_guard lock(STOPPED_AUTOLOGIN.mutex);
    STOPPED_AUTOLOGIN.value = std::move(stopped);
}

// Reuses the tracked session when mode and node still fit, else replaces it with a new unit and
// polls for its node. The managed lock is held until the node appears or the wait runs out, so a
// restore can't tear down a session that is still starting.
Result<VirtualOutput> create_session_plus(std::string_view session, const strevalix::Mode& mode) {
    const std::uint32_t w = mode.width, h = mode.height,
                        r = session_refresh_or_one(mode.refresh_hz);

    // Only once a restore running now is over: the TV session it starts
    // again is then seen running, stopped and remembered.
    std::lock_guard managed(MANAGED_SESSION.mutex);
    stop_autologin_sessions();
    // An empty record equals no mode, so the first create goes on to the launch, as does a change
    // of mode.
    if (MANAGED_SESSION.value == SessionState{mode}) {
        if (auto node = find_gamescope_node()) {
            point_injector_at_eis();
            SX_INFO(kSessionLogTarget,
                    "gamescope session: reusing the running session (same mode — no Steam restart)",
                    kv("node_id", *node), kv("w", w), kv("h", h), kv("hz", mode.refresh_hz));
            return output_for(mode, *node);
        }
        SX_WARN(kSessionLogTarget,
                "gamescope session: tracked session has no live node — relaunching");
        MANAGED_SESSION.value.reset();
    }

    const auto& launcher = settings().paths.session_plus_launcher;
    std::error_code ec;
    // With the error code overload a path that can't be examined counts as missing instead of
    // throwing.
    if (!std::filesystem::exists(launcher, ec)) {
        return errf(
            "STREVALIX_GAMESCOPE_SESSION is set but {} is missing — the host-managed session needs "
            "gamescope-session-plus (a Bazzite / SteamOS-like host)",
            launcher.string());
    }

    const auto wrapper = gamescope_bin_wrapper_path();
    if (auto r1 = write_whole_file(wrapper, kGamescopeBinWrapper); !r1) {
        return err(std::move(r1.error())
                       .context(fmt::format("write GAMESCOPE_BIN wrapper {}", wrapper.string())));
    }
    if (auto r2 = make_executable(wrapper); !r2) {
        return err(
            std::move(r2.error())
                .context(fmt::format("chmod the GAMESCOPE_BIN wrapper {}", wrapper.string())));
    }

    // The unit name is fixed, so the previous session must be gone before systemd-run can use the
    // name again. This also deletes the relay file, which may name the old session's socket.
    stop_session(kManagedUnit);

    proc::Command cmd;
    // The user manager starts the unit, not systemd-run, so the session's values go in through
    // --setenv rather than through cmd.env. --collect unloads the unit even after a failure, which
    // frees its name for the next launch.
    cmd.argv = {"systemd-run",
                "--user",
                "--collect",
                fmt::format("--unit={}", kManagedUnit),
                "--setenv=BACKEND=headless",
                fmt::format("--setenv=SCREEN_WIDTH={}", w),
                fmt::format("--setenv=SCREEN_HEIGHT={}", h),
                fmt::format("--setenv=SX_HZ={}", r),
                fmt::format("--setenv=GAMESCOPE_BIN={}", wrapper.string()),
                "--setenv=DRM_MODE=cvt",
                fmt::format("--setenv=CUSTOM_REFRESH_RATES={}", r),
                "--",
                launcher.string(),
                std::string(session)};
    cmd.env = child_environment();
    auto status = proc::run(cmd);
    if (!status) {
        return err(
            std::move(status.error())
                .context("launch gamescope-session-plus via `systemd-run --user` (is the user "
                         "systemd manager up with XDG_RUNTIME_DIR + DBUS_SESSION_BUS_ADDRESS "
                         "set?)"));
    }
    // Success means that systemd accepted and started the unit; whether gamescope came up shows
    // only in the polling below.
    if (!status->success()) {
        return errf("`systemd-run --user` failed to start the gamescope session (exit {})",
                    exit_text(*status));
    }

    const auto deadline = std::chrono::steady_clock::now() + settings().timings.session_plus_wait;
    std::optional<std::uint32_t> node;
    // The listing comes before the deadline check, so a node that appears during the last sleep is
    // still found, and at least one listing happens even with a wait of zero.
    while (!(node = find_gamescope_node())) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // A session that is too slow is stopped rather than left running unrecorded.
            stop_session(kManagedUnit);
            return errf(
                "gamescope-session-plus '{}' did not publish a Video/Source node within 45s (Steam "
                "failed to start? — `journalctl --user -u {}`)",
                session, kManagedUnit);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    point_injector_at_eis();
    // Recorded last, so a failed launch is not remembered as a session at this mode.
    MANAGED_SESSION.value = SessionState{mode};
    SX_INFO(kSessionLogTarget,
            "gamescope session: launched gamescope-session-plus at the client's mode",
            kv("node_id", *node), kv("w", w), kv("h", h), kv("hz", mode.refresh_hz));
    return output_for(mode, *node);
}

// TOOK_OVER tells whether the stock session was restarted with the drop-in.
Result<VirtualOutput> create_managed_session_steamos(const strevalix::Mode& mode, bool& took_over) {
    const std::uint32_t w = mode.width, h = mode.height,
                        r = session_refresh_or_one(mode.refresh_hz);

    std::lock_guard managed(MANAGED_SESSION.mutex);
    if (MANAGED_SESSION.value == SessionState{mode}) {
        if (auto node = find_gamescope_node()) {
            point_injector_at_eis();
            SX_INFO(
                kSessionLogTarget,
                "gamescope (SteamOS): reusing the headless session (same mode — no Steam restart)",
                kv("node_id", *node), kv("w", w), kv("h", h), kv("hz", mode.refresh_hz));
            return output_for(mode, *node);
        }
        // Forgotten before the takeover steps, each of which may fail, so the record doesn't
        // outlive the vanished node.
        MANAGED_SESSION.value.reset();
    }

    const auto shim_dir = steamos_shim_dir();
    if (auto r1 = make_dirs(shim_dir); !r1) {
        return err(std::move(r1.error()).context(fmt::format("mkdir {}", shim_dir.string())));
    }
    // The file is named like the real program because the drop-in puts its directory first on
    // PATH: a lookup of "gamescope" finds the shim before the one in /usr/bin.
    const auto shim = shim_dir / "gamescope";
    if (auto r2 = write_whole_file(shim, kSteamosShim); !r2) {
        return err(std::move(r2.error()).context(fmt::format("write shim {}", shim.string())));
    }
    if (auto r3 = make_executable(shim); !r3) {
        return err(std::move(r3.error()).context(fmt::format("chmod shim {}", shim.string())));
    }

    const auto dropin = steamos_dropin_path();
    const auto dropin_dir = dropin.parent_path();
    if (auto r4 = make_dirs(dropin_dir); !r4) {
        return err(std::move(r4.error()).context(fmt::format("mkdir {}", dropin_dir.string())));
    }
    auto dropin_text = steamos_dropin(shim_dir.string(), w, h, r);
    if (!dropin_text) {
        return err(std::move(dropin_text.error())
                       .context(fmt::format("write drop-in {}", dropin.string())));
    }
    if (auto r5 = write_whole_file(dropin, *dropin_text); !r5) {
        return err(std::move(r5.error()).context(fmt::format("write drop-in {}", dropin.string())));
    }

    // The reload must come before the restart, since systemd would otherwise start the units from
    // the definitions it has already loaded, without the new drop-in.
    systemctl_user({"daemon-reload"});
    systemctl_user({"restart", std::string(kSteamosTarget)});
    {
        // Set before the wait for the node, so that a restore also undoes a takeover whose
        // gamescope never appeared.
        std::lock_guard took(STEAMOS_TOOK_OVER.mutex);
        STEAMOS_TOOK_OVER.value = true;
    }
    // Separate from the global flag, which may still be set from an earlier stream; this tells the
    // caller that this very call restarted the target.
    took_over = true;

    // The session's gamescope writes no log of the host's: its node comes
    // from the PipeWire listing at the deadline.
    const auto node = wait_for_node(settings().timings.steamos_node_wait, {}, std::nullopt);
    if (!node) {
        return errf(
            "SteamOS headless gamescope node did not appear within 30s after restarting {} — check "
            "`journalctl --user -u gamescope-session.service`",
            kSteamosTarget);
    }
    point_injector_at_eis();
    MANAGED_SESSION.value = SessionState{mode};
    SX_INFO(kSessionLogTarget,
            "gamescope (SteamOS): took over gamescope-session.target headless at the client's mode",
            kv("node_id", *node), kv("w", w), kv("h", h), kv("hz", mode.refresh_hz));
    return output_for(mode, *node);
}

}  // namespace

Result<std::string> steamos_dropin(std::string_view shim_dir, std::uint32_t w, std::uint32_t h,
                                   std::uint32_t hz) {
    // A line feed in the path would end its Environment line and let the rest be read as another
    // directive; quoting doesn't cover that.
    if (text::has_control_char(shim_dir)) {
        return errf("the shim directory {:?} holds a control character", shim_dir);
    }
    // A width of 1920 gives the line Environment="SX_W=1920". The shim directory leads PATH, ahead
    // of the system directories.
    return fmt::format(
        "[Service]\n"
        "{}\n{}\n{}\n{}\n",
        systemd_environment(fmt::format("PATH={}:/usr/bin:/bin:/usr/local/bin", shim_dir)),
        systemd_environment(fmt::format("SX_W={}", w)),
        systemd_environment(fmt::format("SX_H={}", h)),
        systemd_environment(fmt::format("SX_HZ={}", hz)));
}

void systemctl_user(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"systemctl", "--user"};
    argv.insert(argv.end(), args.begin(), args.end());
    run_ignoring_outcome(std::move(argv));
}

// Goes with the relay file because the socket named there may belong to the session being stopped.
void stop_session(std::string_view unit) {
    systemctl_user({"stop", std::string(unit)});
    remove_ei_socket_file();
}

std::vector<std::string> running_gaming_session_units() {
    proc::Command cmd;
    cmd.argv = {"systemctl",       "--user",      "list-units", "--type=service",
                "--state=running", "--no-legend", "--plain",    "gamescope-session-plus@*.service"};
    cmd.env = child_environment();
    auto output = proc::run_capture(std::move(cmd));
    std::vector<std::string> units;
    // A failed listing looks the same as no running session, so callers then stop and remember
    // nothing.
    if (!output) return units;
    const std::string listing = text::to_lossy_utf8(output->out);
    std::size_t pos = 0;
    while (pos < listing.size()) {
        std::size_t nl = listing.find('\n', pos);
        if (nl == std::string::npos) nl = listing.size();
        const std::string_view line = std::string_view(listing).substr(pos, nl - pos);
        pos = nl + 1;
        const std::size_t start = line.find_first_not_of(" \t\r\f\v");
        if (start == std::string_view::npos) continue;
        const std::size_t stop = line.find_first_of(" \t\r\f\v", start);
        const std::string_view field =
            line.substr(start, stop == std::string_view::npos ? stop : stop - start);
        // Checked again here so that other text in the output can't end up as a unit to stop and
        // later start.
        if (field.starts_with("gamescope-session-plus@") && field.ends_with(".service")) {
            units.emplace_back(field);
        }
    }
    return units;
}

Result<VirtualOutput> create_managed_session(std::string_view session,
                                             const strevalix::Mode& mode) {
    {
        std::lock_guard lock(PENDING_RESTORE.mutex);
        // Cancelling and counting happen under one lock. A restore thread therefore either finds
        // no deadline, or has taken it together with a count that this create makes stale.
        PENDING_RESTORE.value.reset();
        managed_creates.fetch_add(1);
    }
    const auto& paths = settings().paths;
    std::error_code ec1, ec2;
    // The SteamOS route needs the marker and no launcher; a machine with both uses the launcher.
    // That route has no use for the session name.
    const bool steamos = std::filesystem::exists(paths.steamos_marker, ec1) &&
                         !std::filesystem::exists(paths.session_plus_launcher, ec2);
    if (!steamos) return create_session_plus(session, mode);
    bool took_over = false;
    auto out = create_managed_session_steamos(mode, took_over);
    // A takeover that brought no session up must not leave the TV headless
    // until some later stream ends: the debounced restore gives it back
    // unless a client tries again in time.
    if (!out && took_over) schedule_restore_tv_session();
    return out;
}

// Does nothing unless a session was stopped or taken over. Each further call moves the deadline to
// a full debounce from now, so the last one counts.
void schedule_restore_tv_session() {
    bool taken_over;
    {
        std::lock_guard lock(STOPPED_AUTOLOGIN.mutex);
        taken_over = !STOPPED_AUTOLOGIN.value.empty();
    }
    if (!taken_over) {
        std::lock_guard lock(STEAMOS_TOOK_OVER.mutex);
        taken_over = STEAMOS_TOOK_OVER.value;
    }
    if (!taken_over) return;
    const auto debounce = settings().timings.restore_debounce;
    {
        std::lock_guard lock(PENDING_RESTORE.mutex);
        PENDING_RESTORE.value = std::chrono::steady_clock::now() + debounce;
    }
    SX_INFO(kSessionLogTarget,
            "gamescope: scheduled debounced TV-session restore (cancelled if a client reconnects)",
            kv("secs", std::chrono::duration_cast<std::chrono::seconds>(debounce).count()));
}

namespace {

// The restore itself; the caller holds MANAGED_SESSION.
void restore_holding_managed_session() {
    bool steamos;
    {
        std::lock_guard lock(STEAMOS_TOOK_OVER.mutex);
        steamos = STEAMOS_TOOK_OVER.value;
        // Taken and cleared in one step, so a second restore finds nothing left to undo and
        // doesn't restart the target again.
        STEAMOS_TOOK_OVER.value = false;
    }
    if (steamos) {
        MANAGED_SESSION.value.reset();
        ::unlink(steamos_dropin_path().c_str());
        // Needed even when a desktop is active: without it the manager would keep the deleted
        // drop-in loaded, and the next gaming session would start headless.
        systemctl_user({"daemon-reload"});
        if (desktop_active()) {
            SX_INFO(
                kSessionLogTarget,
                "gamescope (SteamOS): a desktop session is active — removed the headless override, "
                "not restarting the gaming session");
        } else {
            systemctl_user({"restart", std::string(kSteamosTarget)});
            SX_INFO(kSessionLogTarget,
                    "gamescope (SteamOS): restored the physical gaming session (removed headless "
                    "override)");
        }
        return;
    }

    std::vector<std::string> units;
    {
        std::lock_guard lock(STOPPED_AUTOLOGIN.mutex);
        // Swapping empties the shared list, so the units are started once at most. When a desktop
        // is active they are forgotten, not kept for later.
        units.swap(STOPPED_AUTOLOGIN.value);
    }
    if (units.empty()) return;
    // The managed session has to end before the stock units start, since both want Steam.
    stop_session(kManagedUnit);
    MANAGED_SESSION.value.reset();
    if (desktop_active()) {
        SX_INFO(kSessionLogTarget,
                "gamescope: a desktop session is active — not restoring the TV gaming session");
        return;
    }
    for (const auto& unit : units) {
        systemctl_user({"start", unit});
        SX_INFO(kSessionLogTarget,
                "restored the TV's autologin gaming session (debounce elapsed, no client)",
                kv("unit", unit));
    }
}

}  // namespace

// Restores at once, without looking at the pending deadline or the create count.
void do_restore_tv_session() {
    std::lock_guard lock(MANAGED_SESSION.mutex);
    restore_holding_managed_session();
}

std::uint64_t managed_create_count() {
    return managed_creates.load();
}

// The count is compared while holding the lock that creates need for their work. If the deadline
// was taken at count 4 and a client then began a create, the count is 5 and the restore is
// dropped. If the restore gets the lock before the count changes, that create waits and starts
// from the restored state.
bool restore_unless_taken_over(std::uint64_t creates_at_deadline) {
    std::lock_guard lock(MANAGED_SESSION.mutex);
    if (managed_creates.load() != creates_at_deadline) return false;
    restore_holding_managed_session();
    return true;
}

RestoreWorker& RestoreWorker::operator=(RestoreWorker&& other) noexcept {
    if (this != &other) {
        // Assigning to a std::thread that is still joinable ends the program, so the thread held
        // so far is stopped and joined first.
        stop();
        token_ = std::move(other.token_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

// Brings a pending restore forward instead of waiting for its deadline. Clearing the deadline here
// keeps the worker from running the same restore again.
void finish_pending_restore() {
    std::optional<std::uint64_t> creates_at_deadline;
    {
        std::lock_guard lock(PENDING_RESTORE.mutex);
        if (PENDING_RESTORE.value) {
            PENDING_RESTORE.value.reset();
            creates_at_deadline = managed_creates.load();
        }
    }
    if (creates_at_deadline) (void)restore_unless_taken_over(*creates_at_deadline);
}

RestoreWorker::~RestoreWorker() {
    stop();
}

void RestoreWorker::stop() {
    // The token must go before the join, because the thread loops until it expires; the other
    // order would wait forever. The join can still last one tick, plus a restore in progress.
    token_.reset();
    if (thread_.joinable()) thread_.join();
}

RestoreWorker start_restore_worker() {
    RestoreWorker worker;
    worker.token_ = std::make_shared<int>(0);
    std::weak_ptr<int> token = worker.token_;
    try {
        // The thread captures a weak pointer and not the worker object, so the RestoreWorker can
        // be moved while the thread runs.
        worker.thread_ = std::thread([token] {
            const auto tick = settings().timings.restore_tick;
            while (!token.expired()) {
                // The deadline is looked at once per tick, so a restore can start up to about one
                // tick late.
                std::this_thread::sleep_for(tick);
                std::optional<std::uint64_t> creates_at_deadline;
                {
                    std::lock_guard lock(PENDING_RESTORE.mutex);
                    if (PENDING_RESTORE.value &&
                        std::chrono::steady_clock::now() >= *PENDING_RESTORE.value) {
                        PENDING_RESTORE.value.reset();
                        creates_at_deadline = managed_creates.load();
                    }
                }
                // Called after PENDING_RESTORE's lock is released: a restore runs several
                // commands, and creates and schedules must not wait on that lock meanwhile.
                if (creates_at_deadline) (void)restore_unless_taken_over(*creates_at_deadline);
            }
        });
        // Named here, not by the thread itself: the name is in place before
        // the host goes on, whenever the thread first runs.
        pthread_setname_np(worker.thread_.native_handle(), "strevalix-resto");
    } catch (const std::system_error& e) {
        // Without a thread the host carries on; a pending restore then runs only through
        // finish_pending_restore or do_restore_tv_session.
        SX_ERROR(kSessionLogTarget,
                 "restore-worker spawn failed — TV session won't auto-restore on idle",
                 kv("error", e.what()));
        worker.token_.reset();
    }
    return worker;
}

}  // namespace strevalix_host::vdisplay::gamescope
