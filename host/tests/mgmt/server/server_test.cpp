// The management server over real HTTPS: curl (HTTP/1.1 and HTTP/2) with
// openssl-made client certificates against `run_with` on 127.0.0.1:47990.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "https/https_support.hpp"
#include "https_hostile/hostile_support.hpp"
#include "log_capture.hpp"
#include "server_fixture.hpp"
#include "version.hpp"

namespace sxtest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The x delimiter is needed because the text itself contains a closing parenthesis followed by a
// quote (token)"), which would end a plain R"( literal too early.
constexpr const char* BAD =
    R"x({"error":"missing or invalid credentials (a paired client cert, or a bearer token)"})x";
const std::string BEARER = std::string("Authorization: Bearer ") + TOKEN;
constexpr const char* NOT_FOUND = R"({"error":"no such route"})";

// One request and the answer expected for it. The headers are sent in the order given, which
// matters to the rows that carry two Authorization headers.
struct AuthRow {
    const char* method;
    const char* path;
    std::vector<std::string> headers;
    // 1 picks the certificate that SetUp adds to the native store, 2 one made the same way but not
    // added, so the two differ in being listed and not in how they are built.
    int cert;  // 0 none, 1 trusted, 2 untrusted
    bool http2;
    unsigned status;
    // The loop tests the pointer and not the text, so "" is a real expectation (no body at all, as
    // for the 204 row) while nullptr skips the comparison.
    const char* body;  // exact body; nullptr: not checked
};

