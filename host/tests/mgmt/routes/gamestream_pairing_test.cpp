// GameStream PIN pairing end to end: the GameStream front and the
// management API in this process on one shared state, a real identity and
// paired.json in a private configuration directory, the pairing client of
// pairing_client.hpp, and the PIN posted with the token by curl.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>

#include "gamestream/http_front/nvhttp.hpp"
#include "gamestream/identity/cert.hpp"
#include "gamestream/state/paired.hpp"
#include "https_support.hpp"
#include "pairing_client.hpp"
#include "routes_fixture.hpp"
#include "unbounded_peer_log.hpp"
#include "util/atomic_file.hpp"

namespace sxtest {
namespace {

namespace fs = std::filesystem;
namespace nvhttp = strevalix_host::nvhttp;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* PAIR_PIN_ROUTE = "/api/v1/pair/pin";
// Replies are compared byte for byte, so the line breaks count. This form has none between the
// root and the paired element, and the tests expect it when a step is turned away with an error,
// for example when no session exists.
const std::string SHORT_REFUSAL =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"200\"><paired>0</paired>"
    "</root>\n";
// Expected for phrase=pairchallenge even from a client that has not paired, as the table in
// EachStepRefusesWhatItCannotUse shows. It proves no pairing by itself; the tests look at
// PairStatus and the stored certificates for that.
const std::string SHORT_ACCEPTANCE =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"200\"><paired>1</paired>"
    "</root>\n";
// The refusal with line breaks around the paired element. The tests expect it when phase four runs
// to a verdict and the hash or the signature does not match, so the form of the body tells a
// failed verdict from a rejected step.
const std::string FULL_REFUSAL =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"200\">\n<paired>0</paired>\n"
    "</root>\n";

// Fixture that runs two servers on one AppState: the management API of the base fixture and the
// GameStream front on a runtime of its own. A client's first pairing request blocks until a PIN
// arrives, so tests run it in std::async and post the PIN from the test thread. The future of
// std::async waits for its task when destroyed, so a client still in flight delays the end of the
// test body.
class GamestreamPairing : public RoutesTest {
  protected:
    void SetUp() override {
        RoutesTest::SetUp();
        // Both certificates carry the same subject, since the name passed here goes into the file
        // names and nowhere else. They differ in their keys, so tests tell them apart by
        // fingerprint or DER bytes.
        client_cert = rsa_client_cert("moonlight");
        other_cert = rsa_client_cert("intruder");
    }

    // An RSA-2048 client certificate as Moonlight makes one.
    ClientCert rsa_client_cert(const std::string& name) {
        ClientCert c{dir.path() / (name + ".crt"), dir.path() / (name + ".key"), {}};
        // The -nodes option leaves the private key unencrypted, so no passphrase prompt can stall
        // the run.
        const auto r = run({"/usr/bin/openssl", "req", "-x509", "-nodes", "-newkey", "rsa:2048",
                            "-days", "7300", "-subj", "/CN=NVIDIA GameStream Client", "-keyout",
                            c.key.string(), "-out", c.cert.string()},
                           current_env());
        // ASSERT macros need a function that returns void, so a failure here is recorded and the
        // function goes on to return the certificate.
        EXPECT_EQ(r.status, 0) << r.err;
        c.fingerprint = openssl_fingerprint(c.cert.string());
        return c;
    }

    // Call this before a test sends a request to the front. The parameter pin_wait sets how long
    // phase one is held open for a PIN: short values let a test watch the wait run out, long ones
    // rule that out as the cause of what it sees. A failed ASSERT in here leaves this helper but
    // not the calling test.
    void start_front(std::chrono::steady_clock::duration pin_wait = 30s) {
        start();
        // The identity and the paired certificates are put into the shared state before the front
        // is spawned, so its workers do not read them while they are being replaced.
        auto identity = strevalix_host::ServerIdentity::load_or_create();
        ASSERT_TRUE(identity) << identity.error().message();
        app().identity = std::move(*identity);
        app().paired_certs.reset(strevalix_host::load_paired(cfg()));
        // The cases look at the lines each step causes, not at the log's
        // budget.
        app().peer_log = sxtest::unbounded_peer_log();
        // The front shares the server's state without owning it; it stops
        // first (TearDown).
        std::shared_ptr<strevalix_host::AppState> shared(std::shared_ptr<void>{}, &app());
        // With a runtime apart from the base fixture's server, a test can stop the front alone and
        // still talk to the management API.
        front = std::make_unique<strevalix_host::Runtime>(
            strevalix_host::Runtime::Options{.workers = 2});
        nvhttp::FrontOptions options;
        // Fixed answers take the place of real codec probing, so the front does not depend on the
        // machine that runs the tests.
        options.codec_mask = std::make_shared<nvhttp::CodecMask>(
            nvhttp::CodecProbes{[] { return true; }, [] { return strevalix_host::CodecSupport{}; },
                                [] { return strevalix_host::CodecSupport{}; }});
        options.pin_wait = pin_wait;
        // The completion handler drops both the exception and the result. A front that cannot
        // start therefore shows up as a failed wait for its ports just below.
        boost::asio::co_spawn(front->executor(), nvhttp::run(shared, std::move(options)),
                              [](std::exception_ptr, strevalix_host::Result<void>) {});
        // Both ports are fixed, so two of these tests cannot run side by side on one network
        // stack. Waiting here keeps the first client request from arriving before the listeners
        // are up.
        ASSERT_TRUE(wait_listening(47989));
        ASSERT_TRUE(wait_listening(47984));
    }

