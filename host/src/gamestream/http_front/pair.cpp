/*
 * Carries the pairing handshake across several GET requests. h_pair picks the step from the query.
 * Phase 1 (get_server_cert) waits for the operator's PIN, derives an AES key from it and stores a
 * PairingSession under uniqueid and client address. Phases 2 to 4 find that record through
 * find_session, under the sessions mutex and on the blocking pool: client_challenge draws the
 * host's secret and challenge, server_challenge_response keeps the client's hash, and
 * client_pairing_secret removes the record, judges it and adds the certificate to the paired list.
 * Errors end in refused, which logs them.
 */
#include "gamestream/http_front/pair.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "gamestream/http_front/nvhttp.hpp"
#include "gamestream/http_front/xml_reply.hpp"
#include "gamestream/state/pair_crypto.hpp"
#include "gamestream/state/peer_lines.hpp"
#include "strevalix/hex.hpp"
#include "strevalix/log.hpp"
#include "util/runtime.hpp"

namespace strevalix_host::nvhttp {

namespace asio = boost::asio;
using pairing::Bytes;
using pairing::ByteView;
using pairing::SecretBytes;
using strevalix::log::kv;

namespace {

constexpr std::string_view kPairingTarget = "strevalix_host::gamestream::pairing";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 16;
constexpr std::size_t kChallengeBytes = 16;
constexpr std::size_t kHashBytes = 32;
constexpr std::size_t kSecretBytes = 16;

std::string short_reply(bool paired) {
    return fmt::format("{}<root status_code=\"200\"><paired>{}</paired></root>\n", XML_DECLARATION,
                       paired ? 1 : 0);
}

// `element` is empty or one element holding hex.
std::string full_reply(bool paired, std::string_view name = {}, ByteView value = {}) {
    std::string element;
    // With the name "plaincert" and the bytes 0x41 0x42 the element is plaincert around "4142";
    // without a name the reply holds the verdict alone.
    if (!name.empty()) element = fmt::format("<{0}>{1}</{0}>", name, strevalix::to_hex(value));
    return fmt::format("{}<root status_code=\"200\">\n<paired>{}</paired>\n{}</root>\n",
                       XML_DECLARATION, paired ? 1 : 0, element);
}

// A view, not a copy: the text has to outlive it.
ByteView bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The bytes of the hex parameter, or the error "<what>: <reason>".
Result<Bytes> decode(std::string_view what, std::string_view hex) {
    auto bytes = strevalix::from_hex(hex);
    if (!bytes) return err(Error(bytes.error()).context(std::string(what)));
    return std::move(*bytes);
}

// Names the step for the log line. Only the two known phrases are repeated from the request, any
// other is not echoed. The parameters are tried in the same order as in h_pair, so the line names
// the phase that will run.
std::string_view step_name(const QueryParams& q) {
    if (auto phrase = q.get("phrase"); phrase == "getservercert" || phrase == "pairchallenge")
        return *phrase;
    for (std::string_view name : {"clientchallenge", "serverchallengeresp", "clientpairingsecret"})
        if (q.get(name)) return name;
    return "?";
}

using strevalix::log::Level;

// The reason goes to the log alone; the client learns only that it is not paired.
http::Response refused(AppState& app, const PairPeer& from, const Error& error,
                       std::string_view uniqueid) {
    write_peer_line(app, {from.address, from.paired}, Level::Warn, LOG_TARGET, "pair handler error",
                    {kv("error", error.message()), kv("uniqueid", uniqueid)});
    return xml_response(short_reply(false));
}

// Phase 1 up to the wait: the salt and the client certificate.
struct CertRequest {
    SecretBytes salt;
    pairing::ClientCertificate cert;
};

Result<CertRequest> read_cert_request(std::string_view salt_hex, std::string_view cert_hex) {
    auto salt = decode("salt hex", salt_hex);
    if (!salt) return err(std::move(salt.error()));
    // Needs at least 32 hex digits; bytes past the sixteenth are dropped, so they do not enter the
    // key.
    if (salt->size() < kSaltBytes) return err("salt too short");
    salt->resize(kSaltBytes);
    auto pem = decode("clientcert hex", cert_hex);
    if (!pem) return err(std::move(pem.error()));
    const std::string_view pem_text(reinterpret_cast<const char*>(pem->data()), pem->size());
    auto cert = pairing::read_client_certificate(pem_text);
    if (!cert) return err(std::move(cert.error()));
    return CertRequest{SecretBytes(std::move(*salt)), std::move(*cert)};
}

asio::awaitable<http::Response> get_server_cert(std::shared_ptr<AppState> app, std::string uniqueid,
                                                PairPeer from, std::string salt_hex,
                                                std::string cert_hex,
                                                std::chrono::steady_clock::duration pin_wait) {
    const asio::ip::address client_ip = from.address;
    // Read before the wait, so that a malformed salt or certificate is refused at once and no
    // operator is asked for a PIN in vain.
    auto request = read_cert_request(salt_hex, cert_hex);
    if (!request) co_return refused(*app, from, request.error(), uniqueid);
    // Named, not temporaries inside the co_await: g++ 12 destroys an
    // aggregate temporary of a full-expression that suspends twice.
    PinSeeker seeker{client_ip, strevalix::sha256_hex(request->cert.der)};
    std::function<bool()> warn = [app, from] {
        return peer_line(*app, from.address, from.paired, LOG_TARGET);
    };
    // The first line of a new wait: written while the strangers' share
    // lasts, however much its own address wrote.
    std::function<void()> waiting = [app, from, uniqueid] {
        write_peer_line(
            *app, {from.address, from.paired, true}, Level::Info, kPairingTarget,
            "pairing phase 1 (getservercert) — awaiting PIN: deliver it via the management API "
            "`POST /api/v1/pair/pin` (operator reads the PIN off the Moonlight client)",
            {kv("uniqueid", uniqueid)});
    };
    auto taken = co_await app->pin_gate.take(pin_wait, std::move(seeker), std::move(warn),
                                             std::move(waiting));
    if (taken.end == PinGate::End::Left) {
        // Its request went away: nobody is left to answer.
        write_peer_line(*app, {from.address, from.paired}, Level::Info, kPairingTarget,
                        "pairing phase 1 — the client left before a PIN was submitted",
                        {kv("uniqueid", uniqueid)});
        co_return xml_response(short_reply(false));
    }
    // The wait ended without a PIN although the client is still there, so it gets a refusal.
    if (!taken.pin) co_return refused(*app, from, Error("no PIN submitted within 300s"), uniqueid);
    // The key is the SHA-256 digest over the salt and the characters of the PIN, cut from 32 bytes
    // to the 16 of an AES-128 key. The client derives the same key only from the same PIN, so a
    // mistyped PIN shows up later, when the hashes are compared.
    SecretBytes key(pairing::sha256({request->salt.get(), bytes_of(taken.pin->get())}));
    key.get().resize(kKeyBytes);
    PairingSession session;
    session.client_ip = client_ip;
    session.cert_der = std::move(request->cert.der);
    session.cert_signature = std::move(request->cert.signature);
    session.client_key = std::move(request->cert.key);
    session.aes_key = std::move(key);
    // Placeholders of the right size: client_challenge replaces both with random bytes.
    session.server_secret = SecretBytes(Bytes(kSecretBytes, 0));
    session.server_challenge = SecretBytes(Bytes(kChallengeBytes, 0));
    {
        // Taken only after the PIN has arrived, so a client that is still waiting holds up no
        // other pairing.
        std::lock_guard lock(app->pairing_sessions.mutex);
        // A second phase 1 with the same uniqueid and address replaces the earlier record, and the
        // handshake starts over.
        app->pairing_sessions.by_client.insert_or_assign({uniqueid, client_ip}, std::move(session));
    }
    SX_INFO(kPairingTarget, "pairing phase 1 — PIN accepted, returning host cert",
            kv("uniqueid", uniqueid));
    co_return xml_response(full_reply(true, "plaincert", bytes_of(app->identity.cert_pem)));
}

// One of the later steps: the record's key, the request's address and
// the step's hex parameter.
struct StepRequest {
    // Together with client_ip this is the key of the record, so a step has to come from the
    // address that ran phase 1.
    std::string uniqueid;
    asio::ip::address client_ip;
    std::string value;
    // Used only for the log line of a refusal.
    bool paired = false;
};

// The record of the request's `uniqueid` that the request's address began;
// anyone else's step leaves every record alone.
Result<PairingSession*> find_session(AppState& app, const StepRequest& req) {
    // The caller must hold the sessions mutex and keep it while it uses the result: the pointer
    // leads into the map and is valid only as long as the entry stays there.
    auto& sessions = app.pairing_sessions;
    auto it = sessions.by_client.find({req.uniqueid, req.client_ip});
    if (it != sessions.by_client.end()) return &it->second;
    // Both cases are refused alike; the separate text lets the log tell a changed address from a
    // handshake that never began.
    if (sessions.has_uniqueid(req.uniqueid)) {
        return errf("request from {}, not the address that began this pairing session",
                    req.client_ip.to_string());
    }
    return err("no pairing session");
}

// The client's challenge: the host answers with its hash of it and its
// own challenge, encrypted. Refused once the host has signed its secret: a
// new challenge of the host's would leave the client's hash unmatched.
Result<std::string> client_challenge(AppState& app, const StepRequest& req) {
    std::lock_guard lock(app.pairing_sessions.mutex);
    auto session = find_session(app, req);
    if (!session) return err(std::move(session.error()));
    if ((*session)->answered)
        return err("clientchallenge after the challenge response was answered");
    auto encrypted = decode("clientchallenge hex", req.value);
    if (!encrypted) return err(std::move(encrypted.error()));
    SecretBytes challenge(pairing::ecb_decrypt((*session)->aes_key.get(), *encrypted));
    // Checked before the record is touched: a bad challenge leaves the earlier secret and
    // challenge in place.
    if (challenge.get().size() < kChallengeBytes) return err("short client challenge");
    challenge.get().resize(kChallengeBytes);
    PairingSession& record = **session;
    // Both are drawn anew at each clientchallenge, which is allowed until the record is answered.
    // The reply below must use these very values, since phases 3 and 4 read them from the record
    // again.
    record.server_secret = SecretBytes(pairing::random_bytes(kSecretBytes));
    record.server_challenge = SecretBytes(pairing::random_bytes(kChallengeBytes));
    // The plain block is a 32-byte hash followed by the 16-byte host challenge: 48 bytes, or three
    // whole AES blocks, so no padding is needed. The hash commits the host to its secret before
    // phase 3 reveals it.
    SecretBytes block(pairing::sha256(
        {challenge.get(), app.identity.cert_signature, record.server_secret.get()}));
    const Bytes& server_challenge = record.server_challenge.get();
    block.get().insert(block.get().end(), server_challenge.begin(), server_challenge.end());
    return full_reply(true, "challengeresponse",
                      pairing::ecb_encrypt(record.aes_key.get(), block.get()));
}

// The client's hash: answered once per record with the host's secret and
// its signature. A repeat changes nothing: the hash the host signed for
// stays the one phase 4 is judged against.
Result<std::string> server_challenge_response(AppState& app, const StepRequest& req) {
    std::lock_guard lock(app.pairing_sessions.mutex);
    auto session = find_session(app, req);
    if (!session) return err(std::move(session.error()));
    PairingSession& record = **session;
    auto encrypted = decode("serverchallengeresp hex", req.value);
    if (!encrypted) return err(std::move(encrypted.error()));
    SecretBytes hash(pairing::ecb_decrypt(record.aes_key.get(), *encrypted));
    if (hash.get().size() < kHashBytes) return err("short challenge response");
    if (record.answered)
        return err("serverchallengeresp already answered for this pairing session");
    // Signed before the record changes, so a failed signature leaves it unanswered and the client
    // may send the step again.
    auto signature = app.identity.signing_key.sign(record.server_secret.get());
    if (!signature) return err(std::move(signature.error()).context("sign the server secret"));
    hash.get().resize(kHashBytes);
    // The hash is fixed before the host's secret goes out in the reply, so the client cannot
    // choose it with that secret in hand. The answered flag, set with it, then bars a second hash
    // and a new challenge.
    record.client_hash = std::move(hash);
    record.answered = true;
    // An explicit copy, because the signature is appended to it and the record's own secret has to
    // stay as it is. The reply is the 16-byte secret followed directly by the signature.
    SecretBytes reply(Bytes(record.server_secret.get()));
    reply.get().insert(reply.get().end(), signature->begin(), signature->end());
    return full_reply(true, "pairingsecret", reply.get());
}

// The client's secret and its signature: one verdict per record, after
// which the record is gone.
Result<std::string> client_pairing_secret(AppState& app, const StepRequest& req) {
    std::lock_guard lock(app.pairing_sessions.mutex);
    // Only asks whether the record exists. Input that fails to decode or is too short returns
    // before the record is taken out, so the client may repeat the step.
    if (auto found = find_session(app, req); !found) return err(std::move(found.error()));
    const std::string& uniqueid = req.uniqueid;
    auto bytes = decode("clientpairingsecret hex", req.value);
    if (!bytes) return err(std::move(bytes.error()));
    SecretBytes secret(std::move(*bytes));
    if (secret.get().size() < kSecretBytes) return err("short pairing secret");
    // The first 16 bytes are the client's secret and the rest is its signature. A 2048-bit RSA key
    // signs with 256 bytes, so 272 bytes split into 16 and 256. Both are views into secret, which
    // must stay alive and unchanged until the checks are done.
    const ByteView client_secret(secret.get().data(), kSecretBytes);
    const ByteView signature = ByteView(secret.get()).subspan(kSecretBytes);
    // Taken out before the verdict, so a failed attempt uses up the record too and the client has
    // to begin again with a new PIN. The node cannot be empty: the same key was found above under
    // the same lock. It keeps the session alive until the function returns.
    auto node = app.pairing_sessions.by_client.extract({uniqueid, req.client_ip});
    PairingSession& session = node.mapped();
    // Rebuilds the hash the client should have sent in phase 3: over the host's challenge, the
    // signature of the client's certificate and the secret revealed just now. The order of the
    // three parts matters.
    const SecretBytes expected(
        pairing::sha256({session.server_challenge.get(), session.cert_signature, client_secret}));
    // The size is compared first, so a record without a full 32-byte hash from phase 3 fails here.
    const bool hash_ok = session.client_hash.get().size() == kHashBytes &&
                         pairing::same_bytes(session.client_hash.get(), expected.get());
    // Checked even when the hash is wrong, so the log line can show both results. The hash ties
    // the client to the PIN; the signature proves that it holds the private key of the certificate
    // about to be pinned.
    const bool sig_ok =
        pairing::verify_signature(session.client_key.get(), client_secret, signature);
    if (!hash_ok || !sig_ok) {
        SX_WARN(kPairingTarget, "pairing phase 4 — FAILED (PIN/cert)", kv("uniqueid", uniqueid),
                kv("hash_ok", hash_ok), kv("sig_ok", sig_ok));
        return full_reply(false);
    }
    // Lock order: the sessions first, then the paired list.
    if (auto added = app.paired_certs.add(std::move(session.cert_der)); !added) {
        // A certificate that could not be saved counts as a failed pairing: the client is told so
        // and does not go on as if it were paired.
        SX_WARN(kPairingTarget, "pairing phase 4 — client cert not pinned: it could not be saved",
                kv("uniqueid", uniqueid), kv("error", added.error().message()));
        return full_reply(false);
    }
    SX_INFO(kPairingTarget, "pairing phase 4 — SUCCESS, client cert pinned",
            kv("uniqueid", uniqueid));
    return full_reply(true);
}

using Phase = Result<std::string> (*)(AppState&, const StepRequest&);

// Copied by value into the coroutines below: nothing of it may need a
// destructor (see the seeker in phase 1).
static_assert(std::is_trivially_destructible_v<PairPeer>);

// Phases 2 to 4 hold the sessions lock across RSA and the synced save:
// they run on the blocking pool.
asio::awaitable<http::Response> locked_phase(std::shared_ptr<AppState> app, Phase phase,
                                             StepRequest req) {
    // req is captured by reference, so this frame has to outlive the phase; the refusal below
    // reads it once more.
    auto op = run_blocking([app, phase, &req] { return phase(*app, req); });
    auto body = co_await std::move(op);
    if (!body)
        co_return refused(*app, PairPeer{req.client_ip, req.paired}, body.error(), req.uniqueid);
    co_return xml_response(std::move(*body));
}

}  // namespace

asio::awaitable<http::Response> h_pair(std::shared_ptr<AppState> app, QueryParams query,
                                       PairPeer from,
                                       std::chrono::steady_clock::duration pin_wait) {
    const std::string uniqueid(query.get("uniqueid").value_or(""));
    write_peer_line(*app, {from.address, from.paired}, Level::Info, LOG_TARGET, "pair request",
                    {kv("uniqueid", uniqueid), kv("step", step_name(query))});
    const auto phrase = query.get("phrase");
    if (phrase == "getservercert") {
        const auto salt = query.get("salt");
        const auto cert = query.get("clientcert");
        // Without both values there is nothing to wait for, so the reply comes before any PIN is
        // asked for.
        if (!salt || !cert) co_return xml_response(short_reply(false));
        co_return co_await get_server_cert(app, uniqueid, from, std::string(*salt),
                                           std::string(*cert), pin_wait);
    }
    // This step reads and changes no record: the answer is fixed, and the certificate was already
    // pinned in phase 4 if it was at all.
    if (phrase == "pairchallenge") co_return xml_response(short_reply(true));
    const std::pair<std::string_view, Phase> phases[] = {
        {"clientchallenge", &client_challenge},
        {"serverchallengeresp", &server_challenge_response},
        {"clientpairingsecret", &client_pairing_secret},
    };
    // The first parameter present decides the phase, and just one phase runs per request even when
    // the query holds several.
    for (const auto& [name, phase] : phases) {
        auto value = query.get(name);
        if (!value) continue;
        // Named before the co_await, as the seeker of phase 1 is.
        StepRequest req{uniqueid, from.address, std::string(*value), from.paired};
        co_return co_await locked_phase(app, phase, std::move(req));
    }
    // Reached when the query holds neither a known phrase nor a phase's parameter.
    co_return xml_response(short_reply(false));
}

}  // namespace strevalix_host::nvhttp