// The rows share one server and run in order. The credential check is exact: the scheme word is
// case-sensitive, a second space after Bearer counts as part of the token, and a token one letter
// off, one letter short or two bytes longer is refused. The certificate rows pin the method as
// well as the path: HEAD and POST on /api/v1/status give 401 where GET gives 200. The %73tatus row
// expects 404, so an encoded spelling of a fixed path does not match its route.
TEST_F(MgmtServerTest, AuthenticationTable) {
    const std::vector<AuthRow> rows = {
        // Open routes.
        {"GET", "/api/v1/health", {}, 0, false, 200, nullptr},
        {"GET", "/api/v1/health?x=1", {}, 0, true, 200, nullptr},
        {"GET", "/api/v1/openapi.json", {}, 0, false, 200, nullptr},
        {"GET", "/api/docs", {}, 0, true, 200, nullptr},
        // No credentials, wrong credentials.
        {"GET", "/api/v1/status", {}, 0, false, 401, BAD},
        {"GET", "/api/v1/status", {}, 0, true, 401, BAD},
        {"GET", "/api/v1/status", {"Authorization: bearer s3cret-token"}, 0, false, 401, BAD},
        {"GET", "/api/v1/status", {"Authorization: Bearer  s3cret-token"}, 0, false, 401, BAD},
        {"GET", "/api/v1/status", {"Authorization: Bearer s3cret-tokeN"}, 0, false, 401, BAD},
        {"GET", "/api/v1/status", {"Authorization: Bearer s3cret-toke"}, 0, false, 401, BAD},
        {"GET",
         "/api/v1/status",
         {"Authorization: Bearer s3cret-token\xC3\xA9"},
         0,
         false,
         401,
         BAD},
        {"GET", "/api/v1/status", {"Authorization: Bearer"}, 0, true, 401, BAD},
        {"GET", "/api/v1/status", {"Authorization: Basic czNjcmV0"}, 0, false, 401, BAD},
        // Only the first Authorization header counts.
        {"GET", "/api/v1/status", {"Authorization: Bearer nope", BEARER}, 0, false, 401, BAD},
        {"GET", "/api/v1/status", {BEARER, "Authorization: Bearer nope"}, 0, false, 200, nullptr},
        // The token.
        {"GET", "/api/v1/status", {BEARER}, 0, false, 200, nullptr},
        {"GET", "/api/v1/status", {BEARER}, 0, true, 200, nullptr},
        {"DELETE", "/api/v1/session", {BEARER}, 0, true, 204, ""},
        {"GET", "/api/v1/pair", {BEARER}, 2, false, 200, nullptr},
        // A paired native certificate opens the read-only GET paths only.
        {"GET", "/api/v1/status", {}, 1, false, 200, nullptr},
        {"GET", "/api/v1/status?verbose=1", {}, 1, true, 200, nullptr},
        {"GET", "/api/v1/native/clients", {}, 1, false, 200, nullptr},
        {"HEAD", "/api/v1/status", {}, 1, false, 401, nullptr},
        {"DELETE", "/api/v1/session", {}, 1, false, 401, BAD},
        {"GET", "/api/v1/pair", {}, 1, true, 401, BAD},
        {"POST", "/api/v1/status", {}, 1, false, 401, BAD},
        {"GET", "/api/v1/status", {}, 2, false, 401, BAD},
        {"GET", "/api/v1/%73tatus", {}, 1, false, 404, NOT_FOUND},
        // A route with an "{id}" segment open to paired reads.
        {"GET", "/api/v1/probe/7", {}, 1, false, 200, nullptr},
        {"GET", "/api/v1/probe/7", {}, 1, true, 200, nullptr},
        {"GET", "/api/v1/probe/7", {}, 2, false, 401, BAD},
        {"GET", "/api/v1/probe/7", {}, 0, false, 401, BAD},
        {"GET", "/api/v1/probe/7/", {}, 1, false, 404, NOT_FOUND},
        // Unknown paths: 404 without credentials.
        {"GET", "/api/v1", {}, 0, false, 404, NOT_FOUND},
        {"GET", "/api/v1/", {}, 0, false, 404, NOT_FOUND},
        {"GET", "/api/v1/nonexistent", {}, 0, true, 404, NOT_FOUND},
        {"GET", "/api/v1/health/", {}, 0, false, 404, NOT_FOUND},
        {"GET", "/api/v1/status/", {BEARER}, 0, false, 404, NOT_FOUND},
        {"GET", "/nothing", {}, 0, false, 404, NOT_FOUND},
    };
    for (const auto& row : rows) {
        CurlOptions o;
        o.method = row.method;
        o.path = row.path;
        o.headers = row.headers;
        // The pointers refer to fixture members, which outlive the call to curl. A cert value
        // other than 1 or 2 sends no certificate.
        o.cert = row.cert == 1 ? &trusted : row.cert == 2 ? &untrusted : nullptr;
        o.http2 = row.http2;
        Curl c = curl(o);
        // Names the row in failure messages, since a failing EXPECT inside the loop would
        // otherwise not tell which row it was. Just the first header is shown.
        const std::string what = std::string(row.method) + " " + row.path +
                                 (row.http2 ? " h2" : "") + " cert=" + std::to_string(row.cert) +
                                 (row.headers.empty() ? "" : " " + row.headers[0]);
        EXPECT_EQ(c.status, row.status) << what << " " << c.err;
        // Without this check an HTTP/2 row that fell back to HTTP/1.1 would still pass, and the
        // HTTP/2 path would go untested.
        EXPECT_EQ(c.http_version, row.http2 ? "2" : "1.1") << what;
        if (row.body) {
            EXPECT_EQ(c.body, row.body) << what;
        }
        // A refusal must not carry a WWW-Authenticate challenge. count is used because operator[]
        // on the map would insert an empty entry and could not tell a missing header from an empty
        // one.
        if (row.status == 401) {
            EXPECT_EQ(c.headers.count("www-authenticate"), 0u) << what;
        }
        // The HEAD row expects 401 with a null body, so the content type is left unchecked there.
        if (row.status == 401 && row.body) {
            EXPECT_EQ(c.headers["content-type"], "application/json") << what;
        }
    }
}