    void TearDown() override {
        // The front holds a plain pointer into the application state, so it must be gone before
        // the base fixture tears that state down. A test may have reset it already; a second reset
        // does nothing.
        front.reset();
        // Covers a test that ends with its write fault still installed, which would otherwise make
        // saves fail in the next test.
        strevalix_host::write_faults::clear();
        RoutesTest::TearDown();
    }

    fs::path cfg() { return dir.path() / "cfg"; }

    // A reply object without the field counts as false, because operator[] on a non-const JSON
    // object yields null for a missing key.
    bool pin_pending() { return json::parse(get("/api/v1/pair").body)["pin_pending"] == true; }
    // Polls for exactly n waiters, not for at least n, so it serves for a falling count as well as
    // a rising one. The counter is read once more in the assertion, so n must be a count that
    // stays put, not one that is passed through.
    void wait_waiting(std::uint32_t n, std::chrono::seconds limit = 20s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (app().pin_gate.waiting.load() != n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(app().pin_gate.waiting.load(), n);
    }
    // Waits for the one handshake and posts `pin` for it.
    void deliver(const std::string& pin) {
        // A PIN posted without a handshake id is taken when one handshake waits; with none or
        // several the route answers 409. So the post has to come after the client is registered,
        // and deliver must be called while the client's request runs on another thread.
        wait_waiting(1);
        EXPECT_TRUE(pin_pending());
        const Curl c = post_json(PAIR_PIN_ROUTE, R"({"pin":")" + pin + R"("})");
        EXPECT_EQ(c.status, 204u) << c.body;
    }
    PairingClient client(const std::string& id, const ClientCert& c) {
        return PairingClient(id, c.cert, c.key);
    }
    // A client whose requests come from `address`.
    PairingClient client_at(const std::string& id, const ClientCert& c,
                            const std::string& address) {
        PairingClient out(id, c.cert, c.key);
        // Linux treats the whole loopback range as local, so one machine can play several devices
        // with different source addresses.
        out.source_address = address;
        return out;
    }
    // The workers of the front change this table while the test runs, hence the lock even for
    // reading its size.
    std::size_t records() {
        std::lock_guard lock(app().pairing_sessions.mutex);
        return app().pairing_sessions.by_client.size();
    }
    // The one record under `uniqueid`; the caller holds the lock.
    const strevalix_host::PairingSession& record_of(const std::string& uniqueid) {
        // The key is a pair whose first half is the uniqueid, so two devices can have separate
        // records under one id. The count below makes sure that the id picks out one record. The
        // caller must know that the record exists and must copy what it needs before releasing the
        // lock, as the result is a reference into the table.
        const auto& table = app().pairing_sessions.by_client;
        const auto it = std::find_if(table.begin(), table.end(),
                                     [&](const auto& r) { return r.first.first == uniqueid; });
        EXPECT_NE(it, table.end()) << uniqueid;
        EXPECT_EQ(std::count_if(table.begin(), table.end(),
                                [&](const auto& r) { return r.first.first == uniqueid; }),
                  1);
        return it->second;
    }
    // Reads the file afresh, so a test can compare what was saved with what paired_certs holds in
    // memory.
    strevalix_host::PairedCerts on_disk() { return strevalix_host::load_paired(cfg()).certs; }
    // Each call overwrites the same c.der file and reads it back at once, so calls must not
    // overlap.
    strevalix_host::CertDer der_of(const ClientCert& c) {
        const auto r = run({"/usr/bin/openssl", "x509", "-in", c.cert.string(), "-outform", "DER",
                            "-out", (dir.path() / "c.der").string()},
                           current_env());
        EXPECT_EQ(r.status, 0);
        const std::string bytes = file_text(dir.path() / "c.der");
        return strevalix_host::CertDer(bytes.begin(), bytes.end());
    }

    ClientCert client_cert, other_cert;
    std::unique_ptr<strevalix_host::Runtime> front;
};

TEST_F(GamestreamPairing, AnHonestClientPairsAndIsTrustedOverHttps) {
    // The level is set before any thread logs.
    LogCapture log(strevalix::log::Level::Trace);
    start_front();
    auto moonlight = client("honest", client_cert);
    EXPECT_FALSE(pin_pending());
    // The call pair() blocks in its first request until the PIN arrives, so it needs its own
    // thread while deliver posts from this one.
    auto verdict = std::async(std::launch::async, [&] { return moonlight.pair("5174"); });
    deliver("5174");
    ASSERT_EQ(verdict.get(), 1);
    EXPECT_TRUE(moonlight.host_checked());
    // The client must have received the very certificate that the front's identity holds.
    EXPECT_EQ(moonlight.host_cert_pem(), app().identity.cert_pem);
    EXPECT_FALSE(pin_pending());
    // One attempt per record: it is gone after the verdict.
    EXPECT_EQ(records(), 0u);

    const PairReply confirm = moonlight.request("uniqueid=honest&phrase=pairchallenge", true);
    EXPECT_EQ(confirm.body, SHORT_ACCEPTANCE);
    const PairReply info = moonlight.fetch("/serverinfo?uniqueid=honest", true);
    EXPECT_NE(info.body.find("<PairStatus>1</PairStatus>"), std::string::npos) << info.body;
    // One pairing is checked in three places: the front's answer to the client, the file on disk
    // and the list of the management API.
    EXPECT_EQ(on_disk(), strevalix_host::PairedCerts{der_of(client_cert)});
    const json listed = json::parse(get("/api/v1/clients").body);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["fingerprint"], client_cert.fingerprint);

