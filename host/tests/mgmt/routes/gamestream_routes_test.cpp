// The GameStream pairing and paired-clients routes: the PIN submission's
// refusals, the listing of certificates made by openssl, and unpairing.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "gamestream/state/paired.hpp"
#include "routes_fixture.hpp"
#include "strevalix/hex.hpp"

namespace sxtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Sends real HTTP requests to a running host and checks the answers of the pairing and
// paired-clients routes, along with the log and the state they leave behind. Each test calls
// start() before it touches app(), then seeds the gate, the paired certificates or the launch
// session directly and lets the routes act on them. A thread owned by the fixture plays the
// handshake that waits for a PIN, and openssl makes the certificates whose fingerprints the
// requests name. Where a route changes something, the tests look at the shared state or the saved
// file as well as at the HTTP status.
constexpr const char* PIN_ROUTE = "/api/v1/pair/pin";
constexpr const char* CLIENTS = "/api/v1/clients";

class GamestreamRoutes : public RoutesTest {
  protected:
    // A handshake waiting in the gate on a thread of its own, until it
    // gets a PIN or its wait ends.
    void hold_waiter(std::chrono::steady_clock::duration wait) {
        // The io_context lives on this thread's stack and has one coroutine, so run() returns once
        // take() has finished, and a join then waits no longer than the PIN or the timeout.
        waiter = std::thread([this, wait] {
            boost::asio::io_context ctx;
            boost::asio::co_spawn(
                ctx,
                app().pin_gate.take(
                    wait, {boost::asio::ip::make_address("192.0.2.10"), std::string(64, 'c')}),
                [this](std::exception_ptr, strevalix_host::PinGate::Taken got) {
                    // An empty got.pin means the wait ended without a PIN, and taken stays unset.
                    // This handler runs on the waiter's thread, so a test may read taken only
                    // after joining it.
                    if (got.pin) taken = got.pin->get();
                });
            ctx.run();
        });
        // Spawning the thread does not mean the handshake is registered yet. Polling the gate's
        // counter makes sure that a request sent after this method finds it. The 10 s limit keeps
        // a broken gate from hanging the test; the caller's own checks then fail.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (app().pin_gate.waiting.load() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
    }
    void TearDown() override {
        // The join must come before the base TearDown, because the thread still uses the gate
        // inside app(). A std::thread destroyed while joinable would also terminate the process,
        // so this covers a test that stopped early at an ASSERT.
        if (waiter.joinable()) waiter.join();
        RoutesTest::TearDown();
    }
    // A certificate made by `openssl req` with these extra arguments.
    strevalix_host::CertDer openssl_cert(const std::string& name, std::vector<std::string> extra) {
        // Both file names come from name, so two certificates in one test need different names or
        // the second overwrites the first.
        const auto key = dir.path() / (name + ".key");
        const auto der = dir.path() / (name + ".der");
        // With -nodes the key is written without a passphrase, so openssl does not stop to ask for
        // one. Callers pass -subj in extra for the same reason: it replaces the questions about
        // the subject.
        std::vector<std::string> argv = {"/usr/bin/openssl", "req",      "-x509",   "-nodes",
                                         "-newkey",          "rsa:2048", "-keyout", key.string(),
                                         "-outform",         "DER",      "-out",    der.string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const auto r = run(argv, current_env());
        // EXPECT rather than ASSERT, since the ASSERT macros return without a value and cannot be
        // used in a function that returns a certificate.
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string bytes = file_text(der);
        return strevalix_host::CertDer(bytes.begin(), bytes.end());
    }

    // A self-signed certificate by `openssl ca`, which takes any validity
    // period and keeps the subject as written.
    strevalix_host::CertDer openssl_ca_cert(const std::string& subject, const std::string& start,
                                            const std::string& end) {
        const auto ca = dir.path() / "ca";
        fs::create_directories(ca / "new");
        // This temporary stream creates an empty file and closes it at once. `openssl ca` needs
        // its database file to exist before the first certificate is issued.
        std::ofstream(ca / "index.txt");
        std::ofstream(ca / "serial") << "01\n";
        // The [any] policy section is empty, so no subject field is required or compared. Fields a
        // policy does not name would normally be dropped from the certificate; -preserveDN below
        // keeps them, in their order.
        std::ofstream(ca / "ca.cnf")
            << "[ca]\ndefault_ca=own\n[own]\ndatabase=" + (ca / "index.txt").string() +
                   "\nnew_certs_dir=" + (ca / "new").string() +
                   "\nserial=" + (ca / "serial").string() +
                   "\ndefault_md=sha256\npolicy=any\n"
                   "unique_subject=no\n[any]\n";
        const auto key = (ca / "k.pem").string(), csr = (ca / "r.csr").string(),
                   pem = (ca / "c.pem").string(), der = (ca / "c.der").string();
        // The order matters, since each command reads what the one before it wrote: a request with
        // a new key, a certificate signed with that same key, then its conversion from PEM to DER.
        // -batch suppresses the confirmation questions.
        for (const auto& argv : std::vector<std::vector<std::string>>{
                 {"/usr/bin/openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout",
                  key, "-subj", subject, "-out", csr},
                 {"/usr/bin/openssl", "ca", "-batch", "-config", (ca / "ca.cnf").string(),
                  "-selfsign", "-keyfile", key, "-in", csr, "-startdate", start, "-enddate", end,
                  "-preserveDN", "-notext", "-out", pem},
                 {"/usr/bin/openssl", "x509", "-in", pem, "-outform", "DER", "-out", der}}) {
            const auto r = run(argv, current_env());
            EXPECT_EQ(r.status, 0) << r.err;
        }
        const std::string bytes = file_text(der);
        return strevalix_host::CertDer(bytes.begin(), bytes.end());
    }

    std::thread waiter;
    // Set by the waiter's thread and read after the join. Unset means that no PIN arrived.
    std::optional<std::string> taken;
};

// No handshake waits during this test, so a submission that passes the checks ends in 409, or in
// 404 if it names a handshake. The other statuses show the order of the checks: "12a4" with a
// handshake id gives 400 and not 404, so the PIN is judged before the id is looked up.
TEST_F(GamestreamRoutes, PinSubmissionsAreCheckedBeforeTheGate) {
    start();
    struct Case {
        std::string content_type;
        std::string body;
        unsigned status;
        // An empty fragment is found at position 0 of any text, so those rows check just the
        // status and that an error text exists.
        std::string error;  // a fragment of the answer's error text
    };
    // The length limit is tested on both sides: 17 digits are refused with 400, while 16 digits
    // pass the check and reach the 409. A number in place of the string is a 422, as the type is
    // wrong before the digits matter. An array is accepted as well, with the PIN first and the
    // handshake id second.
    const Case cases[] = {
        {JSON_TYPE, R"({"pin":""})", 400, "pin must be 1-16 ASCII digits"},
        {JSON_TYPE, R"({"pin":"  \n "})", 400, "pin must be 1-16 ASCII digits"},
        {JSON_TYPE, R"({"pin":"12 34"})", 400, "pin must be 1-16 ASCII digits"},
        {JSON_TYPE, R"({"pin":"12345678901234567"})", 400, "pin must be 1-16 ASCII digits"},
        {JSON_TYPE, R"({"pin":"+123"})", 400, "pin must be 1-16 ASCII digits"},
        {JSON_TYPE, R"({"pin":"12a4"})", 400, "pin must be 1-16 ASCII digits"},
        {JSON_TYPE, R"({"pin":"١٢٣٤"})", 400, "pin must be 1-16 ASCII digits"},
        {JSON_TYPE, R"({"pin":1234})", 422, "pin"},
        {JSON_TYPE, R"({})", 422, "pin"},
        {JSON_TYPE, R"({"pin":)", 400, ""},
        {"Content-Type: text/plain", R"({"pin":"1234"})", 415, ""},
        // Well-formed, but nobody waits.
        {JSON_TYPE, R"({"pin":"1234"})", 409, "no pairing handshake is waiting for a PIN"},
        {JSON_TYPE, R"(["1234"])", 409, "no pairing handshake is waiting for a PIN"},
        {JSON_TYPE, R"({"pin":"1234567890123456"})", 409, "no pairing handshake is waiting"},
        // A handshake named: checked after the PIN, 404 when it does not wait.
        {JSON_TYPE, R"({"pin":"12a4","handshake":"3fa2c1d0"})", 400, "pin must be 1-16"},
        {JSON_TYPE, R"({"pin":"1234","handshake":7})", 422, "handshake"},
        {JSON_TYPE, R"({"pin":"1234","handshake":"3fa2c1d0"})", 404,
         "no pairing handshake with that id is waiting for a PIN"},
        {JSON_TYPE, R"(["1234","3fa2c1d0"])", 404, "no pairing handshake with that id"},
        {JSON_TYPE, R"({"pin":"1234","handshake":null})", 409, "no pairing handshake is waiting"},
    };
    for (const auto& c : cases) {
        const Curl r = call({.method = "POST",
                             .path = PIN_ROUTE,
                             .headers = {BEARER, c.content_type},
                             .body = c.body});
        EXPECT_EQ(r.status, c.status) << c.body;
        // parse() throws if the body is not JSON and at() throws if it has no "error", so a
        // refusal in another format fails the test too.
        EXPECT_NE(json::parse(r.body).at("error").get<std::string>().find(c.error),
                  std::string::npos)
            << c.body << " -> " << r.body;
    }
    // None of the submissions above may leave a pending entry behind.
    EXPECT_EQ(get("/api/v1/pair").body, R"({"pin_pending":false,"handshakes":[]})");
    // The body is a valid PIN, but no bearer header is given, so the answer is 401.
    EXPECT_EQ(call({.method = "POST", .path = PIN_ROUTE, .body = R"({"pin":"1"})"}).status, 401u);
}

TEST_F(GamestreamRoutes, APinGoesTrimmedToTheWaitingHandshake) {
    start();
    hold_waiter(20s);
    const json status = json::parse(get("/api/v1/pair").body);
    EXPECT_EQ(status["pin_pending"], true);
    // ASSERT, because indexing an empty const array on the next line would be undefined behaviour.
    ASSERT_EQ(status["handshakes"].size(), 1u);
    const json& waiting = status["handshakes"][0];
    EXPECT_EQ(waiting["address"], "192.0.2.10");
    EXPECT_EQ(waiting["fingerprint"], std::string(64, 'c'));
    EXPECT_GE(waiting["waited_secs"].get<long long>(), 0);
    // A malformed PIN, or one named for another handshake, leaves the
    // waiter alone.
    EXPECT_EQ(post_json(PIN_ROUTE, R"({"pin":"4 2"})").status, 400u);
    // An "x" before the real id gives an id that matches nothing. The PIN itself is well-formed,
    // so the 404 comes from the id alone, and the waiter keeps waiting.
    EXPECT_EQ(post_json(PIN_ROUTE, R"({"pin":"0427","handshake":"x)" +
                                       waiting["id"].get<std::string>() + R"("})")
                  .status,
              404u);
    // The JSON escapes put a space, tab, carriage return and newline around the digits, and these
    // are trimmed. The space inside "4 2" above is not, which is why that one was refused. No id
    // is given, so the PIN goes to the handshake that waits.
    const Curl ok = post_json(PIN_ROUTE, "[\" \\t0427\\r\\n\"]");
    EXPECT_EQ(ok.status, 204u);
    EXPECT_EQ(ok.body, "");
    // Joining first makes taken readable from this thread. The comparison is with a string, so the
    // leading zero must survive: "0427", not 427.
    waiter.join();
    EXPECT_EQ(taken, "0427");
    EXPECT_EQ(get("/api/v1/pair").body, R"({"pin_pending":false,"handshakes":[]})");
}

