/*
 * Turns a client's display mode into a PipeWire node to capture, by handing over to a managed
 * session, attaching to a running gamescope or starting a headless one. create() picks the way
 * from session variables, and the chosen way returns a VirtualOutput. For a gamescope started
 * here, a GamescopeProc owns the process and its files and travels inside the output's keepalive,
 * so dropping the output runs its destructor. The shared relay file is cleared before that
 * gamescope is spawned, since the wrapper script inside it writes the file again.
 */
#include "vdisplay/linux/gamescope.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "strevalix/log.hpp"
#include "util/parse_unsigned.hpp"
#include "util/text.hpp"
#include "vdisplay/linux/gamescope_paths.hpp"
#include "vdisplay/linux/gamescope_probe.hpp"
#include "vdisplay/linux/gamescope_relay.hpp"
#include "vdisplay/linux/gamescope_session.hpp"
#include "vdisplay/session_env.hpp"

namespace strevalix_host::vdisplay {
namespace {

constexpr const char* kGamescopeLogTarget = "strevalix_host::vdisplay::gamescope";
using strevalix::log::kv;

// Compared field by field from the left, so 3.9.40 counts as older than 3.16.22 because 9 is less
// than 16.
constexpr std::array<std::uint32_t, 3> kMinimumVersion{3, 16, 22};

std::uint32_t gamescope_refresh_or_one(std::uint32_t hz) {
    return hz == 0 ? 1 : hz;
}

std::string version_text(const std::array<std::uint32_t, 3>& v) {
    return fmt::format("{}.{}.{}", v[0], v[1], v[2]);
}

std::string size_text(const std::optional<std::pair<std::uint32_t, std::uint32_t>>& size) {
    return size ? fmt::format("{}x{}", size->first, size->second) : std::string("none");
}

bool is_blank(std::string_view s) {
    return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

VirtualOutput attached_output(const strevalix::Mode& mode, std::uint32_t node) {
    VirtualOutput out;
    out.mode = mode;
    out.node_id = node;
    return out;
}

// The box's game-mode session at the client's resolution: reused when it
// already runs at it, else relaunched at it.
Result<std::uint32_t> ensure_box_gamescope_mode(const strevalix::Mode& mode) {
    const std::uint32_t w = mode.width, h = mode.height;
    const std::pair<std::uint32_t, std::uint32_t> want{w, h};
    // Reuse needs both the size and a node. With no gamescope running the size is empty and equals
    // no wanted one; a session of the right size whose node cannot be found goes on to the restart
    // below.
    if (gamescope::current_gamescope_output_size() == want) {
        if (auto node = gamescope::find_gamescope_node()) {
            SX_INFO(kGamescopeLogTarget,
                    "gamescope: box game-mode session already at the client's resolution — reusing",
                    kv("w", w), kv("h", h), kv("node", *node));
            return *node;
        }
    }
    const auto units = gamescope::running_gaming_session_units();
    // With no unit to restart, the resolution cannot be changed from here, so a gamescope node is
    // taken at whatever size it has.
    if (units.empty()) {
        if (auto node = gamescope::find_gamescope_node()) return *node;
        return err(
            "no running gamescope Video/Source node — is the headless game mode up? (put the box "
            "into Steam Game Mode)");
    }
    const std::string& unit = units.front();
    const std::uint32_t r = gamescope_refresh_or_one(mode.refresh_hz);
    SX_INFO(kGamescopeLogTarget,
            "gamescope: relaunching the box game-mode session at the client's resolution",
            kv("from", size_text(gamescope::current_gamescope_output_size())), kv("to_w", w),
            kv("to_h", h), kv("hz", mode.refresh_hz), kv("unit", unit));
    // Must come before the restart: a user unit gets the manager's environment when it starts, so
    // later values would not reach the new session. A mode of 2560x1440 at 0 Hz sets
    // SCREEN_WIDTH=2560, SCREEN_HEIGHT=1440 and CUSTOM_REFRESH_RATES=1.
    gamescope::systemctl_user({"set-environment", fmt::format("SCREEN_WIDTH={}", w),
                               fmt::format("SCREEN_HEIGHT={}", h),
                               fmt::format("CUSTOM_REFRESH_RATES={}", r)});
    gamescope::systemctl_user({"restart", unit});

    const auto deadline =
        std::chrono::steady_clock::now() + gamescope::settings().timings.relaunch_wait;
    // Waits for the wanted size on gamescope's command line and for a node, because the process
    // exists before its node does. The deadline is tested after a look, so even a zero wait gets
    // one.
    while (true) {
        if (gamescope::current_gamescope_output_size() == want) {
            if (auto node = gamescope::find_gamescope_node()) {
                SX_INFO(kGamescopeLogTarget,
                        "gamescope: box game-mode session relaunched at the client's resolution",
                        kv("node", *node), kv("w", w), kv("h", h));
                return *node;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return errf(
                "box game-mode session did not come up at {}x{} within 45s after relaunch (Steam "
                "may still be booting)",
                w, h);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

Result<VirtualOutput> attach(const std::string& value, const strevalix::Mode& mode) {
    std::uint32_t node = 0;
    if (text::ascii_lower(text::trim(value)) == "auto") {
        auto found = ensure_box_gamescope_mode(mode);
        if (!found) return err(std::move(found.error()));
        node = *found;
    } else if (auto parsed = parse_unsigned<std::uint32_t>(value)) {
        node = *parsed;
    } else {
        return err(Error(fmt::format("invalid node id '{}': not an unsigned 32-bit number", value))
                       .context("STREVALIX_GAMESCOPE_NODE must be a node id or 'auto'"));
    }
    gamescope::point_injector_at_eis();
    SX_INFO(kGamescopeLogTarget, "gamescope: attaching to existing PipeWire node",
            kv("node_id", node));
    return attached_output(mode, node);
}

Result<VirtualOutput> spawn_headless(const std::optional<std::string>& launch_command,
                                     const strevalix::Mode& mode) {
    const std::uint32_t w = mode.width, h = mode.height,
                        r = gamescope_refresh_or_one(mode.refresh_hz);
    gamescope::check_gamescope_version();

    // The launch command wins over the variable, and a blank value counts as unset in both.
    // gamescope exits along with the command it was given, so the endless sleep keeps a session
    // without an app open.
    std::string app = "sleep infinity";
    if (launch_command && !is_blank(*launch_command)) {
        app = *launch_command;
    } else if (auto from_env = session_var("STREVALIX_GAMESCOPE_APP");
               from_env && !is_blank(*from_env)) {
        app = *from_env;
    }

    // The counter keeps sessions of this process apart and the pid keeps host processes apart: the
    // second session of process 4242 logs to "strevalix-gamescope-4242-2.log".
    static std::atomic<std::uint64_t> sessions{0};
    const auto files = gamescope::headless_files(fmt::format("{}-{}", ::getpid(), ++sessions));
    const auto shared_relay = gamescope::ei_socket_file();
    gamescope::remove_ei_socket_file();

    proc::Command cmd;
    cmd.argv = gamescope::headless_gamescope_argv(w, h, r, files, shared_relay.string(), app);
    std::vector<EnvOverride> overrides;
    if (gamescope::nvidia_gpu_present())
        overrides.emplace_back("__GLX_VENDOR_LIBRARY_NAME", "nvidia");
    cmd.env = child_environment(overrides);
    cmd.in = proc::Stdio::Inherit;
    // The shell wrapper and the app inherit this group, which lets the destructor's kill_group
    // reach them as well as gamescope.
    cmd.new_process_group = true;
    const auto& log_path = files.log;
    UniqueFd log;
    if (!log_path.empty()) {
        // O_TRUNC matters because wait_for_node reads this file for the announced node, and lines
        // left under a reused name would announce an old one. O_NOFOLLOW makes the open fail when
        // the name is a symbolic link.
        log.reset(
            ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    }
    if (log) {
        cmd.out = cmd.err = proc::Stdio::Fd;
        cmd.out_fd = cmd.err_fd = log.get();
    } else {
        // A log that cannot be opened does not stop the spawn. The announcement is then lost, and
        // wait_for_node finds the node in the PipeWire graph only once its timeout has passed.
        cmd.out = cmd.err = proc::Stdio::Null;
    }

    SX_INFO(kGamescopeLogTarget, "spawning gamescope (headless)", kv("w", w), kv("h", h),
            kv("hz", r), kv("app", app));
    auto child = proc::spawn(cmd);
    // out_fd and err_fd hold the bare descriptor number, so the file has to stay open until spawn
    // has returned.
    log.reset();
    if (!child) {
        return err(std::move(child.error())
                       .context("spawn gamescope (is it installed? `apt install gamescope`)"));
    }
    // Takes ownership before the wait, so that the error return below tears gamescope down through
    // the destructor. That return names the log in its message, which is why it calls keep_logs()
    // first.
    GamescopeProc gamescope_proc(std::move(*child), files);
    const auto node = gamescope::wait_for_node(gamescope::settings().timings.spawn_node_wait,
                                               log_path, gamescope_proc.pid());
    if (!node) {
        gamescope_proc.keep_logs();
        return errf(
            "gamescope PipeWire node did not appear within 15s — gamescope may have failed to "
            "start "
            "or headless capture is unsupported on this GPU/driver (see {})",
            log_path.string());
    }
    SX_INFO(kGamescopeLogTarget, "gamescope virtual output ready", kv("node_id", *node), kv("w", w),
            kv("h", h), kv("hz", mode.refresh_hz));
    VirtualOutput out;
    out.mode = mode;
    out.node_id = *node;
    out.eis_relay = files.relay;
    out.keepalive = KeepAlive(std::move(gamescope_proc));
    return out;
}

}  // namespace

// The body reads files_ because the parameter has already been moved from by then.
GamescopeProc::GamescopeProc(proc::Child child, gamescope::HeadlessFiles files)
    : child_(std::move(child)), files_(std::move(files)) {
    gamescope::add_session_relay(files_.relay);
}

GamescopeProc::~GamescopeProc() {
    if (!child_.running()) return;
    child_.kill_group(SIGKILL);
    (void)child_.wait();
    gamescope::drop_session_relay(files_.relay);
    if (keep_logs_) return;
    for (const auto* path : {&files_.log, &files_.app_log}) {
        if (!path->empty()) ::unlink(path->c_str());
    }
}

Result<VirtualOutput> GamescopeDisplay::create(const strevalix::Mode& mode) {
    // A session value that is not valid UTF-8 is passed over and the node variable is tried next.
    if (auto session = session_var("STREVALIX_GAMESCOPE_SESSION");
        session && text::is_valid_utf8(*session)) {
        return gamescope::create_managed_session(*session, mode);
    }
    if (auto node = session_var("STREVALIX_GAMESCOPE_NODE")) return attach(*node, mode);
    return spawn_headless(launch_command_, mode);
}

namespace gamescope {

std::optional<std::array<std::uint32_t, 3>> parse_gamescope_version(std::string_view text) {
    std::size_t pos = 0;
    auto is_token_char = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
    while (pos < text.size()) {
        while (pos < text.size() && !is_token_char(text[pos])) ++pos;
        std::size_t end = pos;
        while (end < text.size() && is_token_char(text[end])) ++end;
        const std::string_view token = text.substr(pos, end - pos);
        pos = end;
        std::array<std::uint32_t, 3> version{};
        std::size_t at = 0;
        bool ok = true;
        for (int i = 0; i < 3 && ok; ++i) {
            // A run with too few parts ends here. For "1.2" the second field ends at 3, so the
            // third round starts with at = 4, beyond the size of 3; for "3.16.22" it starts at 5
            // and reads "22".
            if (at > token.size()) {
                ok = false;
                break;
            }
            std::size_t dot = token.find('.', at);
            if (dot == std::string_view::npos) dot = token.size();
            const auto field = token.substr(at, dot - at);
            // Only digits reach here, so parse_unsigned sees no sign.
            const auto v = parse_unsigned<std::uint32_t>(field);
            if (!v)
                ok = false;
            else
                version[static_cast<std::size_t>(i)] = *v;
            at = dot + 1;
        }
        if (ok && !token.empty()) return version;
    }
    return std::nullopt;
}

// This can only warn. A gamescope that cannot be run, or whose version cannot be read, passes
// silently, and spawn_headless goes on to start it and reports a failure there.
void check_gamescope_version() {
    proc::Command cmd;
    cmd.argv = {"gamescope", "--version"};
    cmd.env = child_environment();
    auto output = run_capture(std::move(cmd));
    if (!output) return;
    const auto version = parse_gamescope_version(text::to_lossy_utf8(output->out) +
                                                 text::to_lossy_utf8(output->err));
    if (!version || *version >= kMinimumVersion) return;
    SX_WARN(kGamescopeLogTarget,
            "gamescope is older than the minimum for reliable headless capture — expect a capture "
            "deadlock against PipeWire ≥ 1.6 (a wedged link head-blocks the daemon); upgrade "
            "gamescope or use STREVALIX_COMPOSITOR=kwin|mutter",
            kv("found", version_text(*version)), kv("min", version_text(kMinimumVersion)));
}

std::vector<std::string> headless_gamescope_argv(std::uint32_t w, std::uint32_t h,
                                                 std::uint32_t refresh, const HeadlessFiles& files,
                                                 const std::string& shared_relay,
                                                 std::string_view app) {
    // Everything after "--" is the command gamescope runs. The second "sh" becomes the script's
    // $0, which makes the relay file $1, the shared relay $2, the app log $3 and the app $4, so an
    // argument added among them shifts the rest. The app stays one argument, leaving its quotes
    // and spaces to the inner shell.
    return {"gamescope",
            "--backend",
            "headless",
            "-W",
            std::to_string(w),
            "-H",
            std::to_string(h),
            "-r",
            std::to_string(refresh),
            "--xwayland-count",
            "1",
            "--",
            "sh",
            "-c",
            std::string(kRelayWrapperScript),
            "sh",
            files.relay.string(),
            shared_relay,
            files.app_log.string(),
            std::string(app)};
}

}  // namespace gamescope
}  // namespace strevalix_host::vdisplay