    // Nothing secret reached the log, at any level and in any form.
    const std::string pin_key_hex = [&] {
        // Rebuilds the key both sides derive from the PIN: SHA-256 over the salt followed by the
        // ASCII digits, cut to its first 16 bytes.
        ByteString salted = moonlight.salt();
        salted.insert(salted.end(), {'5', '1', '7', '4'});
        ByteString key = sha256_of({salted});
        key.resize(16);
        return hex_of(key);
    }();
    const std::string pem = file_text(client_cert.cert);
    // Skips the BEGIN line, which is no secret and the same for every certificate, and takes 40
    // characters of the base64 text after it.
    const std::string pem_line = pem.substr(pem.find('\n') + 1, 40);
    ByteString pem_bytes(pem.begin(), pem.end());
    const ByteString& secret = moonlight.pairing_secret();
    // The first 16 bytes of the payload are the host's secret; what follows them is its signature.
    const std::string server_secret_hex = hex_of(ByteString(secret.begin(), secret.begin() + 16));
    // With an empty log the loop below would check nothing and still pass.
    ASSERT_FALSE(log.lines().empty());
    // A line without a space is searched whole, since npos + 1 wraps around to 0.
    for (const auto& line : log.lines()) {
        // After the timestamp, whose digits may hold "5174" by chance.
        const std::string_view text = std::string_view(line).substr(line.find(' ') + 1);
        // Long values are searched by their beginning, so a log line that holds a shortened copy
        // is still caught as long as the searched length is in it.
        for (const std::string& needle :
             {std::string("5174"), hex_of(moonlight.salt()), pin_key_hex, pem_line,
              hex_of(pem_bytes).substr(0, 64), hex_of(der_of(client_cert)).substr(0, 64),
              server_secret_hex, moonlight.last_query().substr(0, 60)}) {
            EXPECT_EQ(text.find(needle), std::string_view::npos) << line;
        }
    }
}

// The client derives its key from 1111 and the host from 2222. Phase one still succeeds, as the
// PIN does not enter into the certificate exchange, and the mismatch first shows when the client
// checks the host. The test carries on regardless to see the host's own verdict: the hash fails,
// while the signature holds because it is made with the client's RSA key and not with the PIN.
TEST_F(GamestreamPairing, AWrongPinFailsTheClientsCheckAndThePhaseFour) {
    start_front();
    auto moonlight = client("wrong", client_cert);
    auto first = std::async(std::launch::async, [&] { return moonlight.get_server_cert("1111"); });
    deliver("2222");
    ASSERT_TRUE(first.get());
    ASSERT_TRUE(moonlight.send_challenge());
    ASSERT_TRUE(moonlight.send_challenge_response());
    EXPECT_FALSE(moonlight.host_checked());
    LogCapture log;
    EXPECT_EQ(moonlight.send_pairing_secret(), 0);
    EXPECT_EQ(
        log.count("pairing phase 4 — FAILED (PIN/cert) uniqueid=wrong hash_ok=false sig_ok=true"),
        1u)
        << ::testing::PrintToString(log.lines());
    // A failed verdict uses up the record just as a good one does, so a second guess has to start
    // again from phase one with a new PIN entry.
    EXPECT_EQ(records(), 0u);
    // Sixteen bytes are a full challenge, so the refusal comes from the missing session and not
    // from the length.
    EXPECT_EQ(moonlight.send_raw("clientchallenge", ByteString(16, 1)).body, SHORT_REFUSAL);
    EXPECT_TRUE(log.saw("no pairing session"));
    EXPECT_EQ(app().paired_certs.count(), 0u);
}

// The only waiter receives the PIN, recovers it offline from the host's
// answers to random steps, and tries again with a good hash.
TEST_F(GamestreamPairing, ARecoveredPinIsWorthNothing) {
    start_front();
    auto attacker = client("attacker", other_cert);
    auto first = std::async(std::launch::async, [&] { return attacker.get_server_cert("0000"); });
    deliver("8391");
    ASSERT_TRUE(first.get());
    // These bytes are sent as if they were ciphertext. The host decrypts them with its own key,
    // and the search below repeats that decryption for each candidate PIN.
    const ByteString random_challenge = random_of(16);
    const PairReply two = attacker.send_raw("clientchallenge", random_challenge);
    // The 48 bytes are the encrypted SHA-256 hash of 32 bytes followed by the host's challenge of
    // 16 bytes.
    ASSERT_EQ(two.payload.size(), 48u);
    // The host does not judge the hash at this step: it stores it and answers with its secret and
    // signature. The secret is the last piece the search below needs.
    const PairReply three = attacker.send_raw("serverchallengeresp", random_of(32));
    ASSERT_GT(three.payload.size(), 16u);
    const ByteString server_secret(three.payload.begin(), three.payload.begin() + 16);
    const ByteString host_signature = signature_of_pem(app().identity.cert_pem);
    std::string recovered;
    // Tries the four-digit PINs from 0000 to 9999. For each one it derives the key, decrypts the
    // host's answer and its own challenge, and hashes challenge, certificate signature and host
    // secret. With 8391 the hash equals the first 32 bytes of the decrypted answer. The %04d
    // format keeps leading zeros, so 7 is tried as 0007.
    for (int n = 0; n < 10000 && recovered.empty(); ++n) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%04d", n);
        attacker.use_pin(digits);
        const ByteString plain = aes_ecb(attacker.key(), two.payload, false);
        const ByteString challenge = aes_ecb(attacker.key(), random_challenge, false);
        if (sha256_of({challenge, host_signature, server_secret}) ==
            ByteString(plain.begin(), plain.begin() + 32))
            recovered = digits;
    }
    ASSERT_EQ(recovered, "8391");
    // Returns a copy made under the lock, so the values before and after can be compared without
    // holding it.
    const auto stored = [&] {
        std::lock_guard lock(app().pairing_sessions.mutex);
        return record_of("attacker").client_hash.get();
    };
    const ByteString hash_before = stored();
    // The good hash for the host's challenge of step two.
    attacker.use_pin(recovered);
    // Decrypts the answer of step two with the recovered PIN to get the host's challenge, without
    // which fresh_client_hash could not give a matching hash.
    attacker.learn_challenge(two.payload);
    LogCapture log;
    const PairReply again = attacker.send_raw("serverchallengeresp", attacker.fresh_client_hash());
    EXPECT_EQ(again.body, SHORT_REFUSAL);
    EXPECT_TRUE(log.saw("serverchallengeresp already answered for this pairing session"));
    // The refused step must leave the stored hash as it was. The record therefore still holds the
    // random bytes sent first, and phase four cannot match them even with the right PIN in hand.
    EXPECT_EQ(stored(), hash_before);
    EXPECT_EQ(attacker.send_pairing_secret(), 0);
    EXPECT_EQ(app().paired_certs.count(), 0u);
    EXPECT_EQ(records(), 0u);
}

// The certificate is removed before the captured query is sent again. Without that step the client
// would be listed anyway, and a replay that added it again would go unnoticed.
TEST_F(GamestreamPairing, AReplayedPhaseFourAfterUnpairingFindsNoSession) {
    start_front();
    auto moonlight = client("replay", client_cert);
    auto verdict = std::async(std::launch::async, [&] { return moonlight.pair("9045"); });
    deliver("9045");
    ASSERT_EQ(verdict.get(), 1);
    const std::string captured = moonlight.last_query();
    EXPECT_EQ(del("/api/v1/clients/" + client_cert.fingerprint).status, 204u);
    LogCapture log;
    EXPECT_EQ(moonlight.request(captured).body, SHORT_REFUSAL);
    EXPECT_TRUE(log.saw("pair handler error error=no pairing session uniqueid=replay"))
        << ::testing::PrintToString(log.lines());
    EXPECT_EQ(app().paired_certs.count(), 0u);
    EXPECT_TRUE(on_disk().empty());
    const PairReply info = moonlight.fetch("/serverinfo", true);
    EXPECT_NE(info.body.find("<PairStatus>0</PairStatus>"), std::string::npos) << info.body;
}

TEST_F(GamestreamPairing, AFailedSaveLeavesTheClientUnpaired) {
    start_front();
    auto moonlight = client("disk", client_cert);
    // The save of the first pairing fails as on a full disk.
    strevalix_host::write_faults::install(
        [](std::string_view name) { return name == "paired.json" ? ENOSPC : 0; });
    auto verdict = std::async(std::launch::async, [&] { return moonlight.pair("3141"); });
    deliver("3141");
    // The PIN was right, yet the client is told 0: pairing counts once it is saved. The memory
    // count and PairStatus below confirm that the front does not trust a certificate it could not
    // write.
    EXPECT_EQ(verdict.get(), 0);
    strevalix_host::write_faults::clear();
    EXPECT_EQ(app().paired_certs.count(), 0u);
    const PairReply info = moonlight.fetch("/serverinfo", true);
    EXPECT_NE(info.body.find("<PairStatus>0</PairStatus>"), std::string::npos) << info.body;

    // Paired for real, then an unpairing whose save fails keeps it listed.
    auto again = std::async(std::launch::async, [&] { return moonlight.pair("2718"); });
    // The fault is gone and this is a complete new attempt, with its own PIN and its own wait.
    deliver("2718");
    ASSERT_EQ(again.get(), 1);
    // The hook gets the name of the file and returns the error to raise, or 0 to let the write
    // through, so files other than paired.json are still saved.
    strevalix_host::write_faults::install(
        [](std::string_view name) { return name == "paired.json" ? ENOSPC : 0; });
    const Curl refused = del("/api/v1/clients/" + client_cert.fingerprint);
    strevalix_host::write_faults::clear();
    EXPECT_EQ(refused.status, 500u);
    EXPECT_NE(refused.body.find("could not persist paired clients: "), std::string::npos)
        << refused.body;
    // Memory and disk must agree after the failed removal, otherwise the client would be gone now
    // and back after a restart.
    EXPECT_EQ(json::parse(get("/api/v1/clients").body).size(), 1u);
    EXPECT_EQ(on_disk().size(), 1u);
}

TEST_F(GamestreamPairing, TheGateHoldsFourAndLetsHangUpsGo) {
    // Three seconds must cover the checks made while four handshakes wait, and they keep the test
    // short, since those four end by running out of time.
    start_front(3s);
    LogCapture log;
    std::vector<std::future<bool>> waiting;
    std::vector<PairingClient> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(client("gate" + std::to_string(i), client_cert));
        clients.back().source_address = "127.0.0." + std::to_string(i + 1);
    }
    for (int i = 0; i < 4; ++i)
        waiting.push_back(
            std::async(std::launch::async, [&, i] { return clients[i].get_server_cert("1234"); }));
    wait_waiting(4);
    // Runs on the test thread, since the fifth handshake is refused at once and does not wait for
    // a PIN.
    EXPECT_FALSE(clients[4].get_server_cert("1234"));
    EXPECT_EQ(log.count("pairing: too many handshakes awaiting a PIN — refusing"), 1u);
    const Curl several = post_json(PAIR_PIN_ROUTE, R"({"pin":"1234"})");
    EXPECT_EQ(several.status, 409u);
    // The backslashes are part of the expected text: the body is compared as raw JSON, where the
    // inner quotes are escaped.
    EXPECT_EQ(several.body,
              R"({"error":"more than one pairing handshake is waiting for a PIN — name the one )"
              R"(it is for: set \"handshake\" to its id from GET /api/v1/pair"})");
    // The ambiguous PIN was handed to nobody, so the four requests fail when their wait ends and
    // give their places back.
    for (auto& w : waiting) EXPECT_FALSE(w.get());
    EXPECT_EQ(app().pin_gate.waiting.load(), 0u);
}