TEST_F(GamestreamRoutes, ClientsAreListedByteForByte) {
    const auto plain =
        openssl_cert("plain", {"-subj", "/CN=NVIDIA GameStream Client", "-days", "1"});
    // This subject has a two-part component (O+OU), a comma and quotes inside a value, and an
    // e-mail field. The dates lie before 1970 and after 2049, so the start must come out negative
    // and the end needs the four-digit-year form of X.509 times.
    const auto multi = openssl_ca_cert(
        "/DC=org/DC=example/O=Den+OU=Games/CN=Box, \"Ltd\"/emailAddress=a@b.example/C=DE"
        "/ST=Berlin/L=Mitte",
        "19600101000000Z", "20991231235959Z");
    // Too short to parse as a certificate. It is still stored and listed with its fingerprint,
    // with null for the subject and both dates.
    const strevalix_host::CertDer junk = {0x30, 0x03, 0x02, 0x01};
    start();
    ASSERT_TRUE(app().paired_certs.add(plain).has_value());
    ASSERT_TRUE(app().paired_certs.add(multi).has_value());
    ASSERT_TRUE(app().paired_certs.add(junk).has_value());
    ASSERT_TRUE(app().paired_certs.add(plain).has_value());
    const auto field = [&](const strevalix_host::CertDer& der, const char* what) {
        const auto path = dir.path() / "x.der";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // openssl opens it. Each call overwrites the same x.der.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(der.data()), std::streamsize(der.size()));
        const auto r = run({"/usr/bin/openssl", "x509", "-inform", "DER", "-in", path.string(),
                            "-noout", "-dateopt", "iso_8601", what},
                           current_env());
        return r.out;
    };
    // openssl's own dates, as Unix seconds by date(1).
    const auto unix_of = [&](const strevalix_host::CertDer& der, const char* what) {
        std::string text = field(der, what);
        // openssl prints a name, "=" and the date; date(1) gets what follows the "=". In the next
        // lines stoll stops at the newline after the number.
        text = text.substr(text.find('=') + 1);
        const auto r = run({"/usr/bin/date", "-u", "-d", text, "+%s"}, current_env());
        return std::stoll(r.out);
    };
    const std::string fp_plain = strevalix::sha256_hex(plain);
    // The dates of plain depend on when the test runs, so openssl and date work them out. Those of
    // multi are fixed: 1960 to 1970 is 3653 days, times 86400 gives -315619200, and 4102444799 is
    // one second before 2100. plain was added twice and appears twice, first and last, as the list
    // keeps the order of adding.
    const std::string expected =
        R"([{"fingerprint":")" + fp_plain +
        R"(","subject":"CN=NVIDIA GameStream Client","not_before_unix":)" +
        std::to_string(unix_of(plain, "-startdate")) + R"(,"not_after_unix":)" +
        std::to_string(unix_of(plain, "-enddate")) + R"(},{"fingerprint":")" +
        strevalix::sha256_hex(multi) +
        R"(","subject":"DC=org, DC=example, O=Den + OU=Games, CN=Box, \"Ltd\", )"
        R"(Email=a@b.example, C=DE, ST=Berlin, L=Mitte","not_before_unix":-315619200,)"
        R"("not_after_unix":4102444799},{"fingerprint":")" +
        strevalix::sha256_hex(junk) +
        R"(","subject":null,"not_before_unix":null,"not_after_unix":null},{"fingerprint":")" +
        fp_plain + R"(","subject":"CN=NVIDIA GameStream Client","not_before_unix":)" +
        std::to_string(unix_of(plain, "-startdate")) + R"(,"not_after_unix":)" +
        std::to_string(unix_of(plain, "-enddate")) + "}]";
    EXPECT_EQ(get(CLIENTS).body, expected);
}

