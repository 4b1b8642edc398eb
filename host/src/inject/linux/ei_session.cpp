/*
 * Runs one connection from start to finish on the calling thread. It connects and shakes hands,
 * then a poll loop moves queued input to the server and server events into EiState. Three clocks
 * bound it: the set-up deadline, the watchdog for a first resumed device, and the time for which
 * output may stay over its limit. After a successful set-up, each way out of the loop leads to
 * release_all, while the connection still exists.
 */
#include "inject/linux/ei_session.hpp"

#include <poll.h>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

#include "inject/ei/client.hpp"
#include "inject/linux/ei_state.hpp"
#include "strevalix/log.hpp"

namespace strevalix_host::inject::ei {
namespace {

using strevalix::log::kv;

constexpr std::string_view kClientName = "strevalix-host";
// Input events handled per turn of the loop, so the socket gets its turn.
constexpr std::size_t kEventsPerTurn = 64;

const char* const kSetupTimedOut =
    "libei: EIS setup timed out (headless approval needed / kde-authorized grant not seeded / "
    "gamescope socket never appeared)";

// Keeps the rest of the source's connection alive for as long as the client that uses its socket.
// Members are destroyed in reverse order, so the client goes first.
struct Connected {
    EisConnection source;
    EiClient client;
};

enum class SetupEnd { Failed, TimedOut };

// Steps 1 to 3 of the set-up; nothing when it failed (already logged).
std::optional<Connected> connect(const EisSource& source, const EiLimits& limits) {
    // One deadline covers the source and the handshake together, so time spent on the first is
    // missing from the second.
    const auto deadline = Clock::now() + limits.setup;
    auto fail = [](const Error& e) {
        SX_ERROR(kLogTarget, "libei: portal/EIS setup failed", kv("error", e.message()));
        return std::nullopt;
    };
    auto conn = connect_source(source, limits, deadline);
    // Tested before the result, so that a source that failed because time ran out is logged as a
    // timeout and not as some other error. A connection that arrives too late is given up as well.
    if (Clock::now() >= deadline) {
        SX_ERROR(kLogTarget, kSetupTimedOut);
        return std::nullopt;
    }
    if (!conn) return fail(conn.error());
    auto client = EiClient::create(std::move(conn->socket));
    if (!client) return fail(client.error());
    // The handshake gets its own limit or what is left of the set-up time, whichever is shorter.
    // With 3 s left and a limit of 5 s it gets 3 s.
    const auto handshake_deadline = std::min(deadline, Clock::now() + limits.handshake);
    auto shaken = client->handshake(kClientName, handshake_deadline);
    if (!shaken) return fail(Error(std::move(shaken.error())).context("EI handshake"));
    if (*shaken == EiClient::HandshakeOutcome::TimedOut) {
        // Tells the two limits apart: either the whole set-up has run out of time, or only the
        // handshake has and the server is to blame.
        if (Clock::now() >= deadline) {
            SX_ERROR(kLogTarget, kSetupTimedOut);
            return std::nullopt;
        }
        return fail(
            Error("EI handshake timed out (EIS server not responding — stale/half-ready socket?)"));
    }
    return Connected{std::move(*conn), std::move(*client)};
}

enum class Ready : std::uint8_t { Queue, Socket };

// Milliseconds from now until WHEN, for poll (0 once it has passed).
int millis_until(Clock::time_point when) {
    // Rounds up, because rounding 0.4 ms down to 0 would make poll return at once, again and
    // again, until the time is reached. The upper bound keeps the value within an int; waking
    // early only makes the loop compute the wait anew.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// True (logged) once the unsent output has stayed over its limit for longer
// than the set-up time: the server has stopped reading, and the session ends
// so that a new one is opened.
bool output_stalled(const EiClient& client, std::optional<Clock::time_point>& full_since,
                    const EiLimits& limits) {
    // A single look that finds the output below its limit starts the measurement over, so only an
    // unbroken stretch counts. If limits.setup were 30 s, output first seen full at second 5 would
    // end the session at second 35.
    if (!client.output_full()) {
        full_since.reset();
        return false;
    }
    const auto now = Clock::now();
    if (!full_since) full_since = now;
    if (now - *full_since < limits.setup) return false;
    SX_WARN(kLogTarget,
            "libei: the EIS server stopped reading its socket — ending the session to reopen it");
    return true;
}

}  // namespace

void session_main(InputQueue& queue, const EisSource& source, const EiLimits& limits) {
    auto connected = connect(source, limits);
    if (!connected) return;
    EiClient& client = connected->client;

    SX_INFO(kLogTarget, "libei: EIS connected — awaiting devices");
    EiState state(client);
    // The time starts after the handshake, so a slow set-up does not use up the devices' share.
    const auto watchdog = Clock::now() + limits.watchdog;
    bool any_resumed = false;
    std::minstd_rand rng{std::random_device{}()};
    std::vector<strevalix::InputEvent> events;
    std::vector<ClientEvent> ei_events;

    bool running = true;
    std::optional<Clock::time_point> full_since;  // unsent output over its limit since
    // Events that arrived together with the end of the handshake.
    if (auto r = client.drain(ei_events); !r) {
        SX_WARN(kLogTarget, "libei: event stream error", kv("error", r.error().message()));
        running = false;
    }
    for (const auto& ev : ei_events) state.handle_ei(ev);
    if (running && client.output_pending()) (void)client.flush();
    while (running) {
        pollfd fds[2] = {
            {queue.wakeup_fd(), POLLIN, 0},
            {client.fd(), static_cast<short>(POLLIN | (client.output_pending() ? POLLOUT : 0)), 0},
        };
        // With a device resumed and no full output there is no time to watch, and poll may wait
        // without limit. Otherwise the nearer of the two deadlines applies.
        int timeout = -1;
        if (!any_resumed) timeout = millis_until(watchdog);
        if (full_since) {
            const int left = millis_until(*full_since + limits.setup);
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        const int n = ::poll(fds, 2, timeout);
        if (n < 0 && errno != EINTR) {
            SX_WARN(kLogTarget, "libei: event stream error",
                    kv("error", fmt::format("poll: {}", std::strerror(errno))));
            break;
        }
        // A timeout or an interrupting signal: revents holds nothing to act on, so only the
        // deadlines are examined.
        if (n <= 0) {
            if (output_stalled(client, full_since, limits)) break;
            if (!any_resumed && Clock::now() >= watchdog) {
                SX_WARN(kLogTarget,
                        "libei: no input device resumed within 5s of connecting — treating the "
                        "EIS connection as dead and reopening (stale or half-ready compositor "
                        "socket)");
                break;
            }
            continue;
        }
        // Neither source goes first every time.
        Ready order[2] = {Ready::Queue, Ready::Socket};
        if (rng() & 1) std::swap(order[0], order[1]);
        for (Ready r : order) {
            // When the first source has ended the session, the second is not served any more.
            if (!running) break;
            if (r == Ready::Queue && (fds[0].revents & POLLIN)) {
                bool closed = false;
                events.clear();
                queue.take(events, kEventsPerTurn, closed);
                // The events taken are played before closed is acted on, so the injector's last
                // input still goes out.
                for (const auto& ev : events) state.inject(ev);
                if (closed) {
                    SX_INFO(kLogTarget, "libei: injector closed — ending session");
                    running = false;
                }
            } else if (r == Ready::Socket && fds[1].revents) {
                if (fds[1].revents & POLLOUT) {
                    if (auto f = client.flush(); !f) {
                        SX_WARN(kLogTarget, "libei: ctx.flush failed",
                                kv("error", f.error().message()));
                    }
                }
                // poll reports POLLHUP and POLLERR even though they were not requested. Reading on
                // them lets the client notice the end of the connection; ignored, they would make
                // each poll return at once.
                if (!(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ei_events.clear();
                auto more = client.read(ei_events);
                // Events that came in before an error or a disconnect are still applied, so that
                // release_all works with the latest device states.
                for (const auto& ev : ei_events) state.handle_ei(ev);
                if (!more) {
                    SX_WARN(kLogTarget, "libei: event stream error",
                            kv("error", more.error().message()));
                    running = false;
                } else if (!*more) {
                    SX_INFO(kLogTarget, "libei: EIS disconnected");
                    running = false;
                } else if (client.output_pending()) {
                    (void)client.flush();  // a ping's answer
                }
            }
            // Stays true once set: a later pause of all devices does not bring the watchdog back.
            if (!any_resumed && state.any_slot_resumed()) any_resumed = true;
        }
        // Both deadlines are tested here too, because steady input or server traffic can keep poll
        // from ever timing out.
        if (running && output_stalled(client, full_since, limits)) break;
        if (running && !any_resumed && Clock::now() >= watchdog) {
            SX_WARN(kLogTarget,
                    "libei: no input device resumed within 5s of connecting — treating the EIS "
                    "connection as dead and reopening (stale or half-ready compositor socket)");
            break;
        }
    }
    // Lifts keys, buttons and touches that the client still held, which could otherwise stay
    // pressed in the compositor.
    state.release_all();
}

}  // namespace strevalix_host::inject::ei