// Shows the order of the two checks. On a protected path the credentials come first, so an
// anonymous POST to /api/v1/status gets 401 and learns nothing about the methods; the same POST
// with the token gets 405. An open path answers 405 straight away.
TEST_F(MgmtServerTest, WrongMethodsAnswer405AfterTheLayer) {
    auto health = curl({.method = "POST", .path = "/api/v1/health"});
    EXPECT_EQ(health.status, 405u);
    // HEAD is listed along with GET because a GET route answers HEAD too; the session path further
    // down has no GET, and its Allow header names DELETE alone.
    EXPECT_EQ(health.headers["allow"], "GET, HEAD");
    auto anon = curl({.method = "POST", .path = "/api/v1/status"});
    EXPECT_EQ(anon.status, 401u);
    EXPECT_EQ(anon.body, BAD);
    for (bool h2 : {false, true}) {
        auto authed =
            curl({.method = "POST", .path = "/api/v1/status", .headers = {BEARER}, .http2 = h2});
        EXPECT_EQ(authed.status, 405u);
        EXPECT_EQ(authed.headers["allow"], "GET, HEAD");
    }
    auto put = curl({.method = "PUT", .path = "/api/v1/session", .headers = {BEARER}});
    EXPECT_EQ(put.status, 405u);
    EXPECT_EQ(put.headers["allow"], "DELETE");
    // The open document and page are not behind the layer either way.
    EXPECT_EQ(curl({.method = "POST", .path = "/api/v1/openapi.json"}).status, 405u);
}

// Every refusal has the one shape, application/json {"error": text}: the
// router's own (an unknown path, a method the path does not serve, a path
// parameter it cannot decode or refuses) as much as a handler's, over
// HTTP/1.1 and HTTP/2.
TEST_F(MgmtServerTest, EveryRefusalIsAJsonError) {
    struct Row {
        const char* method;
        const char* path;
        unsigned status;
        // The bare message; the loop wraps it in the JSON object before comparing.
        const char* error;
    };
    // The three 400 rows fail at different points. %FF decodes to a byte that is not valid UTF-8
    // and gets the detailed message. a%2Fb and %00 decode to valid UTF-8, a slash inside the id
    // and a NUL, and are refused with the general one.
    const Row rows[] = {
        {"GET", "/api/v1/nonexistent", 404, "no such route"},
        {"POST", "/nothing/at/all", 404, "no such route"},
        {"DELETE", "/api/v1/status", 405, "method not allowed"},
        {"PUT", "/api/v1/probe/7", 405, "method not allowed"},
        {"GET", "/api/v1/probe/%FF", 400,
         "Invalid URL: path parameter `id` is not valid UTF-8 after percent-decoding"},
        {"GET", "/api/v1/probe/a%2Fb", 400, "bad request"},
        {"GET", "/api/v1/probe/%00", 400, "bad request"},
    };
    for (const auto& row : rows) {
        for (bool h2 : {false, true}) {
            const std::string what = std::string(row.method) + " " + row.path + (h2 ? " h2" : "");
            // The token goes with each request so that a 401 cannot hide the refusal under test,
            // as it would for the status and probe paths.
            auto c =
                curl({.method = row.method, .path = row.path, .headers = {BEARER}, .http2 = h2});
            EXPECT_EQ(c.status, row.status) << what << " " << c.err;
            EXPECT_EQ(c.headers["content-type"], "application/json") << what;
            // dump() without arguments writes compact JSON, so this compares the whole body byte
            // for byte: one member, no blanks, nothing added.
            EXPECT_EQ(c.body, json({{"error", row.error}}).dump()) << what;
        }
    }
}