TEST_F(GamestreamRoutes, UnpairingRemovesEveryCopyAndSaves) {
    const auto a = openssl_cert("a", {"-subj", "/CN=a", "-days", "1"});
    const auto b = openssl_cert("b", {"-subj", "/CN=b", "-days", "1"});
    start();
    for (const auto& der : {a, b, a}) ASSERT_TRUE(app().paired_certs.add(der).has_value());
    std::string upper = strevalix::sha256_hex(a);
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        std::string fingerprint;
        unsigned status;
        std::string error;
    };
    const std::string bad_fp =
        "fingerprint must be the 64-char hex SHA-256 of the client certificate DER";
    // The rows run in order and depend on it. The lengths 63 and 65 and the non-hex characters
    // give 400, and 64 zeros are well-formed but unknown, so 404. The first request with upper
    // removes both copies of a; the second finds none left and gets 404.
    const Case cases[] = {
        {upper.substr(1), 400, bad_fp},
        {upper + "0", 400, bad_fp},
        {"g" + upper.substr(1), 400, bad_fp},
        {"%20" + upper.substr(1), 400, bad_fp},
        {std::string(64, '0'), 404, "no paired client with that fingerprint"},
        {upper, 204, ""},
        {upper, 404, "no paired client with that fingerprint"},
    };
    LogCapture log;
    for (const auto& c : cases) {
        const Curl r = del(std::string(CLIENTS) + "/" + c.fingerprint);
        EXPECT_EQ(r.status, c.status) << c.fingerprint;
        if (c.error.empty()) {
            EXPECT_EQ(r.body, "");
        } else {
            EXPECT_EQ(r.body, json({{"error", c.error}}).dump()) << c.fingerprint;
        }
    }
    // One log line for seven requests: refused ones do not log an unpairing. The fingerprint
    // appears as it was sent, in upper case.
    EXPECT_EQ(log.count("management API: client unpaired fingerprint=" + upper), 1u)
        << ::testing::PrintToString(log.lines());
    // The snapshot shows the change in memory, and load_paired below reads it back from the
    // configuration directory, so the removal was saved too.
    EXPECT_EQ(app().paired_certs.snapshot(), strevalix_host::PairedCerts{b});
    EXPECT_EQ(strevalix_host::load_paired(dir.path() / "cfg").certs,
              strevalix_host::PairedCerts{b});
    EXPECT_EQ(json::parse(get("/api/v1/status").body)["paired_clients"], 1);
}

