/*
 * Brings a host up in stages and keeps it running until its planes end. It checks the ports, loads
 * the host's identity and pairing state into a shared AppState, then builds the runtime and hands
 * both to run_planes. There the optional GameStream front, the management API and the native host
 * are added to one PlaneJoin, which blocks the calling thread until a plane fails or a signal
 * stops it. Teardown goes in order: the joined planes, the GameStream stream threads, then the
 * runtime.
 */
#include "gamestream/serve/serve.hpp"

#include <memory>
#include <optional>
#include <thread>

#include "gamestream/http_front/nvhttp.hpp"
#include "gamestream/serve/gamestream_planes.hpp"
#include "gamestream/serve/start_ports.hpp"
#include "gamestream/state/app_state.hpp"
#include "gamestream/state/apps.hpp"
#include "gamestream/state/paired.hpp"
#include "mgmt/server.hpp"
#include "native_pairing/native_pairing.hpp"
#include "stats_recorder/stats_recorder.hpp"
#include "strevalix/log.hpp"
#include "strevalix1/host.hpp"
#include "util/config_files.hpp"
#include "util/plane_join.hpp"
#include "util/runtime.hpp"
#include "util/stop_signals.hpp"
#include "util/stop_switch.hpp"

namespace strevalix_host::gamestream {

namespace {

namespace asio = boost::asio;
using strevalix::log::kv;

constexpr std::string_view kServeTarget = "strevalix_host::gamestream";
// How long a stopping host waits for its GameStream stream threads.
constexpr std::chrono::seconds kStreamStopWait{5};

// Sets each option the native host gets from serve; only the port and the pairing rule vary. The
// 604800 seconds are 7 x 86400, one week.
Strevalix1Options native_options(std::uint16_t port, bool pairing_required) {
    Strevalix1Options o;
    o.port = port;
    o.port_option = "--native-port";
    o.source = Strevalix1Source::Virtual;
    o.seconds = 604800;
    o.frames = 0;
    o.max_sessions = 0;
    o.max_concurrent = 4;
    o.pairing_required = pairing_required;
    o.paired_path.reset();
    o.preset_pin.reset();
    o.arm_pin_at_start = false;
    return o;
}

// The standard lets hardware_concurrency return 0 when the count is unknown; the runtime still
// gets one worker then.
std::size_t worker_count() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

// What the planes have in common. Their closures hold it by reference, so it must outlive the
// join; serve keeps it on its own stack for that. It is filled by position there, so a new or
// moved field must be matched in that initialiser.
struct Shared {
    ServeOptions options;
    std::uint16_t native_port = 0;
    bool pairing_required = true;
    std::shared_ptr<AppState> app;
    std::shared_ptr<stats_recorder::StatsRecorder> stats;
    std::shared_ptr<native_pairing::NativePairing> native;
    ServeHooks hooks;
};

// The planes on the runtime, joined on the calling thread; SIGINT or
// SIGTERM cancels them (the native host closes its endpoint, which ends
// its sessions).
Result<void> run_planes(Runtime& runtime, Shared& s, bool gamestream) {
    PlaneJoin join(runtime.executor());
    // Stays empty without --gamestream, which the teardown below relies on to skip the stream
    // threads.
    std::optional<GameStreamPlanes> gs;
    if (gamestream) {
        // RTSP and the control channel start here, ahead of the joined listeners; a failure
        // returns before a plane has been added.
        auto started = start_gamestream(s.app, s.hooks.gamestream);
        if (!started) return err(std::move(started.error()));
        gs.emplace(std::move(*started));
        SX_INFO(kServeTarget,
                "unified host: GameStream/Moonlight compat + native strevalix/1 (QUIC)",
                kv("port", s.native_port));
        join.add([&s]() { return nvhttp::run(s.app, s.hooks.gamestream.front); });
    } else {
        SX_INFO(kServeTarget,
                "secure host: native strevalix/1 (QUIC) + management API (GameStream OFF — pass "
                "--gamestream for stock-Moonlight compat)",
                kv("port", s.native_port));
    }
    join.add([&s]() {
        return mgmt::run(s.options.mgmt_token, s.options.mgmt_bind, s.app, s.stats, s.native);
    });
    // The function that closes the endpoint is known only once the native host listens, while a
    // stop request comes from the join. Both sides share this switch: the listening hook arms it
    // and the join's stop function triggers it.
    auto native_stop = std::make_shared<StopSwitch>();
    join.add(
        [&s, &runtime, native_stop]() {
            // Moves the native hooks out of the shared state, so this closure can serve only one
            // run.
            strevalix1::ServeHooks hooks = std::move(s.hooks.native);
            // One budget of the log for the strangers of every plane.
            hooks.peer_log = s.app->peer_log;
            // Replaces whatever listening hook the caller passed in.
            hooks.listening = [native_stop](std::uint16_t, std::function<void()> close) {
                native_stop->arm(std::move(close));
            };
            return strevalix1::serve(native_options(s.native_port, s.pairing_required), s.native,
                                     s.stats, runtime, std::move(hooks));
        },
        [native_stop] { native_stop->request(); });

    // Declared after join, so it is destroyed first: its handler refers to join and must not
    // outlast it. It is an optional so that it can be constructed inside the try block and still
    // live until the function returns.
    std::optional<StopSignals> signals;
    try {
        signals.emplace(runtime.executor(), [&join](int signal_number) {
            log_stop_request(kServeTarget, signal_number);
            join.stop();
        });
    } catch (const std::exception& e) {
        return err(Error(e.what()).context("take SIGINT and SIGTERM"));
    }
    // The outcome is kept across the stream stop: a stream thread that overruns its 5 s is logged
    // but does not change what serve returns.
    auto result = join.run();
    // The stream threads end before the announcement is withdrawn.
    if (gs) gs->stop(*s.app, kStreamStopWait);
    return result;
}

}  // namespace

Result<void> serve(ServeOptions options, std::uint16_t native_port, bool pairing_required,
                   bool gamestream, ServeHooks hooks) {
    // Ports come first, so a refusal is returned before the identity, the pairing state or the
    // runtime has been set up. The control port is taken from the hooks, which lets a caller
    // choose another.
    const auto ports = start_ports(options.mgmt_bind.address(), options.mgmt_bind.port(),
                                   native_port, gamestream, hooks.gamestream.control.port);
    if (auto free = check_start_ports(ports); !free) return free;
    auto host = Host::detect();
    if (!host) return err(std::move(host.error()));
    auto identity = ServerIdentity::load_or_create();
    if (!identity) return err(std::move(identity.error()).context("host certificate"));
    const auto dir = config_dir();
    auto stats = stats_recorder::StatsRecorder::create(dir / "captures");
    auto paired = load_paired(dir);

    auto app = std::make_shared<AppState>();
    app->host = std::move(*host);
    // Copied, not moved: the same recorder also goes to the management API and the native host
    // through Shared.
    app->stats = stats;
    app->identity = std::move(*identity);
    app->paired_certs.reset(std::move(paired));

    auto native = native_pairing::NativePairing::load_with(std::nullopt, std::nullopt, false);

    SX_INFO(kServeTarget, "strevalix host", kv("hostname", app->host.hostname),
            kv("uniqueid", app->host.uniqueid), kv("ip", app->host.local_ip.to_string()),
            kv("native_port", native_port), kv("require_pairing", pairing_required),
            kv("gamestream", gamestream));
    if (gamestream) {
        SX_WARN(kServeTarget,
                "the GameStream compatibility planes are meant for a local network under your "
                "control; elsewhere prefer the native strevalix/1 plane and its clients");
        // Each request reads apps.json again; reading it once now puts a
        // file that cannot be used into the start-up log.
        (void)base_catalog();
    }
    if (!pairing_required) {
        SX_WARN(kServeTarget,
                "native pairing is off (--open): any device that reaches the native port may "
                "connect and stream without pairing; start without --open to require it",
                kv("native_port", native_port));
    }

    // Built after the steps above that can fail, so their early returns have no worker threads to
    // wind down. The pointer lets the runtime be created inside the try block and used after it.
    std::unique_ptr<Runtime> runtime;
    try {
        runtime = std::make_unique<Runtime>(Runtime::Options{.workers = worker_count()});
    } catch (const std::exception& e) {
        return err(Error(e.what()).context("build the asynchronous runtime"));
    }
    // Options, app, stats, native and hooks are moved from here on; code added below must reach
    // them through shared.
    Shared shared{std::move(options), native_port,       pairing_required, std::move(app),
                  std::move(stats),   std::move(native), std::move(hooks)};
    auto result = run_planes(*runtime, shared, gamestream);
    // Stopped explicitly while shared still exists: shared is declared later than runtime, so it
    // would otherwise be destroyed first, with the planes' closures still referring to it.
    runtime->stop();
    return result;
}

}  // namespace strevalix_host::gamestream