TEST_F(MgmtServerTest, HeadAnswersLikeGetWithoutBody) {
    for (const char* path : {"/api/v1/health", "/api/v1/openapi.json", "/api/docs"}) {
        auto get = curl({.path = path});
        auto head = curl({.method = "HEAD", .path = path});
        EXPECT_EQ(head.status, 200u) << path;
        EXPECT_TRUE(head.body.empty()) << path;
        EXPECT_EQ(head.headers["content-type"], get.headers["content-type"]) << path;
        // HEAD has to announce the length of the body that GET would send, though it sends none
        // itself. The length is taken from the GET answer just received, so the test needs no
        // change when the documents grow.
        EXPECT_EQ(head.headers["content-length"], std::to_string(get.body.size())) << path;
    }
    auto head = curl({.method = "HEAD", .path = "/api/v1/status", .headers = {BEARER}});
    EXPECT_EQ(head.status, 200u);
    EXPECT_TRUE(head.body.empty());
}

TEST_F(MgmtServerTest, HealthAndHandlersSeeTheState) {
    auto health = curl({.path = "/api/v1/health"});
    EXPECT_EQ(health.headers["content-type"], "application/json");
    // Compared as text and not as parsed JSON, so the order of the members and the absence of
    // blanks are part of what is checked.
    EXPECT_EQ(health.body, std::string(R"({"status":"ok","version":")") + strevalix_host::VERSION +
                               R"(","abi_version":2})");
    auto probe = curl({.path = "/api/v1/probe", .headers = {BEARER}});
    // The handler reports what it sees in the shared state: the port the fixture passed in, and
    // the length of TOKEN, where s3cret-token is 6 + 1 + 5 = 12 characters.
    EXPECT_EQ(json::parse(probe.body), (json{{"mgmt_port", 47990}, {"token_len", 12}}));
}

TEST_F(MgmtServerTest, BodiesAreReadAfterAuthentication) {
    const std::vector<std::string> json_type = {"Content-Type: application/json"};
    // Authentication runs before the body is looked at.
    auto anon = curl({.method = "POST",
                      .path = "/api/v1/native/pair/arm",
                      .headers = {"Content-Type: text/plain"},
                      .body = "{"});
    EXPECT_EQ(anon.status, 401u);
    struct Row {
        std::string content_type;
        std::string body;
        unsigned status;
        // Compared for equality with the whole error text, not as a prefix. Rows that expect 200
        // leave it empty and it is not looked at.
        std::string error_prefix;
    };
    // 2 MiB plus one byte, 2,097,153 in all. It is nothing but blanks, so a 400 for bad JSON would
    // show that the size limit had not been applied before parsing.
    const std::string big(2 * 1024 * 1024 + 1, ' ');
    // Positions in the messages count from 1. In "{} x" the x is the fourth character, hence
    // column 4. In the 422 row the second line has two blanks, ten characters of key, a colon and
    // a blank, so the value "60" fills columns 15 to 18 and the error points at its closing quote.
    // The X-None row sets a body of no bytes and still gets 415, unlike the requests below that
    // leave the body unset.
    const std::vector<Row> rows = {
        {"Content-Type: application/json", R"({"ttl_secs": 30})", 200, ""},
        {"Content-Type: application/json; charset=utf-8", R"({})", 200, ""},
        {"Content-Type: application/merge-patch+json", R"([null, "ab"])", 200, ""},
        {"Content-Type: text/plain", R"({})", 415,
         "Expected request with `Content-Type: application/json`"},
        {"X-None: 1", "", 415, "Expected request with `Content-Type: application/json`"},
        {"Content-Type: application/json", "{} x", 400,
         "Failed to parse the request body as JSON: trailing characters at line 1 column 4"},
        {"Content-Type: application/json", "{\n  \"ttl_secs\": \"60\"\n}", 422,
         "Failed to deserialize the JSON body into the target type: ttl_secs: invalid type: string "
         "\"60\", "
         "expected u32 at line 2 column 18"},
        {"Content-Type: application/json", big, 413,
         "Failed to buffer the request body: length limit exceeded"},
    };
    for (bool h2 : {false, true}) {
        for (const auto& row : rows) {
            auto c = curl({.method = "POST",
                           .path = "/api/v1/native/pair/arm",
                           .headers = {BEARER, row.content_type},
                           .body = row.body,
                           .http2 = h2});
            // The substr keeps the body of 2 MiB out of the failure message.
            EXPECT_EQ(c.status, row.status) << row.content_type << " " << row.body.substr(0, 40);
            if (row.status != 200) {
                EXPECT_EQ(json::parse(c.body)["error"], row.error_prefix) << row.body.substr(0, 40);
            }
        }
    }
    // Every member of this body may be left out: a request without a body
    // (no bytes, no Content-Type) reads as `{}`.
    for (bool h2 : {false, true}) {
        auto c = curl({.method = "POST",
                       .path = "/api/v1/native/pair/arm",
                       .headers = {BEARER},
                       .http2 = h2});
        EXPECT_EQ(c.status, 200u) << c.body;
    }
    // Past the HTTP server's own limit the answer comes before authentication.
    const std::string huge(9 * 1024 * 1024, ' ');
    // No token is sent, so an answer of 401 would mean that the credentials were looked at before
    // the 9 MiB were refused.
    auto c = curl({.method = "POST",
                   .path = "/api/v1/native/pair/arm",
                   .headers = {"Content-Type: application/json"},
                   .body = huge});
    EXPECT_EQ(c.status, 413u);
}