TEST_F(GamestreamPairing, EachStepRefusesWhatItCannotUse) {
    start_front();
    // Thirty-two hex digits make a salt of 16 bytes. The table below cuts it to 30 digits, which
    // is 15 bytes and too short, and to 31, which is not a whole number of bytes.
    const std::string salt(32, 'a');
    const auto pem_hex = [&](const fs::path& cert) {
        const std::string pem = file_text(cert);
        return hex_of(ByteString(pem.begin(), pem.end()));
    };
    const std::string rsa_pem = pem_hex(client_cert.cert);
    const std::string ec_pem = pem_hex(trusted.cert);  // an EC key
    const std::string der_hex = hex_of(der_of(client_cert));
    // A whole certificate with three bytes after it, in one PEM block.
    const std::string trailing_pem = [&] {
        ByteString der = der_of(client_cert);
        der.insert(der.end(), {0x00, 0x01, 0x02});
        const std::string pem = certificate_pem(der);
        return hex_of(ByteString(pem.begin(), pem.end()));
    }();
    // One request with the exact body expected and the start of the error text that follows "pair
    // handler error error=" in the log.
    struct Case {
        std::string query;
        std::string body;
        std::string logged;  // "" when no WARN line is expected
    };
    // No case may get as far as waiting for a PIN, since nobody posts one here. The last three
    // show an order in the front: the session is looked up before the value is parsed, so even the
    // invalid hex "zz" is reported as a missing session.
    const Case without_record[] = {
        {"uniqueid=e", SHORT_REFUSAL, ""},
        {"uniqueid=e&phrase=getservercert&salt=" + salt, SHORT_REFUSAL, ""},
        {"phrase=pairchallenge", SHORT_ACCEPTANCE, ""},
        {"uniqueid=e&phrase=getservercert&salt=" + salt.substr(2) + "&clientcert=" + rsa_pem,
         SHORT_REFUSAL, "salt too short"},
        {"uniqueid=e&phrase=getservercert&salt=" + salt.substr(1) + "&clientcert=" + rsa_pem,
         SHORT_REFUSAL, "salt hex: odd number of hex digits (31)"},
        {"uniqueid=e&phrase=getservercert&salt=" + salt + "&clientcert=" + rsa_pem + "x",
         SHORT_REFUSAL, "clientcert hex: odd number of hex digits"},
        {"uniqueid=e&phrase=getservercert&salt=" + salt + "&clientcert=" + der_hex, SHORT_REFUSAL,
         "client cert pem: "},
        {"uniqueid=e&phrase=getservercert&salt=" + salt + "&clientcert=" + ec_pem, SHORT_REFUSAL,
         "client rsa pubkey: not an RSA key"},
        {"uniqueid=e&phrase=getservercert&salt=" + salt + "&clientcert=" + trailing_pem,
         SHORT_REFUSAL, "parse client x509: 3 bytes after the certificate"},
        {"uniqueid=e&clientchallenge=zz", SHORT_REFUSAL, "no pairing session"},
        {"uniqueid=e&serverchallengeresp=00", SHORT_REFUSAL, "no pairing session"},
        {"uniqueid=e&clientpairingsecret=", SHORT_REFUSAL, "no pairing session"},
    };
    LogCapture log;
    auto raw = client("e", client_cert);
    for (const auto& c : without_record) {
        // Cleared for each case, so the counts below belong to a single request.
        log.clear();
        const PairReply r = raw.request(c.query);
        EXPECT_EQ(r.http_status, 200) << c.query.substr(0, 80);
        EXPECT_EQ(r.body, c.body) << c.query.substr(0, 80);
        const auto logged = log.lines();
        const auto warns = log.count("pair handler error");
        if (c.logged.empty()) {
            EXPECT_EQ(warns, 0u) << c.query.substr(0, 80);
        } else {
            EXPECT_EQ(warns, 1u) << c.query.substr(0, 80);
            EXPECT_TRUE(log.saw("pair handler error error=" + c.logged))
                << c.query.substr(0, 80) << ::testing::PrintToString(logged);
        }
    }
    // The log is cleared before a request and not after it, so the lines of the last case are
    // still there.
    EXPECT_TRUE(log.saw("pair request uniqueid=e step=clientpairingsecret"));
    // None of them reached the wait for a PIN or left a record.
    EXPECT_FALSE(log.saw("awaiting PIN"));
    EXPECT_EQ(records(), 0u);

    // With a record: what each later step cannot use leaves it in place.
    auto moonlight = client("edge", client_cert);
    auto first = std::async(std::launch::async, [&] { return moonlight.get_server_cert("7788"); });
    deliver("7788");
    ASSERT_TRUE(first.get());
    // Sends a step the front cannot use and checks that the record survives it. A malformed step
    // does not use up the session, unlike a verdict in phase four.
    const auto refused = [&](const std::string& name, const std::string& hex,
                             const std::string& error) {
        log.clear();
        EXPECT_EQ(moonlight.request("uniqueid=edge&" + name + "=" + hex).body, SHORT_REFUSAL);
        EXPECT_TRUE(log.saw("pair handler error error=" + error)) << name << " " << hex;
        EXPECT_EQ(records(), 1u);
    };
    // Thirty digits are 15 bytes, one short of a block, and the 62 digits below are 31 bytes, one
    // short of a SHA-256 hash.
    refused("clientchallenge", std::string(30, '0'), "short client challenge");
    refused("clientchallenge", "abc", "clientchallenge hex: odd number of hex digits (3)");
    refused("serverchallengeresp", std::string(62, '0'), "short challenge response");
    refused("clientpairingsecret", std::string(30, '0'), "short pairing secret");
    // 17 bytes decrypt to one whole block, which is used.
    EXPECT_EQ(
        moonlight.request("uniqueid=edge&clientchallenge=" + std::string(34, '0')).payload.size(),
        48u);
    // The right secret with a signature of the wrong length.
    ASSERT_TRUE(moonlight.send_challenge());
    // The short response refused earlier did not count as the answer to the challenge, so phase
    // three is still open and a proper response is accepted now.
    ASSERT_TRUE(moonlight.send_challenge_response());
    ASSERT_TRUE(moonlight.host_checked());
    ByteString secret = moonlight.client_secret();
    // Keeps the 16 bytes of the secret and fills up with ones to 271 bytes. That leaves 255 bytes
    // for the signature, one fewer than an RSA-2048 signature has, so the hash matches and the
    // signature does not.
    secret.resize(16 + 255, 1);
    log.clear();
    EXPECT_EQ(moonlight.send_raw("clientpairingsecret", secret).body, FULL_REFUSAL);
    EXPECT_TRUE(
        log.saw("pairing phase 4 — FAILED (PIN/cert) uniqueid=edge hash_ok=true "
                "sig_ok=false"));
    EXPECT_EQ(records(), 0u);

    // A phase four without phase three: no hash to match.
    auto skipping = client("skip", client_cert);
    auto again = std::async(std::launch::async, [&] { return skipping.get_server_cert("1"); });
    // The route takes a PIN of a single digit as well.
    deliver("1");
    ASSERT_TRUE(again.get());
    log.clear();
    // The length is right, so the step reaches the checks and is not refused as too short. A
    // record that holds no client hash must count as a mismatch.
    EXPECT_EQ(skipping.send_raw("clientpairingsecret", ByteString(16 + 256, 2)).body, FULL_REFUSAL);
    EXPECT_TRUE(log.saw("hash_ok=false sig_ok=false"));
    EXPECT_EQ(app().paired_certs.count(), 0u);
}

