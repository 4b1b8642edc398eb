// The PIN ceremony: SPAKE2 with the PIN, bound to both certificate
// fingerprints, then the client's key confirmation decides whether its
// certificate is trusted.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/crypto.h>

#include "strevalix/framing.hpp"
#include "strevalix/hex.hpp"
#include "strevalix/log.hpp"
#include "strevalix/messages.hpp"
#include "strevalix/pake.hpp"
#include "strevalix1/log_target.hpp"
#include "strevalix1/session.hpp"
#include "strevalix1/with_timeout.hpp"

namespace strevalix_host::strevalix1 {

namespace {

namespace asio = boost::asio;
namespace sx = strevalix;
using strevalix::log::kv;

// Sends the result, lets it reach the client and closes the connection.
asio::awaitable<Result<void>> finish_ceremony(sx::quic::Connection& conn, sx::quic::Stream& control,
                                              bool paired, const HostShared& host) {
    // The same message carries success and refusal, so a refused client gets a definite answer
    // rather than just a lost connection.
    const auto result = sx::PairResult{paired}.encode();
    auto sent = co_await sx::write_msg(control, std::span<const std::uint8_t>(result));
    if (!sent) co_return std::unexpected(Error::from(sent.error()));
    // Ends the sending side, then waits for the client to close. Closing a QUIC connection at once
    // could discard the result before it is delivered; the wait is bounded by pair_close_wait and
    // its outcome does not matter.
    control.finish();
    (void)co_await with_timeout(conn.async_wait_closed(asio::use_awaitable),
                                host.timings.pair_close_wait);
    conn.close(0, "pairing done");
    co_return Result<void>{};
}

}  // namespace

// Runs one attempt from request to result. Errors before the verdict return without sending a
// PairResult; after the verdict the client is told first and the caller gets the error afterwards.
asio::awaitable<Result<void>> pair_ceremony(sx::quic::Connection& conn, sx::quic::Stream& control,
                                            const sx::PairRequest& request, HostShared& host,
                                            std::string pin) {
    // The fingerprint comes from the connection itself, not from the request, so the name in the
    // request is only a label.
    const auto client_hex = conn.peer_fingerprint();
    if (!client_hex) co_return err("pairing requires the client to present a certificate");
    const std::string client = *client_hex;
    SX_INFO(kTarget, "PAIRING REQUEST — verifying against the armed PIN",
            kv("name", request.device_name), kv("client", client));

    // Both fingerprints must decode to exactly 32 bytes, because they enter the key exchange as
    // fixed-size identities.
    const auto client_fp = sx::from_hex_exact<32>(client);
    const auto host_fp = sx::from_hex_exact<32>(host.host_fingerprint);
    if (!client_fp || !host_fp) co_return err("certificate fingerprint is not 32 bytes of hex");
    // The fingerprints go in as client first, host second. Both ends must bind the same pair, or
    // their confirmations will not match even with the right PIN.
    auto pake = sx::pake::start(false, pin, *client_fp, *host_fp);
    // Wipes this coroutine's copy of the PIN before the result is checked, so the failure path is
    // covered as well and the PIN does not sit in memory during the network waits.
    OPENSSL_cleanse(pin.data(), pin.size());
    if (!pake) co_return std::unexpected(Error::from(pake.error()));
    // Taken before finish, which consumes the exchange state.
    const sx::pake::Message host_message = pake->message();
    // A wrong PIN does not fail here: SPAKE2 then merely gives the two sides different keys, which
    // shows up when the confirmations are compared.
    auto confirmations = std::move(*pake).finish(request.spake2);
    if (!confirmations) co_return std::unexpected(Error::from(confirmations.error()));

    const auto challenge = sx::PairChallenge::encode(
        std::span<const std::uint8_t, 33>(host_message), confirmations->host);
    auto sent = co_await sx::write_msg(control, std::span<const std::uint8_t>(challenge));
    if (!sent) co_return std::unexpected(Error::from(sent.error()));

    // This attempt has used the window, whatever comes next.
    host.pairing->disarm();

    // There are two layers of failure: an empty outer value means the time ran out, while an inner
    // error means the read itself failed.
    auto reply = co_await with_timeout(sx::read_msg(control), host.timings.pair_proof);
    if (!reply) co_return err("pairing timed out waiting for the client's confirmation");
    if (!*reply) co_return std::unexpected(Error::from((*reply).error()));
    auto proof = sx::PairProof::decode(**reply);
    if (!proof) co_return err(Error(proof.error().debug_string()).context("PairProof decode"));

    bool ok = sx::pake::verify(proof->client_confirmation, confirmations->client);
    std::optional<Error> failure;
    if (ok) {
        // The client counts as paired only once add has succeeded, so a storage failure turns a
        // correct PIN into a refusal.
        if (auto added = host.pairing->add(request.device_name, client); !added) {
            SX_ERROR(kTarget, "could not persist paired clients",
                     kv("error", added.error().message()));
            // The device is not trusted: the client must not believe it is.
            ok = false;
            failure = std::move(added.error()).context("could not persist paired clients");
        } else {
            SX_INFO(kTarget, "pairing complete — client trusted", kv("name", request.device_name));
        }
    } else {
        SX_WARN(kTarget, "pairing FAILED (wrong PIN) — fingerprint not stored",
                kv("name", request.device_name));
        failure = Error("pairing rejected (wrong PIN)");
    }

    // A failure to deliver the result is returned in place of the pairing failure, which by then
    // has already been logged.
    if (auto done = co_await finish_ceremony(conn, control, ok, host); !done) co_return done;
    if (failure) co_return std::unexpected(std::move(*failure));
    co_return Result<void>{};
}

}  // namespace strevalix_host::strevalix1
