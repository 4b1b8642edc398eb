// The served document and docs page checked by real tools: the OpenAPI
// schema validator and the Redocly linter on the document, ajv on every
// answer of the documented operations, and headless Chromium rendering the
// docs page with no network beside the server.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "server_fixture.hpp"
#include "util/text.hpp"

namespace sxtest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string BEARER_HEADER = std::string("Authorization: Bearer ") + TOKEN;

// The tools' output is searched as plain text, so NO_COLOR asks for it without colour codes. The
// two REDOCLY settings turn off the linter's telemetry and its update notice, so the run does not
// depend on either.
std::map<std::string, std::string> node_env() {
    auto env = current_env();
    env["STREVALIX_NODE_MODULES"] = STREVALIX_NODE_MODULES;
    env["REDOCLY_TELEMETRY"] = "off";
    env["REDOCLY_SUPPRESS_UPDATE_NOTICE"] = "true";
    env["NO_COLOR"] = "1";
    return env;
}

// Gives the path back so that a file can be written and named in one statement. The temporary
// stream is closed before the return, so a program started next reads the whole text.
fs::path write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
    return p;
}

TEST_F(MgmtServerTest, DocumentPassesValidatorAndLinterAndEqualsTheCommand) {
    const Curl c = curl({.path = "/api/v1/openapi.json"});
    ASSERT_EQ(c.status, 200u);
    EXPECT_EQ(c.headers.at("content-type"), "application/json");
    // Compact: not a blank or line break between tokens.
    EXPECT_EQ(c.body, nlohmann::ordered_json::parse(c.body).dump());
    const auto doc = write(dir.path() / "openapi.json", c.body);

    const auto v =
        run({"/usr/bin/node", STREVALIX_MGMT_TEST_DIR "/validate_document.mjs", doc.string()},
            node_env());
    EXPECT_EQ(v.status, 0) << v.out << v.err;

    const auto lint = run({std::string(STREVALIX_NODE_MODULES) + "/.bin/redocly", "lint",
                           "--config", STREVALIX_MGMT_TEST_DIR "/redocly.yaml", doc.string()},
                          node_env(), std::chrono::seconds(90));
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
    // "arning" matches both "Warning" and "warning". The linter can exit with 0 and still print
    // warnings, so its output is searched as well as its status.
    EXPECT_EQ((lint.out + lint.err).find("arning"), std::string::npos) << lint.out << lint.err;
}

TEST(MgmtOpenapiCommand, PrintsTheServedDocumentIndented) {
    EnvGuard env;
    TempDir dir;
    // This test has no fixture to prepare the environment, and the MgmtServer constructor reads
    // this variable, so it must be set first.
    env.set("STREVALIX_CONFIG_DIR", (dir.path() / "cfg").string());
    MgmtServer server(TOKEN, nullptr, MGMT_PORT, MgmtServer::Table::Api);
    ASSERT_TRUE(server.wait_listening());
    const Curl c = curl({.path = "/api/v1/openapi.json"});
    ASSERT_EQ(c.status, 200u);
    const auto cmd = run({sxtest::host_program(STREVALIX_HOST_BINARY), "openapi"}, current_env());
    ASSERT_EQ(cmd.status, 0) << cmd.err;
    ASSERT_GT(cmd.out.size(), 2u);
    EXPECT_TRUE(cmd.out.ends_with("}\n")) << cmd.out.substr(cmd.out.size() - 10);
    EXPECT_EQ(nlohmann::ordered_json::parse(cmd.out), nlohmann::ordered_json::parse(c.body));
    // ordered_json keeps the keys in the order they were read, so dumping the parsed output again
    // gives the same bytes only if the command printed it with two-space indents and one final
    // line break.
    EXPECT_EQ(nlohmann::ordered_json::parse(cmd.out).dump(2) + "\n", cmd.out);
}