// Unauthenticated peers announcing large bodies are answered 401 from the
// request head: the bodies are never buffered, so memory stays flat however
// many connections send them, over HTTP/1.1 and HTTP/2 alike.
TEST_F(MgmtServerTest, UnauthenticatedBodiesAreNeverRead) {
    // 8 MiB, or 8,388,608 bytes. The size has to stay where 401 is the answer: the previous test
    // expects 413 for an anonymous body of 9 MiB.
    constexpr std::size_t kBody = 8u << 20;
    // 24 peers with 8 MiB each make 192 MiB if the server keeps the bodies, three times the growth
    // allowed below, so the result does not hang on small changes of the heap.
    constexpr int kPeers = 24;
    // The head ends with its blank line, so the server has the wrong token and the announced
    // length before the first byte of the body arrives.
    const std::string head =
        "POST /api/v1/native/pair/arm HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Authorization: Bearer wrong\r\nContent-Length: " +
        std::to_string(kBody) + "\r\n\r\n";
    const std::string chunk(64 * 1024, ' ');
    // The connections stay open until the end of the test. Closing one early would let the server
    // drop what it had buffered, and the measurement would miss it.
    std::vector<std::unique_ptr<TlsClient>> peers;
    std::vector<bool> answered(kPeers, false);
    // The server runs in this process, so the heap figure covers it together with the clients. It
    // is taken after head and chunk are allocated, so those are not counted as growth.
    const std::size_t before = heap_in_use_bytes();
    // Every peer sends all of its body but the last byte, unless answered.
    for (int i = 0; i < kPeers; ++i) {
        TlsClient::Options o;
        // A session ticket sent after a TLS 1.3 handshake would make the socket readable, and the
        // poll below would take it for an answer.
        o.version = TLS1_2_VERSION;  // no tickets after the handshake
        o.tickets = false;
        peers.push_back(std::make_unique<TlsClient>(MGMT_PORT, o));
        ASSERT_TRUE(peers.back()->ok());
        auto& c = *peers.back();
        ASSERT_TRUE(c.send(head));
        // The bound leaves out the last chunk: 8 MiB is 128 chunks of 64 KiB, and the loop sends
        // at most 127. The shortened chunk after it adds 65,535 bytes, which leaves the body
        // exactly one byte short.
        for (std::size_t sent = 0; sent + chunk.size() < kBody; sent += chunk.size()) {
            // A timeout of zero only looks whether something has arrived. Readable data before the
            // body is complete means the server has answered from the head, and the rest is not
            // sent.
            pollfd p{c.fd(), POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) {
                answered[i] = true;
                break;
            }
            // A failed send ends the loop without marking the peer as answered; whether a 401 came
            // is settled when the answer is read below.
            if (!c.send(chunk)) break;
        }
        if (!answered[i]) c.send(chunk.substr(0, chunk.size() - 1));
    }
    // Measured while the unanswered bodies still lack their last byte. A server that collects
    // whole bodies would be holding them at this moment.
    const std::size_t during = heap_in_use_bytes();
    for (int i = 0; i < kPeers; ++i) {
        // Completes the body for peers that have no answer yet, so a server that waits for the end
        // would answer too and the heap check is what tells the two apart.
        if (!answered[i]) peers[i]->send(" ");
        const std::string answer = peers[i]->read_some();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << i << ": " << answer.substr(0, 40);
    }
    // The subtraction in the message cannot wrap around: it is evaluated only on failure, when
    // during is at least 64 MiB above before.
    EXPECT_LT(during, before + (64u << 20))
        << "the server buffered unauthenticated bodies: " << (during - before) / 1024 << " KiB";

    TlsClient tls(MGMT_PORT, {});
    ASSERT_TRUE(tls.ok());
    H2Client h2(tls);
    // Has to be set before the request is made, as the stream is then served by the pump below.
    h2.endless_bodies = true;
    const auto id = h2.request("POST", "/api/v1/native/pair/arm", true);
    h2.pump(std::chrono::milliseconds(1500));
    EXPECT_EQ(h2.status[id], 401u);
    // The 401 alone is not enough: the stream must also be closed within the 1.5 seconds of
    // pumping, and the last check limits what was sent to under 4 MiB.
    EXPECT_TRUE(h2.closed.contains(id)) << "the stream was left open for the body";
    EXPECT_LT(h2.data_sent, 4u << 20) << "the server took an unauthenticated body";
}

