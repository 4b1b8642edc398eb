// The GameStream front on 47989 and 47984: server information per
// transport, the trust gate against the paired store, the framework's
// answers and the reading of queries.
#include <boost/asio/co_spawn.hpp>

#include "front_support.hpp"
#include "gamestream/http_front/xml_reply.hpp"
#include "hostile_support.hpp"
#include "log_capture.hpp"

namespace {

namespace fs = std::filesystem;
namespace nvhttp = strevalix_host::nvhttp;
using strevalix_host::AppState;
using strevalix_host::CodecSupport;
using strevalix_host::Host;
using strevalix_host::IpAddress;
using strevalix_host::Result;
using sxtest::Proto;

// Shared by the probe route, which passes it to refuse_unpaired(), and by the tests that count it
// in the log, so both sides stay in step when the wording changes.
constexpr const char* kGateWarning = "probe rejected — client is not paired";

// A gated route reading one query value, as the gated routes of the API do.
nvhttp::QueryRoute probe_route() {
    // The certificate is checked before the query value is looked at, so an unpaired client gets
    // the same refusal whatever v holds. The query arrives already decoded: a malformed one is
    // answered 400 without this handler running.
    return {"/probe", [](AppState& app, const strevalix_host::http::Request& req,
                         const nvhttp::QueryParams& query) {
                if (!nvhttp::peer_is_paired(req.peer_cert, app))
                    return nvhttp::refuse_unpaired(app, req, kGateWarning);
                nvhttp::XmlReply reply("200");
                // A missing v is reported as "(none)", which lets a test tell a name that was not
                // matched from a value that was.
                reply.element("v", query.get("v").value_or("(none)"));
                return nvhttp::xml_response(std::move(reply).finish());
            }};
}

// Builds a codec mask whose probes are constants, so the mask does not depend on the graphics
// hardware of the machine running the tests. With the {true, true, false} that start() passes for
// the second probe, the server information is expected to show 257.
std::shared_ptr<nvhttp::CodecMask> fixed_mask(CodecSupport vaapi) {
    return std::make_shared<nvhttp::CodecMask>(nvhttp::CodecProbes{
        [] { return true; }, [vaapi] { return vaapi; }, [] { return CodecSupport{}; }});
}

// Fixture for a front that each test starts itself. SetUp() fills the AppState but opens no port;
// a test adjusts host values or pairings, calls start(), waits with listening() and then sends
// requests with get(). Pairings may also change while the front runs, as the gate test does.
class Front : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set before the identity is loaded, because load_or_create() takes no path and has to
        // find the private directory through the environment.
        env.set("STREVALIX_CONFIG_DIR", (tmp.path() / "cfg").string());
        auto identity = strevalix_host::ServerIdentity::load_or_create();
        ASSERT_TRUE(identity) << identity.error().message();
        app->identity = std::move(*identity);
        // serverinfo() repeats this uniqueid and address as literal text, so a change here has to
        // be made there too.
        app->host.hostname = "box";
        app->host.uniqueid = "0123456789abcdef";
        app->host.local_ip = IpAddress::v4(10, 1, 2, 3);
        // Reads the store from the same private directory. It holds no pairing yet, so each test
        // adds the certificates it wants admitted.
        app->paired_certs.reset(strevalix_host::load_paired(tmp.path() / "cfg"));
        // One client of each key type, RSA and P-256, so both kinds go through the TLS listener.
        // Where one of them is to be a stranger, it is ec that starts unpaired.
        rsa = sxtest::openssl_client(tmp.path(), "rsa", true);
        ec = sxtest::openssl_client(tmp.path(), "ec", false);
    }

    // Returns before the ports are bound, so a test must wait with listening(), or with result()
    // if it expects a failure. A codec mask given by the caller is kept, while the probe route is
    // added in either case.
    void start(nvhttp::FrontOptions options = {}) {
        if (!options.codec_mask) options.codec_mask = fixed_mask({true, true, false});
        options.query_routes.push_back(probe_route());
        runtime = std::make_unique<strevalix_host::Runtime>(
            strevalix_host::Runtime::Options{.workers = 2});
        // The completion handler runs on a worker thread while the test polls result(), hence the
        // mutex around ended. As long as the front is serving, ended stays empty.
        boost::asio::co_spawn(runtime->executor(), nvhttp::run(app, std::move(options)),
                              [this](std::exception_ptr, Result<void> r) {
                                  std::lock_guard lock(mu);
                                  ended = std::move(r);
                              });
    }
    bool listening() { return sxtest::wait_listening(47989) && sxtest::wait_listening(47984); }
    // Hands out a copy made under the lock, so the caller can examine it without holding mu.
    std::optional<Result<void>> result() {
        std::lock_guard lock(mu);
        return ended;
    }
    sxtest::Reply get(const std::string& target, Proto proto, const sxtest::ClientCert* cert,
                      bool https, const std::string& method = "GET") {
        return sxtest::curl(target, proto, cert, https, tmp.path(), method);
    }

    // Members are destroyed in reverse order of declaration, so the directory outlasts the runtime
    // and the certificates whose paths point into it.
    sxtest::TempDir tmp;
    sxtest::EnvGuard env;
    std::shared_ptr<AppState> app = std::make_shared<AppState>();
    sxtest::ClientCert rsa, ec;
    std::unique_ptr<strevalix_host::Runtime> runtime;
    std::mutex mu;
    std::optional<Result<void>> ended;
};