// One request of the table below. It carries no expected status: the test collects the statuses of
// all rows and compares them as a set.
struct Call {
    std::string method;
    std::string path;      // as sent
    std::string doc_path;  // the document's path key
    std::vector<std::string> headers = {};
    std::optional<std::string> body = std::nullopt;
};

TEST_F(MgmtServerTest, EveryAnswerOfADocumentedOperationMatchesTheDocument) {
    const std::string type = "Content-Type: application/json";
    // The rows vary token, content type and body on a few operations to draw out different
    // answers. The body of blanks is 2 * 1024 * 1024 + 1 = 2097153 bytes, one more than 2 MiB, and
    // is there for the 413. The second row, health with the token, is changed by index further
    // down, so the order of the first two matters.
    const std::vector<Call> calls = {
        {"GET", "/api/v1/health", "/api/v1/health"},
        {"GET", "/api/v1/health", "/api/v1/health", {BEARER_HEADER}},
        {"GET", "/api/v1/status", "/api/v1/status"},
        {"GET", "/api/v1/status", "/api/v1/status", {BEARER_HEADER}},
        {"GET", "/api/v1/pair", "/api/v1/pair", {"Authorization: Bearer x"}},
        {"GET", "/api/v1/native/clients", "/api/v1/native/clients", {BEARER_HEADER}},
        {"DELETE", "/api/v1/session", "/api/v1/session", {BEARER_HEADER}},
        {"DELETE", "/api/v1/session", "/api/v1/session"},
        {"POST", "/api/v1/native/pair/arm", "/api/v1/native/pair/arm", {BEARER_HEADER, type}, "{}"},
        {"POST",
         "/api/v1/native/pair/arm",
         "/api/v1/native/pair/arm",
         {BEARER_HEADER, type},
         R"({"ttl_secs": 60, "fingerprint": "ab"})"},
        {"POST", "/api/v1/native/pair/arm", "/api/v1/native/pair/arm", {BEARER_HEADER}, "{}"},
        {"POST", "/api/v1/native/pair/arm", "/api/v1/native/pair/arm", {BEARER_HEADER, type}, "{"},
        {"POST",
         "/api/v1/native/pair/arm",
         "/api/v1/native/pair/arm",
         {BEARER_HEADER, type},
         R"({"ttl_secs":-1})"},
        {"POST",
         "/api/v1/native/pair/arm",
         "/api/v1/native/pair/arm",
         {BEARER_HEADER, type},
         std::string(2 * 1024 * 1024 + 1, ' ')},
        {"POST", "/api/v1/native/pair/arm", "/api/v1/native/pair/arm", {type}, "{}"},
    };
    json answers = json::array();
    std::set<unsigned> statuses;
    for (const auto& call : calls) {
        const Curl c = curl(
            {.method = call.method, .path = call.path, .headers = call.headers, .body = call.body});
        // Status 0 means curl got no answer at all; stopping here shows curl's own message and not
        // a later mismatch in the checker.
        ASSERT_NE(c.status, 0u) << c.err;
        statuses.insert(c.status);
        const auto ct = c.headers.find("content-type");
        answers.push_back({{"path", call.doc_path},
                           {"method", strevalix_host::text::ascii_lower(call.method)},
                           {"status", c.status},
                           {"content_type", ct == c.headers.end() ? "" : ct->second},
                           {"body", c.body}});
    }
    // The table reaches every kind of answer.
    EXPECT_EQ(statuses, (std::set<unsigned>{200, 204, 400, 401, 413, 415, 422}));
    const Curl doc = curl({.path = "/api/v1/openapi.json"});
    const auto doc_file = write(dir.path() / "openapi.json", doc.body);
    const auto answers_file = write(dir.path() / "answers.json", answers.dump());
    const auto r = run({"/usr/bin/node", STREVALIX_MGMT_TEST_DIR "/check_answers.mjs",
                        doc_file.string(), answers_file.string()},
                       node_env());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The summary must name as many answers as the table has rows, so a script that passed over
    // some of them does not count as a success.
    EXPECT_NE(r.out.find(std::to_string(calls.size()) + " answers checked, 0 failed"),
              std::string::npos)
        << r.out;

    // The checker does catch an answer that breaks its schema.
    answers[1]["body"] = R"({"status":"ok","version":"x"})";
    // Only the answers are written again; the document file stays the same. The failure can
    // therefore come only from the changed body, which shows that the pass above was a real
    // comparison.
    write(answers_file, answers.dump());
    const auto broken = run({"/usr/bin/node", STREVALIX_MGMT_TEST_DIR "/check_answers.mjs",
                             doc_file.string(), answers_file.string()},
                            node_env());
    EXPECT_NE(broken.status, 0) << broken.out;
}

