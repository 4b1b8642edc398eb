/*
 * Runs a management server against a scratch config directory and checks its answers on the way.
 * SetUp makes the directory and two client certificates, start() brings the server up, and get,
 * post_json and del all pass through call(), which appends to `answers`. TearDown writes these
 * answers and the served document to files and hands both to a node script. SetUp has to come
 * before start(), because the server's constructor reads STREVALIX_CONFIG_DIR.
 */
#include "routes_fixture.hpp"

#include <fstream>

#include "util/text.hpp"

namespace sxtest {

namespace fs = std::filesystem;
using nlohmann::json;
namespace np = strevalix_host::native_pairing;

namespace {

std::map<std::string, std::string> node_env() {
    auto env = current_env();
    env["STREVALIX_NODE_MODULES"] = STREVALIX_NODE_MODULES;
    return env;
}

// "/api/v1/native/pending/+3/deny" -> "/api/v1/native/pending/{id}/deny".
std::string document_path(const std::string& sent) {
    // Without a '?' find gives npos and substr keeps the whole path.
    std::string p = sent.substr(0, sent.find('?'));
    const std::pair<std::string, std::string> groups[] = {
        {"/api/v1/native/pending/", "{id}"},
        {"/api/v1/native/clients/", "{fingerprint}"},
        {"/api/v1/clients/", "{fingerprint}"},
    };
    // The prefixes end in a slash, so the bare list path "/api/v1/native/clients" stays as sent.
    for (const auto& [prefix, name] : groups) {
        if (!p.starts_with(prefix)) continue;
        // Only the segment after the prefix is replaced: "/api/v1/clients/ab" has no further slash
        // and becomes "/api/v1/clients/{fingerprint}", while a tail such as "/deny" is kept.
        const auto end = p.find('/', prefix.size());
        p = prefix + name + (end == std::string::npos ? "" : p.substr(end));
    }
    return p;
}

}  // namespace

std::string fingerprint_of(char digit) {
    return std::string(64, digit);
}

void RoutesTest::SetUp() {
    env.set("STREVALIX_CONFIG_DIR", (dir.path() / "cfg").string());
    fs::create_directories(dir.path() / "cfg");
    trust_store = dir.path() / "cfg" / "strevalix1-paired.json";
    trusted = make_client_cert(dir.path(), "trusted");
    untrusted = make_client_cert(dir.path(), "untrusted");
}

std::shared_ptr<np::NativePairing> RoutesTest::load_store() {
    return np::NativePairing::load_with(trust_store, std::nullopt, false,
                                        [this] { return clock.now(); });
}

void RoutesTest::start(bool with_native) {
    if (with_native) {
        // A test may set `native` beforehand, for example with entries of its own; that store is
        // then used as it is.
        if (!native) native = load_store();
        // The store may already hold `trusted`, from the test or from the file, so it is added
        // only when absent.
        if (!native->is_paired(trusted.fingerprint)) {
            ASSERT_TRUE(native->add("console", trusted.fingerprint).has_value());
        }
    }
    server = std::make_unique<MgmtServer>(TOKEN, native, MGMT_PORT, MgmtServer::Table::Api);
    ASSERT_TRUE(server->wait_listening());
}

Curl RoutesTest::call(const CurlOptions& o, bool record) {
    Curl c = curl(o);
    EXPECT_NE(c.status, 0u) << o.method << " " << o.path << ": " << c.err;
    const auto ct = c.headers.find("content-type");
    const std::string type = ct == c.headers.end() ? "" : ct->second;
    const bool router_refusal = c.status == 400 && type.starts_with("text/plain");
    // Status 0 means curl got no answer, so there is nothing to compare with the document.
    if (record && c.status != 0 && !router_refusal) {
        answers.push_back({{"path", document_path(o.path)},
                           {"method", strevalix_host::text::ascii_lower(o.method)},
                           {"status", c.status},
                           {"content_type", type},
                           {"body", c.body}});
    }
    return c;
}

Curl RoutesTest::get(const std::string& path) {
    return call({.path = path, .headers = {BEARER}});
}

Curl RoutesTest::post_json(const std::string& path, const std::string& body) {
    return call({.method = "POST", .path = path, .headers = {BEARER, JSON_TYPE}, .body = body});
}

Curl RoutesTest::del(const std::string& path) {
    return call({.method = "DELETE", .path = path, .headers = {BEARER}});
}

std::string RoutesTest::file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void RoutesTest::TearDown() {
    // A test that started no server or recorded nothing has nothing to check.
    if (!server || answers.empty()) return;
    // Fetched with curl() and not call(), so that the document does not become one of the answers.
    const Curl doc = curl({.path = "/api/v1/openapi.json"});
    ASSERT_EQ(doc.status, 200u);
    const auto doc_file = dir.path() / "openapi.json";
    const auto answers_file = dir.path() / "answers.json";
    // The temporary stream closes at the end of the statement, so the file is complete before node
    // reads it.
    std::ofstream(doc_file, std::ios::binary) << doc.body;
    std::ofstream(answers_file, std::ios::binary) << answers.dump();
    const auto r = run({"/usr/bin/node", STREVALIX_MGMT_TEST_DIR "/check_answers.mjs",
                        doc_file.string(), answers_file.string()},
                       node_env());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The count must match too: a script that exits with 0 after reading fewer answers would fail
    // here.
    EXPECT_NE(r.out.find(std::to_string(answers.size()) + " answers checked, 0 failed"),
              std::string::npos)
        << r.out << r.err;
}

}  // namespace sxtest