TEST_F(GamestreamPairing, AClientThatHangsUpStopsWaiting) {
    // The wait of 120 seconds is far longer than the limits of 15 seconds below, so a place that
    // becomes free in that time was freed by the client leaving and not by the wait running out.
    start_front(120s);
    LogCapture log;
    auto leaving = client("leaving", client_cert);
    // The client gives up after one second, which must still be long enough for it to be seen
    // waiting.
    leaving.timeout_secs = 1;
    auto gone = std::async(std::launch::async, [&] { return leaving.get_server_cert("1234"); });
    wait_waiting(1);
    EXPECT_FALSE(gone.get());
    // Long before its wait would have ended.
    wait_waiting(0, 15s);
    EXPECT_FALSE(pin_pending());
    // The log says the client left, not that no PIN came in time.
    EXPECT_TRUE(wait_until(
        [&] {
            return log.count("pairing phase 1 — the client left before a PIN was submitted") == 1;
        },
        15s));
    EXPECT_EQ(log.count("no PIN submitted within 300s"), 0u);
    // Its place is free and no PIN is handed to nobody.
    EXPECT_EQ(post_json(PAIR_PIN_ROUTE, R"({"pin":"1234"})").status, 409u);
}

// What a stranger's step could change in the device's record.
struct RecordState {
    // Copies rather than references, so two snapshots can be compared after the lock is released.
    // The defaulted comparison takes in each field, including one added later.
    ByteString aes_key, server_secret, server_challenge, client_hash;
    bool answered = false;
    bool operator==(const RecordState&) const = default;
};

