// The native host: start-up, the accept loop and the command body.
#include "strevalix1/host.hpp"

#include <bit>
#include <condition_variable>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "discovery/mdns.hpp"
#include "gamestream/identity/cert.hpp"
#include "gamestream/identity/host.hpp"
#include "library/art_cache.hpp"
#include "strevalix/log.hpp"
#include "strevalix/quic.hpp"
#include "strevalix1/log_target.hpp"
#include "strevalix1/session.hpp"
#include "util/config_files.hpp"
#include "util/stop_signals.hpp"
#include "util/stop_switch.hpp"
#include "vdisplay/linux/gamescope_session.hpp"

namespace strevalix_host::strevalix1 {

namespace {

namespace asio = boost::asio;
namespace sx = strevalix;
using strevalix::log::kv;
using strevalix::log::Level;

std::string_view source_name(Strevalix1Source s) {
    return s == Strevalix1Source::Virtual ? "Virtual" : "Synthetic";
}

std::string peer_text(const asio::ip::udp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Counts the running session tasks; the host waits for them before it returns.
class TaskCount {
  public:
    // The accept loop calls this before it spawns the task, not the task itself: a spawned task
    // may not have run yet, and a drain starting then would count it as absent.
    void started() {
        std::lock_guard lock(mu_);
        ++running_;
    }
    void ended() {
        std::lock_guard lock(mu_);
        // Only the step to zero wakes the waiter: with three tasks running, the first two ends
        // leave it asleep. Each started() needs exactly one ended(), since the unsigned count
        // would wrap below zero.
        if (--running_ == 0) idle_.notify_all();
    }
    // Blocking.
    void wait_idle() {
        std::unique_lock lock(mu_);
        idle_.wait(lock, [&] { return running_ == 0; });
    }

  private:
    std::mutex mu_;
    std::condition_variable idle_;
    std::size_t running_ = 0;
};

// Announces the service; failures only warn.
std::unique_ptr<mdns::Responder> announce(std::uint16_t port, const std::string& fingerprint,
                                          bool require) {
    auto detected = Host::detect();
    if (!detected) {
        SX_WARN(kTarget, "host detect for mDNS failed (continuing)",
                kv("error", detected.error().message()));
        return nullptr;
    }
    auto responder = mdns::advertise_native(detected->hostname, detected->local_ip, port,
                                            fingerprint, require, detected->uniqueid);
    if (!responder) {
        SX_WARN(kTarget, "native mDNS advertise failed (continuing)",
                kv("error", responder.error().message()));
        return nullptr;
    }
    return std::move(*responder);
}

// One warmer per process, however often the host is started in it.
Result<void> start_art_warmer_once() {
    // The static initialiser runs once, even with several callers at the same time, and its result
    // is kept: if the first start failed, later calls return that same failure without trying
    // again.
    static const Result<void> started = library::start_art_warmer();
    return started;
}

// A connection proves itself with a paired client certificate; the lines
// of any other go through the log's budget.
PeerLog::Kind line_kind(const std::optional<std::string>& fingerprint, HostShared& host) {
    // Pairing is looked up on each call, so the answer for one connection can change from Stranger
    // to Proven while it is open. A connection without a fingerprint counts as a Stranger without
    // a lookup.
    const bool paired = fingerprint && host.pairing->is_paired(*fingerprint);
    return paired ? PeerLog::Kind::Proven : PeerLog::Kind::Stranger;
}

asio::awaitable<void> session_task(std::shared_ptr<sx::quic::Connection> conn,
                                   std::shared_ptr<HostShared> host, AdmissionTicket ticket,
                                   std::shared_ptr<TaskCount> tasks) {
    // Address and fingerprint are copied out first, because the connection is moved into
    // serve_session below and the closing log line still needs them.
    const auto remote = conn->remote_endpoint();
    const std::string peer = peer_text(remote);
    const auto fingerprint = conn->peer_fingerprint();
    // Said as the session ends, by what it proved by then.
    const auto say = [&](Level level, std::string_view message, std::string_view error = {}) {
        const auto kind = line_kind(fingerprint, *host);
        if (error.empty()) {
            host->peer_log->write(remote.address(), kind, level, kTarget, message,
                                  {kv("peer", peer)});
        } else {
            host->peer_log->write(remote.address(), kind, level, kTarget, message,
                                  {kv("peer", peer), kv("error", error)});
        }
    };
    try {
        // The ticket moves along with the connection, so how long the admission place is held is
        // up to serve_session. `host` is copied, as the log lines after it still use it.
        auto r = co_await serve_session(std::move(conn), host, std::move(ticket));
        if (r) {
            say(Level::Info, "session complete");
        } else {
            say(Level::Warn, "session ended with error", r.error().message());
        }
    } catch (const std::exception& e) {
        // An internal failure ends only this session.
        say(Level::Error, "session failed", e.what());
    } catch (...) {
        say(Level::Error, "session failed", "unknown exception");
    }
    // Both handlers swallow what they catch, so a failed session arrives here like a complete one.
    // A task that skipped this would keep wait_idle, and with it serve, from ever returning.
    tasks->ended();
}

}  // namespace

// Start-up goes in order of need: the identity gives the certificate, the certificate the
// fingerprint and the endpoint, the bound endpoint the port that is announced. A failure up to
// there ends the call with an error; mDNS and microphone failures are only logged. The loop then
// ends in one of two ways, by a closed endpoint or by reaching `max_sessions`, and both pass
// through the same drain of running sessions.
asio::awaitable<Result<void>> serve(Strevalix1Options options,
                                    std::shared_ptr<native_pairing::NativePairing> pairing,
                                    std::shared_ptr<stats_recorder::StatsRecorder> recorder,
                                    Runtime& runtime, ServeHooks hooks) {
    auto identity = ServerIdentity::load_or_create();
    if (!identity) {
        co_return err(std::move(identity.error())
                          .context(fmt::format("load host identity ({})", config_dir().string())));
    }
    auto fingerprint = sx::quic::fingerprint_of_pem(identity->cert_pem);
    if (!fingerprint) co_return err(Error(fingerprint.error().text()).context("cert fingerprint"));
    auto endpoint = sx::quic::server_with_identity(
        runtime.executor(), asio::ip::udp::endpoint(asio::ip::address_v4::any(), options.port),
        identity->cert_pem, identity->key_pem, hooks.transport);
    if (!endpoint) {
        co_return err(Error(endpoint.error().text())
                          .context(fmt::format("QUIC server endpoint 0.0.0.0:{} (set with {})",
                                               options.port, options.port_option)));
    }
    auto ep = std::move(*endpoint);
    // Port 0 asks the system for a free port: the one it gave is the port
    // clients need.
    const std::uint16_t port = ep->local_endpoint().port();

    SX_INFO(kTarget, "strevalix/1 host listening (QUIC) — clients pin this fingerprint",
            kv("port", port), kv("source", source_name(options.source)),
            kv("fingerprint", *fingerprint));
    if (hooks.listening) {
        // The closer may be kept longer than serve runs, as the stop switch in run() does. A weak
        // pointer lets it do nothing once the endpoint is gone, instead of keeping the endpoint
        // alive.
        hooks.listening(port, [weak = std::weak_ptr<sx::quic::Endpoint>(ep)] {
            if (auto e = weak.lock()) e->close();
        });
    }

    auto announcement = announce(port, *fingerprint, options.pairing_required);
    auto audio_slot = std::make_shared<AudioCaptureSlot>();
    inject::InputSender injector =
        hooks.injector ? std::move(*hooks.injector) : inject::InjectorService::start().sender();
    MicInput mic;
    if (auto started = MicService::start(hooks.mic ? *hooks.mic : MicOps::platform()); started) {
        mic = std::move(*started);
    } else {
        SX_ERROR(kTarget, "mic service thread spawn failed — mic passthrough disabled",
                 kv("error", started.error().message()));
    }
    auto restore_worker = vdisplay::gamescope::start_restore_worker();
    if (hooks.art_warmer) {
        // Unlike the microphone and mDNS, a warmer that cannot start ends serve with its error.
        if (auto started = start_art_warmer_once(); !started) co_return err(started.error());
    }

    const auto window = pairing->status();
    if (window.pin) {
        SX_INFO(
            kTarget,
            fmt::format("PAIRING ARMED — enter this PIN on the client to pair: {}", *window.pin),
            kv("paired", window.paired_clients), kv("require", options.pairing_required));
    }

    // The assignments below all come before the first accept: from then on sessions use the object
    // concurrently, and nothing here guards these writes.
    auto host = std::make_shared<HostShared>();
    host->negotiation =
        hooks.negotiation ? std::move(*hooks.negotiation) : NegotiationSettings::from_host(options);
    host->options = std::make_shared<const Strevalix1Options>(options);
    host->pairing = std::move(pairing);
    host->recorder = std::move(recorder);
    host->host_fingerprint = *fingerprint;
    // Zero means no configured limit and becomes kMaxPermits; a value of 4 gives four permits.
    host->sessions = SessionSemaphore::create(
        options.max_concurrent == 0 ? SessionSemaphore::kMaxPermits : options.max_concurrent);
    host->timings = hooks.timings;
    host->stream_hooks = std::move(hooks.stream);
    host->runtime = &runtime;
    host->mic = std::move(mic);
    host->injector = std::move(injector);
    host->audio_slot = std::move(audio_slot);
    if (hooks.input_thread) host->start_input = std::move(hooks.input_thread);
    if (hooks.peer_log) host->peer_log = std::move(hooks.peer_log);
    SX_INFO(kTarget, "accepting sessions (concurrent)",
            kv("max_concurrent", options.max_concurrent));

    auto tasks = std::make_shared<TaskCount>();
    // Refused connections do not count here, so with a `max_sessions` of 2 the host still serves
    // two connections that got a ticket, however many were turned away.
    std::uint32_t accepted = 0;
    std::uint64_t refused = 0;
    bool closed = false;
    for (;;) {
        auto conn = co_await ep->async_accept(asio::use_awaitable);
        if (!conn) {  // the endpoint is closed: the host is stopping
            closed = true;
            break;
        }
        // Session permits go to admitted clients only: a connection first
        // needs a place among those being admitted.
        const auto remote = (*conn)->remote_endpoint();
        auto ticket = host->admission->try_enter(remote.address());
        if (!ticket) {
            // Logs refusals 1, 2, 4, 8 and so on, so 1,000 refusals leave ten lines. The counter
            // in the line still shows the full total so far.
            if (std::has_single_bit(++refused)) {
                SX_WARN(kTarget, "connection refused: too many connections waiting for admission",
                        kv("peer", peer_text(remote)), kv("refused", refused));
            }
            continue;  // dropping the connection closes it
        }
        // Must come before the spawn, which moves the connection out of `conn`.
        host->peer_log->write(remote.address(), line_kind((*conn)->peer_fingerprint(), *host),
                              Level::Info, kTarget, "strevalix/1 client connected",
                              {kv("peer", peer_text(remote))});
        tasks->started();
        // Each session runs on its own strand: a wait it abandons (a race
        // with a timer or with the connection's end) is cancelled on the
        // thread that completes it, never beside it.
        asio::co_spawn(asio::make_strand(runtime.executor()),
                       session_task(std::move(*conn), host, std::move(*ticket), tasks),
                       asio::detached);
        ++accepted;
        // Breaks as soon as the last permitted connection is spawned, not when it ends; the drain
        // below waits for it. Zero disables the limit.
        if (options.max_sessions != 0 && accepted >= options.max_sessions) break;
    }
    // Closing the endpoint closed every connection; their sessions end and
    // drop their virtual outputs.
    auto drained = runtime.blocking([tasks, closed] {
        // Blocks its thread until the last task has ended, which is why it runs under
        // runtime.blocking and is awaited: waiting directly in the coroutine would hold up a
        // thread the sessions may need to finish.
        tasks->wait_idle();
        if (closed) vdisplay::gamescope::finish_pending_restore();
    });
    co_await std::move(drained);
    // After a `max_sessions` stop the endpoint is still open here: closing it before the drain
    // would cut off the sessions being waited for.
    ep->close();
    co_return Result<void>{};
}

Result<void> run(Strevalix1Options options, ServeHooks hooks) {
    std::unique_ptr<Runtime> runtime;
    try {
        runtime = std::make_unique<Runtime>(Runtime::Options{});
    } catch (const std::exception& e) {
        return err(Error(e.what()).context("build the asynchronous runtime"));
    }
    auto pairing = native_pairing::NativePairing::load_with(
        options.paired_path, options.preset_pin,
        options.pairing_required || options.arm_pin_at_start);
    auto recorder = stats_recorder::StatsRecorder::create(config_dir() / "captures");

    // SIGINT or SIGTERM closes the endpoint: the host stops accepting, ends
    // its sessions and returns.
    auto stop = std::make_shared<StopSwitch>();
    // The close function exists only once serve has bound the endpoint, while the signal handler
    // is installed earlier, so the switch links the two. This replaces a `listening` the caller
    // passed.
    hooks.listening = [stop](std::uint16_t, std::function<void()> close) {
        stop->arm(std::move(close));
    };
    Result<void> result;
    {
        // The optional lets construction sit inside the try while the object lives on through
        // block_on. The enclosing scope ends it before runtime->stop(), as it was built on that
        // runtime's executor.
        std::optional<StopSignals> signals;
        try {
            signals.emplace(runtime->executor(), [stop](int signal_number) {
                log_stop_request(kTarget, signal_number);
                stop->request();
            });
        } catch (const std::exception& e) {
            return err(Error(e.what()).context("take SIGINT and SIGTERM"));
        }
        result = runtime->block_on(
            serve(std::move(options), pairing, recorder, *runtime, std::move(hooks)));
    }
    runtime->stop();
    return result;
}

}  // namespace strevalix_host::strevalix1
