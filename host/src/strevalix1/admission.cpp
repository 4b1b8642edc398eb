// Admission of a connection: the control stream, the first message, pairing
// requests, trust checks and the operator's approval of knocking devices.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "strevalix/framing.hpp"
#include "strevalix/log.hpp"
#include "strevalix/messages.hpp"
#include "strevalix1/log_target.hpp"
#include "strevalix1/session.hpp"
#include "strevalix1/with_timeout.hpp"

namespace strevalix_host::strevalix1 {

namespace {

namespace asio = boost::asio;
namespace sx = strevalix;
namespace np = native_pairing;
using strevalix::log::kv;

// The PIN window's answer for this client, then the host-wide spacing of
// attempts. Returns the PIN to run the ceremony with.
Result<std::string> admit_pin_attempt(sx::quic::Connection& conn, HostShared& host) {
    // The checks run from identity to PIN window to spacing, and only an attempt that passes all
    // three is recorded in last_pair_attempt. A client without a certificate, or one the window
    // refuses, therefore does not delay the next device.
    const auto fp = conn.peer_fingerprint();
    if (!fp) return err("pairing requires the client to present a certificate");
    auto attempt = host.pairing->pin_for_attempt(*fp);
    switch (attempt.kind) {
        case np::PinAttemptKind::NotArmed:
            // `serve` arms on the operator's request; strevalix1-host once, at start.
            if (!host.options->arm_pin_at_start) {
                return err(
                    "pairing not armed (arm it through the management API: POST "
                    "/api/v1/native/pair/arm, then enter the PIN it answers on the device)");
            }
            return err(
                "pairing not armed (strevalix1-host shows one PIN at start: restart it for a new "
                "one)");
        case np::PinAttemptKind::OtherDevice:
            return err(
                "pairing is armed for a different device — this attempt does not consume the "
                "window");
        case np::PinAttemptKind::Pin:
            break;
    }
    const auto now = std::chrono::steady_clock::now();
    // The lock covers both the comparison and the store, so two connections arriving together
    // cannot both pass. A refused attempt does not move the time: with a spacing of 2 s, attempts
    // at 0, 1 and 2 s are admitted, refused and admitted, whereas recording the second would have
    // refused the third.
    std::lock_guard lock(host.pair_attempt_mu);
    if (host.last_pair_attempt && now - *host.last_pair_attempt < host.timings.pair_spacing) {
        return err("pairing rate-limited — retry shortly");
    }
    host.last_pair_attempt = now;
    return std::move(attempt.pin);
}

// Parks a knocking device until the operator decides.
asio::awaitable<Result<void>> await_approval(sx::quic::Connection& conn, HostShared& host,
                                             const sx::Hello& hello, const std::string& fp) {
    using namespace asio::experimental::awaitable_operators;
    // The name comes from the client, so the sanitized form is what goes to the log and the
    // pending list. A hello without a name passes an empty string, with the fingerprint as the
    // other input.
    const std::string name =
        np::sanitize_device_name(hello.device_name.value_or(std::string()), fp);
    // The first line of a new wait on the operator: within the strangers'
    // share of the log, whatever the device's address wrote before.
    host.peer_log->write(
        conn.remote_endpoint().address(), PeerLog::Kind::NewWait, strevalix::log::Level::Info,
        kTarget,
        "unpaired device knocked — parking connection for delegated approval in the console",
        {kv("name", name), kv("fingerprint", fp)});
    host.pairing->note_pending(name, fp, conn.remote_endpoint().address());

    // Whichever wait ends first cancels the other. Index 0 means the connection closed, index 1
    // carries the operator's decision; without the first, a device that has gone would stay parked
    // until the decision deadline.
    auto outcome = co_await (conn.async_wait_closed(asio::use_awaitable) ||
                             host.pairing->wait_for_decision(fp, host.timings.operator_decision));
    if (outcome.index() == 0) co_return err("client disconnected before pairing approval");
    switch (std::get<1>(outcome)) {
        case np::PairingDecision::TimedOut:
            co_return errf("pairing request not approved within {} — the device can knock again",
                           duration_text(host.timings.operator_decision));
        case np::PairingDecision::Denied:
            co_return err("pairing request denied in the console");
        case np::PairingDecision::Evicted:
            co_return err(
                "pairing request evicted by newer knocks before a decision — the device can knock "
                "again");
        case np::PairingDecision::Expired:
            co_return err("pairing request expired before a decision — the device can knock again");
        case np::PairingDecision::Approved:
            // The one decision that leaves the switch; the others have already returned an error.
            break;
    }
    SX_INFO(kTarget, "device approved in console — admitting session (no reconnect)",
            kv("name", name), kv("fingerprint", fp));
    co_return Result<void>{};
}

// Whether a session request may stream (parks unpaired devices).
asio::awaitable<Result<void>> admit_hello(sx::quic::Connection& conn, HostShared& host,
                                          const std::vector<std::uint8_t>& first) {
    // With pairing off, the message is not even decoded here; a malformed hello is then left to
    // negotiation.
    if (!host.options->pairing_required) co_return Result<void>{};
    auto hello = decode_hello(first);
    if (!hello) co_return std::unexpected(std::move(hello.error()));
    const auto fp = conn.peer_fingerprint();
    if (fp && host.pairing->is_paired(*fp)) co_return Result<void>{};
    // Approval is tied to a fingerprint, so a client without one has nothing the operator could
    // approve and is refused instead of parked.
    if (!fp) {
        co_return err(
            "unpaired anonymous client rejected (this host requires pairing — present a client "
            "identity and approve it in the console, or run the PIN ceremony)");
    }
    co_return co_await await_approval(conn, host, *hello, *fp);
}

}  // namespace

// Whole seconds are shortened: 90000 ms reads "90s", 1500 ms reads "1500ms", and zero reads "0s".
std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

// Takes one connection from its control stream to the end of its session or pairing. The shared
// pointers are held by value so that both objects outlive each suspension. The ticket is a
// parameter too, so a return before its release below gives the place back through its destructor.
asio::awaitable<Result<void>> serve_session(std::shared_ptr<sx::quic::Connection> conn,
                                            std::shared_ptr<HostShared> host,
                                            AdmissionTicket ticket) {
    auto stream = co_await with_timeout(conn->async_accept_bi(asio::use_awaitable),
                                        host->timings.control_stream);
    // The results are nested: an empty outer value means the time ran out, while an inner error
    // comes from the operation itself. The outer one must be tested first, since the inner is read
    // through it.
    if (!stream) co_return err("control stream timeout");
    if (!*stream) co_return err(Error((*stream).error().text()).context("accept control stream"));
    sx::quic::Stream control = std::move(**stream);

    auto first = co_await with_timeout(sx::read_msg(control), host->timings.first_message);
    if (!first) co_return err("first message timeout");
    if (!*first) co_return err(Error::from((*first).error()));
    std::vector<std::uint8_t> body = std::move(**first);

    // A pairing request is tried first, and any other body is treated as a hello. This branch ends
    // with the ceremony and never becomes a session, so it needs no session place and keeps its
    // ticket throughout.
    if (auto request = sx::PairRequest::decode(body)) {
        auto pin = admit_pin_attempt(*conn, *host);
        if (!pin) co_return std::unexpected(std::move(pin.error()));
        co_return co_await pair_ceremony(*conn, control, *request, *host, std::move(*pin));
    }

    if (auto admitted = co_await admit_hello(*conn, *host, body); !admitted) {
        co_return admitted;
    }
    // Admitted: the client now waits for a session place like any other.
    ticket.release();
    conn->accept_datagrams();
    // Acquired before the handshake timer starts, so time spent queueing does not count against
    // the handshake limit. The permit then moves into run_session along with the connection.
    Permit permit = co_await host->sessions->acquire();

    auto negotiated = co_await with_timeout(
        negotiate(std::move(body), control, host->negotiation, *host->runtime),
        host->timings.handshake);
    if (!negotiated) {
        co_return errf("handshake timed out after {}", duration_text(host->timings.handshake));
    }
    if (!*negotiated) co_return std::unexpected(std::move((*negotiated).error()));
    co_return co_await run_session(std::move(conn), std::move(control), std::move(**negotiated),
                                   std::move(host), std::move(permit));
}

}  // namespace strevalix_host::strevalix1