// Real clients all send the same uniqueid; a stranger on another address
// sends its own garbage steps with it at every point of a real pairing.
TEST_F(GamestreamPairing, AStrangersStepsAtEachPointLeaveTheDevicesPairingAlone) {
    start_front();
    const std::string shared_id = "0123456789ABCDEF";
    auto device = client_at(shared_id, client_cert, "127.0.0.1");
    auto stranger = client_at(shared_id, other_cert, "127.0.0.2");
    const auto state = [&] {
        std::lock_guard lock(app().pairing_sessions.mutex);
        // This also checks that the shared uniqueid still has a single record, so a step that
        // created a second one would fail the test.
        const auto& r = record_of(shared_id);
        return RecordState{r.aes_key.get(), r.server_secret.get(), r.server_challenge.get(),
                           r.client_hash.get(), r.answered};
    };
    LogCapture log;
    // Each of the stranger's steps is refused and changes nothing.
    const auto strike = [&](const std::string& when) {
        const RecordState before = state();
        // These are the full lengths the three steps require, so a refusal is due to the sender's
        // address and not to the size of the value.
        for (const auto& [name, size] :
             std::vector<std::pair<std::string, std::size_t>>{{"clientchallenge", 16},
                                                              {"serverchallengeresp", 32},
                                                              {"clientpairingsecret", 16 + 256}}) {
            log.clear();
            EXPECT_EQ(stranger.send_raw(name, random_of(size)).body, SHORT_REFUSAL)
                << when << " " << name;
            EXPECT_TRUE(
                log.saw("pair handler error error=request from 127.0.0.2, not the "
                        "address that began this pairing session uniqueid=" +
                        shared_id))
                << when << " " << name << ::testing::PrintToString(log.lines());
            EXPECT_EQ(state(), before) << when << " " << name;
        }
    };
    auto first = std::async(std::launch::async, [&] { return device.get_server_cert("6021"); });
    deliver("6021");
    ASSERT_TRUE(first.get());
    // The strikes fall after phases one, two and three, because the record holds something new
    // each time: first the key, then the host's challenge, then the client's hash and the answered
    // mark.
    strike("after the certificate exchange");
    ASSERT_TRUE(device.send_challenge());
    strike("after the challenge");
    ASSERT_TRUE(device.send_challenge_response());
    ASSERT_TRUE(device.host_checked());
    strike("after the challenge response");

    // Once the host has signed its secret, a new challenge is refused even
    // from the device's address: it would leave the device's hash unmatched.
    const RecordState answered = state();
    log.clear();
    EXPECT_EQ(device.send_raw("clientchallenge", random_of(16)).body, SHORT_REFUSAL);
    EXPECT_TRUE(
        log.saw("pair handler error error=clientchallenge after the challenge response "
                "was answered"))
        << ::testing::PrintToString(log.lines());
    EXPECT_EQ(state(), answered);

    // The pairing completes although nine steps from the other address and one late challenge were
    // refused in between.
    EXPECT_EQ(device.send_pairing_secret(), 1);
    EXPECT_EQ(on_disk(), strevalix_host::PairedCerts{der_of(client_cert)});
    const PairReply info = device.fetch("/serverinfo", true);
    EXPECT_NE(info.body.find("<PairStatus>1</PairStatus>"), std::string::npos) << info.body;
    EXPECT_EQ(records(), 0u);
}