// The complete reply, line feeds included, since the tests compare whole bodies. The hostname is
// inserted as it is, so a caller whose name holds markup must pass the escaped form. The free
// state and the current game 0 are fixed because no test here launches anything.
std::string serverinfo(const std::string& hostname, const char* mac, const char* paired,
                       const char* mask) {
    return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"200\">\n") +
           "<hostname>" + hostname + "</hostname>\n<appversion>7.1.431.-1</appversion>\n" +
           "<GfeVersion>3.23.0.74</GfeVersion>\n<uniqueid>0123456789abcdef</uniqueid>\n" +
           "<HttpsPort>47984</HttpsPort>\n<ExternalPort>47989</ExternalPort>\n" +
           "<MaxLumaPixelsHEVC>1869449984</MaxLumaPixelsHEVC>\n<mac>" + mac + "</mac>\n" +
           "<LocalIP>10.1.2.3</LocalIP>\n<ServerCodecModeSupport>" + mask +
           "</ServerCodecModeSupport>\n<PairStatus>" + paired + "</PairStatus>\n" +
           "<currentgame>0</currentgame>\n<state>STREVALIX_SERVER_FREE</state>\n</root>\n";
}

TEST_F(Front, ServerInfoPerTransportByteForByte) {
    // Pairing rsa alone makes ec the unpaired client of the table below.
    ASSERT_TRUE(app->paired_certs.add(rsa.der));
    // The capture begins before start(), or the start-up line could be written before anyone
    // records it.
    sxtest::LogCapture logs;
    start();
    ASSERT_TRUE(listening());
    // Said once, after both ports are bound (it may follow the connects).
    EXPECT_TRUE(sxtest::wait_until(
        [&] {
            return logs.count(
                       "INFO strevalix_host::gamestream::nvhttp: nvhttp listening "
                       "(serverinfo + pair + launch) http_addr=0.0.0.0:47989 "
                       "https_addr=0.0.0.0:47984") == 1u;
        },
        std::chrono::seconds(10)));
    // Plain HTTP carries no client certificate, so this reply says PairStatus 0 even though rsa is
    // in the store, and its MAC is all zeros.
    const std::string plain = serverinfo("box", "00:00:00:00:00:00", "0", "257");
    struct Case {
        const char* name;
        bool https;
        Proto proto;
        const sxtest::ClientCert* cert;
        std::string want;
    };
    // The MAC follows the transport and PairStatus follows the certificate: ec over HTTPS sees the
    // same MAC as rsa but a status of 0.
    const Case cases[] = {
        {"plain 1.1, paired cert known", false, Proto::Http11, nullptr, plain},
        {"plain 2", false, Proto::Http2, nullptr, plain},
        {"https paired", true, Proto::Http11, &rsa,
         serverinfo("box", "01:02:03:04:05:06", "1", "257")},
        {"https 2 paired", true, Proto::Http2, &rsa,
         serverinfo("box", "01:02:03:04:05:06", "1", "257")},
        {"https unpaired", true, Proto::Http11, &ec,
         serverinfo("box", "01:02:03:04:05:06", "0", "257")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // None of these queries may change the answer. The last holds a broken percent escape and
        // still gets 200, unlike the query routes, which answer such a query with 400.
        for (const char* query : {"", "?uniqueid=0123&uuid=x", "?uniqueid=%zz"}) {
            SCOPED_TRACE(query);
            const auto r = get(std::string("/serverinfo") + query, c.proto, c.cert, c.https);
            ASSERT_EQ(r.curl_status, 0);
            EXPECT_EQ(r.code, "200");
            EXPECT_EQ(r.content_type, "application/xml");
            // Holds for HTTP/2 over TLS as well: the bridge in curl() ends the TLS but passes the
            // HTTP/2 bytes through, so the version reported is the one the front spoke.
            EXPECT_EQ(r.version, c.proto == Proto::Http2 ? "2" : "1.1");
            EXPECT_EQ(r.body, c.want);
        }
    }
    const auto r = get("/serverinfo", Proto::Http11, &rsa, true);
    EXPECT_EQ(sxtest::xpath(r.body, "string(/root/PairStatus)", tmp.path()), "1");
    EXPECT_EQ(sxtest::xpath(r.body, "string(/root/LocalIP)", tmp.path()), "10.1.2.3");
}

TEST_F(Front, HostNameWithMarkupAndControlCharactersStaysParseable) {
    // The name mixes two hazards: markup that needs escaping, and control characters. XML 1.0 has
    // no way to express the character 1, so it becomes U+FFFD, the bytes EF BF BD. A carriage
    // return is allowed but must travel as a character reference.
    app->host.hostname = "Den & <Box>\x01\r";
    start();
    ASSERT_TRUE(listening());
    const auto r = get("/serverinfo", Proto::Http11, nullptr, false);
    EXPECT_EQ(r.body, serverinfo("Den &amp; &lt;Box&gt;\xEF\xBF\xBD&#13;", "00:00:00:00:00:00", "0",
                                 "257"));
    // Reads the name back through a real parser: everything survives except the character 1, which
    // stays replaced.
    EXPECT_EQ(sxtest::xpath(r.body, "string(/root/hostname)", tmp.path()),
              "Den & <Box>\xEF\xBF\xBD\r");
    // A parser turns a raw carriage return into a line feed, so a raw one in the body would lose
    // the character on its way.
    EXPECT_EQ(r.body.find('\r'), std::string::npos);
}

TEST_F(Front, GateAdmitsExactlyThePairedCertificates) {
    start();
    ASSERT_TRUE(listening());
    const std::string refusal(nvhttp::REFUSAL_BODY);
    // Every refusal below is compared with the constant itself, so a change to its text would go
    // unnoticed without this fixed length.
    ASSERT_EQ(refusal.size(), 71u);
    const auto ok = [](const char* v) {
        return std::string(
                   "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"200\">\n"
                   "<v>") +
               v + "</v>\n</root>\n";
    };
    sxtest::LogCapture logs;
    // Runs each step over HTTP/1.1 and over HTTP/2, so one refused step leaves two warnings in the
    // log. The status is 200 in either case; whether the client was admitted shows in the body
    // alone.
    const auto expect = [&](const char* step, bool https, const sxtest::ClientCert* cert,
                            const std::string& body) {
        SCOPED_TRACE(step);
        for (Proto proto : {Proto::Http11, Proto::Http2}) {
            const auto r = get("/probe?v=1", proto, cert, https);
            EXPECT_EQ(r.code, "200");
            EXPECT_EQ(r.content_type, "application/xml");
            EXPECT_EQ(r.body, body);
            EXPECT_TRUE(sxtest::xml_parses(r.body, tmp.path()));
        }
    };
    expect("nothing paired", true, &rsa, refusal);
    // The front is already serving, so the next step also shows that a new pairing counts without
    // a restart.
    ASSERT_TRUE(app->paired_certs.add(rsa.der));
    expect("plain HTTP never passes", false, nullptr, refusal);
    expect("paired", true, &rsa, ok("1"));
    expect("unpaired", true, &ec, refusal);
    ASSERT_TRUE(app->paired_certs.add(ec.der));
    expect("the second of two", true, &ec, ok("1"));
    // Three steps were refused so far (nothing paired, plain HTTP, unpaired), each over two
    // protocols: 3 x 2 = 6. The admitted steps add none.
    EXPECT_EQ(logs.count(std::string("WARN strevalix_host::gamestream::nvhttp: ") + kGateWarning),
              6u);

    // Removed: the next request is refused.
    auto removed = app->paired_certs.remove(rsa.fingerprint);
    ASSERT_TRUE(removed && *removed == 1u);
    expect("removed", true, &rsa, refusal);
    // Taking rsa out must leave the entry of ec in place.
    expect("still paired", true, &ec, ok("1"));

    // The gate compares the server's lower-case fingerprint byte for byte.
    std::string upper = ec.fingerprint;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    using strevalix_host::http::PeerCertFingerprint;
    // The gate is called directly here, because no real connection could bring these values: the
    // server works out the fingerprint itself. At this point ec is the paired certificate, so the
    // differing results come from the spelling alone.
    EXPECT_TRUE(nvhttp::peer_is_paired(PeerCertFingerprint{ec.fingerprint}, *app));
    EXPECT_FALSE(nvhttp::peer_is_paired(PeerCertFingerprint{upper}, *app));
    EXPECT_FALSE(nvhttp::peer_is_paired(PeerCertFingerprint{""}, *app));
    EXPECT_FALSE(nvhttp::peer_is_paired(std::nullopt, *app));
}

TEST_F(Front, FrameworkAnswersAndQueryReading) {
    // With rsa paired, the HTTPS probe requests would pass the gate, so their 400 or 200 comes
    // from the reading of the query.
    ASSERT_TRUE(app->paired_certs.add(rsa.der));
    start();
    ASSERT_TRUE(listening());
    sxtest::LogCapture logs;
    struct Case {
        const char* target;
        const char* method;
        bool https;
        const char* code;
        std::optional<std::string> body;  // none: not empty, not checked
    };
    // Examples of the reading: in v=a&v=b+c%2B the second v wins, its plus becomes a blank and %2B
    // becomes a plus, giving "b c+". In V=x&&w no name equals v, and neither the empty piece nor
    // the name without a value is an error. Among the refused ones, %4 is cut short and %ff%fe
    // decodes to bytes that are not UTF-8.
    const Case cases[] = {
        {"/games", "GET", false, "404", ""},
        {"/games", "GET", true, "404", ""},
        {"/serverinfo", "POST", false, "405", ""},
        {"/serverinfo", "POST", true, "405", ""},
        {"/probe", "DELETE", true, "405", ""},
        // Undecodable queries: 400 before the gate, on both listeners.
        {"/probe?v=%zz", "GET", false, "400", std::nullopt},
        {"/probe?v=%4", "GET", true, "400", std::nullopt},
        {"/probe?v=%ff%fe", "GET", true, "400", std::nullopt},
        {"/probe?%zz=1", "GET", true, "400", std::nullopt},
        // Last value wins, "+" is a blank, names are case-sensitive.
        {"/probe?v=a&v=b+c%2B&V=x", "GET", true, "200",
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"200\">\n"
         "<v>b c+</v>\n</root>\n"},
        {"/probe?V=x&&w", "GET", true, "200",
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"200\">\n"
         "<v>(none)</v>\n</root>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + (c.https ? " https" : " http"));
        // The certificate is passed in every case, but curl() leaves it out for plain HTTP.
        const auto r = get(c.target, Proto::Http11, &rsa, c.https, c.method);
        EXPECT_EQ(r.code, c.code);
        if (c.body) {
            EXPECT_EQ(r.body, *c.body);
        } else {
            // For a 400 the wording is left open: some plain text must be there, whereas 404 and
            // 405 have empty bodies.
            EXPECT_FALSE(r.body.empty());
            EXPECT_TRUE(r.content_type.starts_with("text/plain")) << r.content_type;
        }
    }
    // The plain HTTP case is the telling one: it carries no certificate, so it would have logged
    // the warning had the gate run before the decoding.
    EXPECT_EQ(logs.count(kGateWarning), 0u) << "a refused query reached the gate";
}

// No GameStream route takes a body: a request that announces one is
// answered 413 from its head, over HTTP/1.1 and h2c, the body never waited
// for. (The client closes first: a port the server closed first would
// wait in TIME_WAIT, and a later test binds 47989 itself.)
TEST_F(Front, ABodyIsRefusedFromItsHead) {
    ::signal(SIGPIPE, SIG_IGN);
    start();
    ASSERT_TRUE(listening());
    // The last target has no route, so the 413 must also come ahead of the 404 it would otherwise
    // get.
    for (const char* target : {"/serverinfo", "/pair?uniqueid=x&phrase=getservercert", "/games"}) {
        SCOPED_TRACE(target);
        const int fd = sxtest::connect_from("127.0.0.2", nvhttp::HTTP_PORT);
        ASSERT_GE(fd, 0);
        // If the front waited for the body, recv would give up after ten seconds and the check of
        // the status line would fail instead of the test hanging.
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // One byte of body is announced and not sent, so an answer can come from the head alone.
        const std::string head =
            std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n";
        ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(head.size()));
        std::string answer;
        char buf[4096];
        ssize_t n;
        // The head may arrive in pieces, so reading goes on to the blank line that ends it. The
        // text is searched before each recv, which avoids another blocking read once the head is
        // complete; a close or the time limit ends the loop too.
        while (answer.find("\r\n\r\n") == std::string::npos &&
               (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            answer.append(buf, static_cast<std::size_t>(n));
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
        ::close(fd);
    }
    const int fd = sxtest::connect_from("127.0.0.2", nvhttp::HTTP_PORT);
    ASSERT_GE(fd, 0);
    sxtest::H2Client h2(fd);
    h2.stalled_bodies = true;
    const auto id = h2.request("GET", "/serverinfo", true);
    // Bounded like the raw reads above, so a front that waits for the body fails here.
    EXPECT_TRUE(h2.pump_until_closed({id}, std::chrono::seconds(10)));
    EXPECT_EQ(h2.status[id], 413u);
    ::close(fd);
}

TEST_F(Front, PlainListenerFailureEndsThePlane) {
    // TCP 47989 taken by someone else.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(47989);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    sxtest::LogCapture logs;
    start();
    // listening() would be of no use here: the test's own socket accepts connections on 47989. The
    // end of the coroutine, stored by start(), is awaited instead.
    ASSERT_TRUE(sxtest::wait_until([&] { return result().has_value(); }, std::chrono::seconds(20)));
    const auto r = *result();
    ::close(fd);
    ASSERT_FALSE(r);
    // The message keeps the failing server, the address and the system's reason, which is what
    // tells a user which port is taken.
    EXPECT_EQ(r.error().message(),
              "nvhttp HTTP server: bind HTTP 0.0.0.0:47989: Address already in use");
    // Listening is said only once both ports are bound.
    EXPECT_EQ(logs.count("nvhttp listening"), 0u);
}

}  // namespace