TEST(MgmtRun, BlankTokensFailBeforeAnythingIsBound) {
    EnvGuard env;
    TempDir dir;
    env.set("STREVALIX_CONFIG_DIR", (dir.path() / "cfg").string());
    // No token, an empty one, ASCII blanks, and Unicode blanks in UTF-8 (U+3000 and U+00A0 around
    // a plain space). The last shows that blank means more than the ASCII set.
    for (const std::optional<std::string>& token :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("  \t\n"),
          std::optional<std::string>("\xE3\x80\x80 \xC2\xA0")}) {
        MgmtServer server(token, nullptr);
        auto r = server.result(std::chrono::seconds(10));
        ASSERT_TRUE(r.has_value());
        // There are two levels here: the optional says whether run_with has ended, the Result
        // inside it whether it succeeded. The first must be asserted before r is dereferenced.
        ASSERT_FALSE(r->has_value());
        EXPECT_EQ(r->error().message(),
                  "management API has no token — internal error: parse_serve must provide one");
        EXPECT_EQ(connect_loopback(MGMT_PORT), -1);
        // Nothing was loaded or created either.
        EXPECT_FALSE(fs::exists(dir.path() / "cfg" / "cert.pem"));
    }
}

// HTTP strips blanks at the end of a header value, so only leading blanks
// of a token can be presented.
TEST(MgmtRun, TokenIsUsedWithItsBlanks) {
    EnvGuard env;
    TempDir dir;
    env.set("STREVALIX_CONFIG_DIR", (dir.path() / "cfg").string());
    MgmtServer server(" \ts3cret", nullptr);
    ASSERT_TRUE(server.wait_listening());
    EXPECT_EQ(curl({.path = "/api/v1/status", .headers = {"Authorization: Bearer s3cret"}}).status,
              401u);
    EXPECT_EQ(curl({.path = "/api/v1/status", .headers = {"Authorization: Bearer  s3cret"}}).status,
              401u);
    const auto ok = curl({.path = "/api/v1/probe", .headers = {"Authorization: Bearer  \ts3cret"}});
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(json::parse(ok.body)["token_len"], 8);
    // Without the native store no certificate opens anything.
    const auto cert = make_client_cert(dir.path(), "any");
    EXPECT_EQ(curl({.path = "/api/v1/status", .cert = &cert}).status, 401u);
}