// A stranger parks certificate exchanges from one address while a device
// on another pairs: the stranger holds one place, the operator sees both
// and names the device's.
TEST_F(GamestreamPairing, AStrangerHoldsOnePlaceAndTheNamedPinReachesTheDevice) {
    // The parked handshake has to stay in place through the whole test, so the wait must not run
    // out before the end.
    start_front(120s);
    LogCapture log;
    std::vector<PairingClient> strangers;
    // The vector is complete before the threads start, as each of them keeps a reference to its
    // element.
    for (int i = 0; i < 4; ++i) {
        strangers.push_back(client_at("0123456789ABCDEF", other_cert, "127.0.0.2"));
    }
    std::vector<std::future<bool>> parked;
    for (auto& s : strangers)
        parked.push_back(
            std::async(std::launch::async, [&s] { return s.get_server_cert("0000"); }));
    // Three of the four come back refused at once; one waits.
    const auto is_ready = [](std::future<bool>& f) {
        // A wait of zero asks for the state without blocking. It must not be used on a future
        // whose result has been taken, which is why the spent ones are erased below before the
        // list is used again.
        return f.wait_for(0s) == std::future_status::ready;
    };
    ASSERT_TRUE(wait_until(
        [&] { return std::count_if(parked.begin(), parked.end(), is_ready) == 3; }, 30s, 10ms));
    for (auto& f : parked) {
        if (is_ready(f)) {
            EXPECT_FALSE(f.get());
        }
    }
    std::erase_if(parked, [](std::future<bool>& f) { return !f.valid(); });
    ASSERT_EQ(parked.size(), 1u);
    EXPECT_EQ(log.count("pairing: too many handshakes awaiting a PIN — refusing"), 3u);
    wait_waiting(1);

    auto device = client_at("0123456789ABCDEF", client_cert, "127.0.0.1");
    auto verdict = std::async(std::launch::async, [&] { return device.pair("3377"); });
    wait_waiting(2);
    const json status = json::parse(get("/api/v1/pair").body);
    EXPECT_EQ(status["pin_pending"], true);
    ASSERT_EQ(status["handshakes"].size(), 2u) << status;
    // The list is expected in order of arrival: the stranger was seen waiting before the device
    // began, so it comes first.
    const json& stranger_wait = status["handshakes"][0];
    const json& device_wait = status["handshakes"][1];
    EXPECT_EQ(stranger_wait["address"], "127.0.0.2");
    EXPECT_EQ(stranger_wait["fingerprint"], other_cert.fingerprint);
    EXPECT_EQ(device_wait["address"], "127.0.0.1");
    EXPECT_EQ(device_wait["fingerprint"], client_cert.fingerprint);
    // Both send the same uniqueid, so the id of the handshake is what lets the operator name one
    // of them.
    EXPECT_NE(stranger_wait["id"], device_wait["id"]);

    // Unnamed, the PIN reaches nobody.
    const Curl unnamed = post_json(PAIR_PIN_ROUTE, R"({"pin":"3377"})");
    EXPECT_EQ(unnamed.status, 409u);
    // The body is searched as raw JSON, so the quotes around handshake appear with their
    // backslashes.
    EXPECT_NE(unnamed.body.find("set \\\"handshake\\\" to its id from GET /api/v1/pair"),
              std::string::npos)
        << unnamed.body;
    const Curl named =
        post_json(PAIR_PIN_ROUTE, R"({"pin":"3377","handshake":")" +
                                      device_wait["id"].get<std::string>() + R"("})");
    EXPECT_EQ(named.status, 204u) << named.body;
    ASSERT_EQ(verdict.get(), 1);
    EXPECT_EQ(app().paired_certs.count(), 1u);
    const PairReply info = device.fetch("/serverinfo", true);
    EXPECT_NE(info.body.find("<PairStatus>1</PairStatus>"), std::string::npos) << info.body;

    // The stranger got nothing and still waits, alone in the list; the
    // device's id is spent.
    const json after = json::parse(get("/api/v1/pair").body);
    ASSERT_EQ(after["handshakes"].size(), 1u) << after;
    EXPECT_EQ(after["handshakes"][0]["id"], stranger_wait["id"]);
    // A timeout means the request is still open: neither the unnamed PIN nor the one for the
    // device has ended it.
    EXPECT_EQ(parked[0].wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(post_json(PAIR_PIN_ROUTE, R"({"pin":"3377","handshake":")" +
                                            device_wait["id"].get<std::string>() + R"("})")
                  .status,
              404u);
    // Stopping the front hangs up on it.
    front.reset();
    // Returns soon because the connection is gone; with the front still running it could block
    // until the wait of 120 seconds was over.
    EXPECT_FALSE(parked[0].get());
}

