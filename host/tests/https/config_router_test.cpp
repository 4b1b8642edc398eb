// The TLS configuration's failure contexts and the router's matching.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "https_support.hpp"

namespace {

using namespace strevalix_host;
using sxtest::KeyKind;
namespace asio = boost::asio;

TEST(BuildServerConfig, FailuresNameTheStep) {
    auto host = sxtest::make_cert(KeyKind::Rsa2048, "strevalix");
    auto other = sxtest::make_cert(KeyKind::EcP256, "other");
    std::string broken_cert = host.cert_pem;
    // The BEGIN and END lines stay whole, so the block is still found and fails in decoding, since
    // '*' is not a base64 character.
    broken_cert[broken_cert.size() / 2] = '*';  // inside the base64 body
    std::string pkcs1;
    {
        // OpenSSL's traditional form of an RSA key is PKCS#1, which is why the host certificate
        // has an RSA key. The text is copied into the string before the BIO is freed.
        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey_traditional(b, host.key, nullptr, nullptr, 0, nullptr, nullptr);
        pkcs1 = sxtest::bio_text(b);
        BIO_free(b);
    }
    struct Case {
        const char* name;
        std::string cert;
        std::string key;
        const char* context;  // outermost phrase, empty when it must succeed
    };
    // Text without a PEM block is no parse error: it yields an empty chain, which fails only where
    // chain and key are joined, the same step that finds a foreign key. A certificate given as the
    // key fails earlier, while the key is parsed. Blocks of another kind in the certificate file
    // are passed over.
    const std::vector<Case> cases{
        {"good", host.cert_pem, host.key_pem, ""},
        {"key first in the certificate file", host.key_pem + host.cert_pem, host.key_pem, ""},
        {"PKCS#1 key", host.cert_pem, pkcs1, ""},
        {"broken certificate block", broken_cert, host.key_pem, "parse host cert PEM"},
        {"no certificate", "just text\n", host.key_pem, "server certificate chain and key"},
        {"no key", host.cert_pem, host.cert_pem, "parse host key PEM"},
        {"key of another certificate", host.cert_pem, other.key_pem,
         "server certificate chain and key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool mandatory : {false, true}) {
            auto r = build_server_config(c.cert, c.key, mandatory);
            // Compared as a string_view, so that the characters decide and not the pointers.
            if (std::string_view(c.context).empty()) {
                ASSERT_TRUE(r.has_value()) << r.error().message();
                EXPECT_EQ((*r)->verifier().mandatory, mandatory);
                // Only the start of the verifier's text is pinned, up to the first suite; each
                // doubled brace is fmt's escape for a single one.
                EXPECT_NE(fmt::format("{}", (*r)->verifier())
                              .find(fmt::format("AcceptAnyClientCert {{ provider: TlsProvider "
                                                "{{ cipher_suites: [TLS_AES_256_GCM_SHA384, ")),
                          std::string::npos);
            } else {
                ASSERT_FALSE(r.has_value());
                EXPECT_EQ(r.error().chain().front(), c.context) << r.error().message();
                EXPECT_GE(r.error().chain().size(), 2u) << "the cause follows the context";
            }
        }
    }
}

TEST(TlsProvider, OrderOfSuitesAndGroups) {
    auto p = TlsProvider::https();
    EXPECT_EQ(p->tls13_suites,
              (std::vector<std::string>{"TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256",
                                        "TLS_CHACHA20_POLY1305_SHA256"}));
    EXPECT_EQ(p->tls12_suites.size(), 6u);
    // X25519, P-256, P-384 in order; the hybrid group only ahead of them.
    std::vector<std::string> classic(p->groups.end() - 3, p->groups.end());
    // The last three groups are taken from the end of the list, so the check holds with or without
    // a group ahead of them; the limit of four below allows one such group at most.
    EXPECT_EQ(classic, (std::vector<std::string>{"X25519", "P-256", "P-384"}));
    EXPECT_LE(p->groups.size(), 4u);
}

// Drives the router's coroutine to its end on a private io_context. The spawned work moves only
// inside ioc.run(), so waiting on the future before that would block forever. An exception thrown
// by a handler comes out of fut.get().
http::Response run(const http::Router& router, http::Method method, std::string method_text,
                   std::string target) {
    asio::io_context ioc;
    http::Request req;
    req.method = method;
    req.method_text = std::move(method_text);
    req.target = std::move(target);
    auto fut = asio::co_spawn(ioc, router.handle(std::move(req)), asio::use_future);
    ioc.run();
    return fut.get();
}

TEST(Router, MatchesMethodPathAndParameters) {
    http::Router r;
    // Each route answers with its own tag, then its path parameters, then its query parameters, so
    // the body shows both which route matched and what it was given.
    auto echo = [](std::string tag) {
        return http::SyncHandler([tag](http::Request& q) {
            std::string out = tag;
            for (const auto& [k, v] : q.path_params) out += " " + k + "=" + v;
            for (const auto& [k, v] : q.query_params()) out += " ?" + k + "=" + v;
            return http::Response::text(200, out);
        });
    };
    r.route(http::Method::Get, "/serverinfo", echo("info"));
    r.route(http::Method::Get, "/api/v1/clients/{fp}", echo("client"));
    r.route(http::Method::Delete, "/api/v1/clients/{fp}", echo("unpair"));
    r.route(http::Method::Post, "/api/v1/clients", echo("add"));

    struct Case {
        http::Method method;
        const char* method_text;
        const char* target;
        unsigned status;
        const char* body;  // prefix
    };
    // In a query both %20 and + become a space, while malformed escapes such as %zz and %4 stay as
    // they were sent. HEAD is served by the GET route, and its body is still present at this
    // level. A placeholder takes exactly one segment that is not empty, so /clients/ and
    // /clients/a/b are 404. A path known only under other methods is 405: GET /api/v1/clients
    // matches just the POST route. Rows with an empty body check the status alone, as every text
    // starts with "".
    const std::vector<Case> cases{
        {http::Method::Get, "GET", "/serverinfo?uniqueid=0123&uuid=a%20b+c", 200,
         "info ?uniqueid=0123 ?uuid=a b c"},
        {http::Method::Head, "HEAD", "/serverinfo", 200, "info"},
        {http::Method::Get, "GET", "/api/v1/clients/AB%3Acd", 200, "client fp=AB:cd"},
        {http::Method::Delete, "DELETE", "/api/v1/clients/ab", 200, "unpair fp=ab"},
        {http::Method::Get, "GET", "/api/v1/clients/", 404, ""},
        {http::Method::Get, "GET", "/api/v1/clients/a/b", 404, ""},
        {http::Method::Get, "GET", "/nothing", 404, ""},
        {http::Method::Put, "PUT", "/api/v1/clients/ab", 405, ""},
        {http::Method::Get, "GET", "/api/v1/clients", 405, ""},
        {http::Method::Get, "GET", "/serverinfo?%zz=%4", 200, "info ?%zz=%4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto resp = run(r, c.method, c.method_text, c.target);
        EXPECT_EQ(resp.status, c.status) << resp.body;
        EXPECT_TRUE(resp.body.starts_with(c.body)) << resp.body;
    }
    auto not_allowed = run(r, http::Method::Put, "PUT", "/api/v1/clients/ab");
    // Allow gathers the methods of the routes whose path matches, with HEAD implied by GET. POST
    // is absent because its route has no {fp} segment.
    EXPECT_EQ(not_allowed.headers.get("Allow"), "GET, HEAD, DELETE");
}

// A placeholder's decoded text that could walk a path, split a header or
// end a C string is refused before the handler runs; its neighbours pass.
TEST(Router, RefusesUnsafeCaptures) {
    http::Router r;
    int calls = 0;
    r.route(http::Method::Get, "/files/{name}", http::SyncHandler([&](http::Request& q) {
                ++calls;
                return http::Response::text(200, std::string(*q.path_param("name")));
            }));
    struct Case {
        const char* target;
        unsigned status;
    };
    // The path is split before its segments are decoded: a%2Fb is one segment that matches {name}
    // and is then refused as "a/b" with 400, where a plain slash would give 404. Only a capture
    // that is exactly ".." counts as a step upwards, so "...", "a..b" and "." pass. Control
    // characters are refused, tab and DEL among them, but a space and UTF-8 bytes are not.
    const std::vector<Case> cases{
        {"/files/a%2Fb", 400}, {"/files/%2e%2e", 400},
        {"/files/..", 400},    {"/files/a%0d%0aSet-Cookie:x", 400},
        {"/files/a%00", 400},  {"/files/%7f", 400},
        {"/files/a%09b", 400}, {"/files/...", 200},
        {"/files/a..b", 200},  {"/files/%2e", 200},
        {"/files/a%20b", 200}, {"/files/%C3%A9", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        calls = 0;
        auto resp = run(r, http::Method::Get, "GET", c.target);
        EXPECT_EQ(resp.status, c.status) << resp.body;
        // The count shows that a refusal comes from the router itself, with the handler never
        // entered.
        EXPECT_EQ(calls, c.status == 200 ? 1 : 0);
    }
}

TEST(Router, Fallback) {
    http::Router r;
    // With no route registered, every request ends here. path() leaves out the query, so "/x?y"
    // comes back as "/x".
    r.fallback(http::Handler([](http::Request q) -> asio::awaitable<http::Response> {
        co_return http::Response::text(418, std::string(q.path()));
    }));
    auto resp = run(r, http::Method::Get, "GET", "/x?y");
    EXPECT_EQ(resp.status, 418u);
    EXPECT_EQ(resp.body, "/x");
}

TEST(PeerFacts, TextForms) {
    // Fingerprints match without regard to letter case, but a single differing digit is enough to
    // fail.
    http::PeerCertFingerprint fp{"abcdef"};
    EXPECT_TRUE(fp.matches("ABCDEF"));
    EXPECT_FALSE(fp.matches("abcdee"));
    // An IPv6 address is put in brackets so that its own colons cannot be confused with the one
    // before the port.
    EXPECT_EQ((http::PeerAddr{{asio::ip::make_address("::1"), 47990}}.to_string()), "[::1]:47990");
    EXPECT_EQ((http::PeerAddr{{asio::ip::make_address("10.0.0.2"), 5}}.to_string()), "10.0.0.2:5");
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