// The management API's listen lines in a capture.
std::vector<std::string> listen_lines(LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& l : log.lines()) {
        if (l.find("strevalix_host::mgmt") != std::string::npos &&
            l.find("management API listening over HTTPS (docs at /api/docs, spec at "
                   "/api/v1/openapi.json)") != std::string::npos) {
            out.push_back(l);
        }
    }
    return out;
}

// The port is one the kernel gave the test and a listener of the test holds:
// a fixed port could still be held by the previous test's connections.
TEST(MgmtRun, ABusyPortFailsNamingTheOptionAndListeningIsSaidOnlyAfterTheBind) {
    EnvGuard env;
    TempDir dir;
    env.set("STREVALIX_CONFIG_DIR", (dir.path() / "cfg").string());
    // Close-on-exec keeps the descriptor out of any process started meanwhile; an inherited copy
    // would hold the port after the close below.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // sin_port is still zero from the initialiser, which asks the kernel for a free port.
    // getsockname can report the number only after this bind.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const unsigned short port = ntohs(a.sin_port);
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    {
        // The capture is set up before the server so that it sees the startup lines, and being
        // declared first it also outlives the server. The block ends both before the port is
        // released.
        LogCapture log{strevalix::log::Level::Info};
        MgmtServer server(TOKEN, nullptr, port);
        auto r = server.result(std::chrono::seconds(30));
        ASSERT_TRUE(r.has_value());
        ASSERT_FALSE(r->has_value());
        EXPECT_EQ(r->error().message(),
                  "bind HTTPS " + addr + " (set with --mgmt-bind): Address already in use");
        EXPECT_EQ(listen_lines(log), std::vector<std::string>{});
    }
    ::close(fd);

    // Once the port is free the same server binds and then says so.
    LogCapture log{strevalix::log::Level::Info};
    MgmtServer server(TOKEN, nullptr, port);
    ASSERT_TRUE(server.wait_listening());
    // The port takes connections from listen() on; the line follows it.
    std::vector<std::string> lines;
    EXPECT_TRUE(wait_until(
        [&] {
            lines = listen_lines(log);
            return !lines.empty();
        },
        std::chrono::seconds(30), std::chrono::milliseconds(20)));
    // An ASSERT because lines[0] is read next. Exactly one line is expected for one start.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("addr=" + addr), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("mTLS (paired cert) or bearer (required)"), std::string::npos)
        << lines[0];
    // The line says that a bearer token is required but must not print the token.
    EXPECT_EQ(lines[0].find(TOKEN), std::string::npos) << lines[0];
}

TEST(MgmtRun, DamagedCertificateFailsUnderTheIdentityContext) {
    EnvGuard env;
    TempDir dir;
    env.set("STREVALIX_CONFIG_DIR", (dir.path() / "cfg").string());
    {
        // A first start creates the identity.
        MgmtServer server(TOKEN, nullptr);
        // The first server has to get as far as listening before the block ends and stops it; its
        // end also frees the fixed port for the second start.
        ASSERT_TRUE(server.wait_listening());
    }
    const auto cert = dir.path() / "cfg" / "cert.pem";
    ASSERT_TRUE(fs::exists(cert));
    // The stream is a temporary, closed at the end of the statement, so the new content is on disk
    // before the next server reads it. The PEM text has a first line but no end line.
    std::ofstream(cert, std::ios::binary | std::ios::trunc)
        << "-----BEGIN CERTIFICATE-----\nAAAA\n";
    MgmtServer server(TOKEN, nullptr);
    auto r = server.result(std::chrono::seconds(10));
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    // The front of the chain is the outermost context, so the check does not depend on the wording
    // of the parser's own error beneath it.
    EXPECT_EQ(r->error().chain().front(), "load host identity for the management API TLS");
    EXPECT_EQ(connect_loopback(MGMT_PORT), -1);
}

}  // namespace
}  // namespace sxtest