// Two devices of one make (one `uniqueid`) pair at once from two
// addresses, each with the PIN named for it, their steps interleaved:
// each handshake keeps its own record, and both devices pair.
TEST_F(GamestreamPairing, TwoDevicesWithOneUniqueidPairSideBySide) {
    start_front();
    const std::string shared_id = "0123456789ABCDEF";
    auto first = client_at(shared_id, client_cert, "127.0.0.1");
    auto second = client_at(shared_id, other_cert, "127.0.0.3");
    auto first_cert = std::async(std::launch::async, [&] { return first.get_server_cert("1111"); });
    wait_waiting(1);
    auto second_cert =
        std::async(std::launch::async, [&] { return second.get_server_cert("2222"); });
    wait_waiting(2);
    const json status = json::parse(get("/api/v1/pair").body);
    ASSERT_EQ(status["handshakes"].size(), 2u) << status;
    for (const json& h : status["handshakes"]) {
        // The ids are not known in advance, so the address decides which PIN goes with which
        // handshake. Exchanged PINs would give client and host different keys, and host_checked
        // would fail for both.
        const std::string pin = h["address"] == "127.0.0.1" ? "1111" : "2222";
        const Curl c = post_json(PAIR_PIN_ROUTE, R"({"pin":")" + pin + R"(","handshake":")" +
                                                     h["id"].get<std::string>() + R"("})");
        EXPECT_EQ(c.status, 204u) << c.body;
    }
    ASSERT_TRUE(first_cert.get());
    ASSERT_TRUE(second_cert.get());
    // Two records under one uniqueid show that the id alone is not the key of the table.
    EXPECT_EQ(records(), 2u);
    // The steps alternate on purpose. If the devices shared a record, the second challenge would
    // replace the first one's state and the first device's check of the host would fail.
    ASSERT_TRUE(first.send_challenge());
    ASSERT_TRUE(second.send_challenge());
    ASSERT_TRUE(first.send_challenge_response());
    ASSERT_TRUE(second.send_challenge_response());
    EXPECT_TRUE(first.host_checked());
    EXPECT_TRUE(second.host_checked());
    EXPECT_EQ(first.send_pairing_secret(), 1);
    EXPECT_EQ(second.send_pairing_secret(), 1);
    EXPECT_EQ(app().paired_certs.count(), 2u);
    EXPECT_EQ(records(), 0u);
}

}  // namespace
}  // namespace sxtest