// The JSON inside the page's "api-reference" element.
std::string embedded_document(const std::string& page) {
    // The tag is matched without its closing '>', so further attributes may follow the id.
    const std::string open = "<script id=\"api-reference\"";
    const auto at = page.find(open);
    if (at == std::string::npos) return {};
    const auto start = page.find(">\n", at);
    // When `start` is npos this search also gives npos, so testing both afterwards is enough.
    const auto end = page.find("\n    </script>", start);
    if (start == std::string::npos || end == std::string::npos) return {};
    // The two characters ">\n" are skipped at the front: with start 100 and end 150 the text
    // begins at 102 and is 150 - 100 - 2 = 48 characters long.
    return page.substr(start + 2, end - start - 2);
}

TEST_F(MgmtServerTest, DocsPageEmbedsTheServedDocumentAndServesItsViewer) {
    // Not const, because the operator[] used on the headers below inserts an empty value for a
    // missing name. A missing policy header then fails its check, where at() would throw.
    Curl page = curl({.path = "/api/docs"});
    ASSERT_EQ(page.status, 200u);
    EXPECT_EQ(page.headers.at("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(page.headers["content-security-policy"].find("default-src 'self'"),
              std::string::npos);
    EXPECT_TRUE(page.body.starts_with("<!doctype html>"));
    EXPECT_NE(page.body.find("<title>Scalar</title>"), std::string::npos);
    const Curl doc = curl({.path = "/api/v1/openapi.json"});
    // Compared byte for byte, so the page has to embed the document without any escaping or new
    // layout.
    EXPECT_EQ(embedded_document(page.body), doc.body);
    // The document stands raw inside a script element. "</script" would end that element early,
    // and "<!--" changes how an HTML parser looks for its end, so neither may occur in it.
    EXPECT_EQ(doc.body.find("</script"), std::string::npos);
    EXPECT_EQ(doc.body.find("<!--"), std::string::npos);

    const Curl viewer = curl({.path = "/api/docs/viewer.js"});
    EXPECT_EQ(viewer.status, 200u);
    EXPECT_EQ(viewer.headers.at("content-type"), "text/javascript; charset=utf-8");
    // Only the size is compared with the viewer file on disk, not its content.
    EXPECT_EQ(viewer.body.size(), fs::file_size(STREVALIX_VIEWER_JS));
    EXPECT_EQ(page.body.find("https://"), std::string::npos)
        << "the page loads nothing from elsewhere";
}

// Every URL the page asked for, from the browser's NetLog: the requests
// whose traffic annotation is the navigation's or Blink's resource loader's
// (the browser's own background requests carry other annotations).
std::vector<std::string> page_requests(const fs::path& netlog) {
    constexpr std::string_view NAVIGATION = "63171670";
    constexpr std::string_view BLINK_RESOURCE = "101845102";
    std::ifstream in(netlog);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> urls;
    const std::regex re(R"re("traffic_annotation":(\d+),"url":"([^"]*)")re");
    // The iterator refers to `text` and `re` without copying them, so both are named locals that
    // outlive the loop.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it) {
        const std::string annotation = (*it)[1];
        if (annotation == NAVIGATION || annotation == BLINK_RESOURCE) urls.push_back((*it)[2]);
    }
    return urls;
}

// Arguments shared by the DOM run and the screenshot run; the caller adds the output option and
// then the URL. Logging to stderr matters to the test, which searches that output for policy
// refusals. The virtual time budget, in milliseconds, gives the page's scripts time to render
// before the result is taken. Each run gets its own profile directory, so neither sees what the
// other left behind.
std::vector<std::string> chromium_args(const fs::path& profile) {
    return {"/usr/bin/chromium",
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--disable-extensions",
            "--disable-features=AutofillServerCommunication,OptimizationHints,MediaRouter",
            "--ignore-certificate-errors",
            "--enable-logging=stderr",
            "--v=0",
            "--user-data-dir=" + profile.string(),
            "--virtual-time-budget=15000",
            "--window-size=1280,900"};
}

// One browser run delivers three things to check: the DOM on stdout, the browser's messages on
// stderr and the NetLog file with the requests. A second run only takes the picture.
TEST_F(MgmtServerTest, DocsPageRendersOfflineInChromium) {
    const std::string url = "https://127.0.0.1:47990/api/docs";
    const auto netlog = dir.path() / "netlog.json";
    auto args = chromium_args(dir.path() / "profile");
    args.push_back("--log-net-log=" + netlog.string());
    args.push_back("--dump-dom");
    args.push_back(url);
    const auto r = run(args, current_env(), std::chrono::seconds(90));
    ASSERT_EQ(r.status, 0) << r.err;

    // Rendered outside the JSON element, by the viewer.
    std::string dom = r.out;
    const auto json_at = dom.find("<script id=\"api-reference\"");
    ASSERT_NE(json_at, std::string::npos);
    // The embedded JSON may hold the very words searched for next, so it is cut out, up to its
    // closing tag. What is left can contain them only if the page shows them outside that element.
    dom.erase(json_at, dom.find("</script>", json_at) - json_at);
    EXPECT_NE(dom.find("strevalix management API"), std::string::npos) << dom.substr(0, 2000);
    EXPECT_NE(dom.find("Liveness probe"), std::string::npos);

    // No request left the page's origin, and the policy refused none.
    const auto urls = page_requests(netlog);
    // With an empty list the loop below would check nothing and pass, so at least one request must
    // have been found.
    EXPECT_FALSE(urls.empty());
    bool saw_viewer = false;
    for (const auto& u : urls) {
        // The viewer's own request must be among them, which shows that the filter also catches
        // what the page loads and not just the navigation.
        saw_viewer = saw_viewer || u == "https://127.0.0.1:47990/api/docs/viewer.js";
        // Besides the server's origin, data: and blob: URLs are allowed, since they carry or name
        // content the page already has and need no network.
        EXPECT_TRUE(u.starts_with("https://127.0.0.1:47990/") || u.starts_with("data:") ||
                    u.starts_with("blob:"))
            << u;
    }
    EXPECT_TRUE(saw_viewer);
    EXPECT_EQ(r.err.find("Refused to"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Content Security Policy"), std::string::npos) << r.err;

    // A picture of the page, kept beside the test binary.
    auto shot_args = chromium_args(dir.path() / "profile-shot");
    const fs::path shot = fs::path(STREVALIX_ARTIFACT_DIR) / "docs-page.png";
    // A picture from an earlier run would satisfy the size check even if this run wrote none, so
    // it is removed first.
    fs::remove(shot);
    shot_args.push_back("--screenshot=" + shot.string());
    shot_args.push_back(url);
    const auto s = run(shot_args, current_env(), std::chrono::seconds(90));
    EXPECT_EQ(s.status, 0) << s.err;
    // file_size throws for a missing file, so the existence test turns that case into 0 and a
    // plain failure. The limit of 10000 bytes asks for more than a tiny or empty image.
    EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 10000u);
}

}  // namespace
}  // namespace sxtest