// The launch of an unpaired certificate ends with its pairing: launch
// session emptied, both streams' flags lowered. Another certificate's
// unpairing leaves the launch alone.
TEST_F(GamestreamRoutes, UnpairingTheLaunchingCertificateEndsItsLaunch) {
    const auto a = openssl_cert("a", {"-subj", "/CN=a", "-days", "1"});
    const auto b = openssl_cert("b", {"-subj", "/CN=b", "-days", "1"});
    start();
    for (const auto& der : {a, b}) ASSERT_TRUE(app().paired_certs.add(der).has_value());
    const std::string fp_a = strevalix::sha256_hex(a), fp_b = strevalix::sha256_hex(b);
    {
        // The lock is held in its own block and released before the request, so it cannot block a
        // handler that needs the same mutex.
        std::lock_guard lock(app().launch_session.mutex);
        strevalix_host::LaunchSession s;
        s.client_fingerprint = fp_a;
        app().launch_session.value = s;
    }
    // No stream runs here. The flags are raised by hand to see whether the unpairing lowers them.
    app().video_running = true;
    app().audio_running = true;
    LogCapture log;
    // The unrelated certificate goes first, as a launch already ended by a could no longer show
    // that b leaves it alone.
    EXPECT_EQ(del(std::string(CLIENTS) + "/" + fp_b).status, 204u);
    EXPECT_EQ(
        log.count("management API: client unpaired fingerprint=" + fp_b + " session_ended=false"),
        1u)
        << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(app().video_running);
    EXPECT_TRUE(app().audio_running);
    {
        std::lock_guard lock(app().launch_session.mutex);
        EXPECT_TRUE(app().launch_session.value.has_value());
    }
    // The launch session holds the fingerprint as sha256_hex wrote it, while the request sends it
    // in upper case, so ending the launch must not depend on letter case either.
    std::string upper = fp_a;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(del(std::string(CLIENTS) + "/" + upper).status, 204u);
    EXPECT_EQ(
        log.count("management API: client unpaired fingerprint=" + upper + " session_ended=true"),
        1u)
        << ::testing::PrintToString(log.lines());
    EXPECT_FALSE(app().video_running);
    EXPECT_FALSE(app().audio_running);
    {
        std::lock_guard lock(app().launch_session.mutex);
        EXPECT_FALSE(app().launch_session.value.has_value());
    }
    const json status = json::parse(get("/api/v1/status").body);
    EXPECT_TRUE(status["session"].is_null());
}

}  // namespace
}  // namespace sxtest
