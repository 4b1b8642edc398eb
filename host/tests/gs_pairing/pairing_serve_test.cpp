// GameStream pairing against the program itself: `serve --gamestream` in a
// network namespace of the test, a device on 127.0.0.1 and a stranger on
// 127.0.0.2 that sends the same uniqueid real clients send, and the
// operator's PIN posted to the management API by curl.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "env_guard.hpp"
#include "host_process.hpp"
#include "https/https_support.hpp"
#include "pairing_client.hpp"
#include "process.hpp"
#include "serve_env.hpp"

namespace sxtest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kToken = "gs-pairing-test-token";
// What every Moonlight client sends.
constexpr const char* kSharedId = "0123456789ABCDEF";
constexpr const char* kGateFull = "pairing: too many handshakes awaiting a PIN — refusing";

struct MgmtReply {
    long status = 0;
    std::string body;
};

MgmtReply mgmt(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> argv = {"/usr/bin/curl",
                                     "-ksS",
                                     "--noproxy",
                                     "*",
                                     "--max-time",
                                     "20",
                                     "-X",
                                     method,
                                     "-H",
                                     std::string("Authorization: Bearer ") + kToken,
                                     "-w",
                                     "\n%{http_code}"};
    if (!body.empty())
        argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data", body});
    argv.push_back("https://127.0.0.1:47990/api/v1" + path);
    const auto r = run(argv, current_env());
    const auto cut = r.out.rfind('\n');
    if (cut == std::string::npos) return {0, r.out + r.err};
    return {std::stol(r.out.substr(cut + 1)), r.out.substr(0, cut)};
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class ServePairing : public ::testing::Test {
  protected:
    void SetUp() override {
        auto env = serve_env(tmp.path());
        host = std::make_unique<HostProcess>(
            std::vector<std::string>{host_program(STREVALIX_HOST_BIN), "serve", "--gamestream",
                                     "--mgmt-token", kToken},
            env, tmp.path() / "host.log");
        device_cert = make_pair_cert("device");
        stranger_cert = make_pair_cert("stranger");
        PairingClient probe(kSharedId, device_cert.cert, device_cert.key);
        ASSERT_TRUE(wait_until(
            [&] {
                return probe.request("phrase=pairchallenge").paired == 1 &&
                       mgmt("GET", "/pair").status == 200;
            },
            60s, 50ms))
            << host->log();
    }
    void TearDown() override {
        if (host && host->running()) {
            host->signal(SIGTERM);
            EXPECT_EQ(host->wait_exit(30s), std::optional<int>(0)) << host->log();
        }
    }

    struct PairCert {
        fs::path cert, key;
        std::string fingerprint;
    };
    PairCert make_pair_cert(const std::string& name) {
        PairCert c{tmp.path() / (name + ".crt"), tmp.path() / (name + ".key"), {}};
        const auto r = run({"/usr/bin/openssl", "req", "-x509", "-nodes", "-newkey", "rsa:2048",
                            "-days", "30", "-subj", "/CN=NVIDIA GameStream Client", "-keyout",
                            c.key.string(), "-out", c.cert.string()},
                           current_env());
        EXPECT_EQ(r.status, 0) << r.err;
        c.fingerprint = openssl_fingerprint(c.cert);
        return c;
    }
    PairingClient client_on(const std::string& address, const PairCert& c) {
        PairingClient p(kSharedId, c.cert, c.key);
        p.source_address = address;
        return p;
    }
    json pairing_status() {
        const auto r = mgmt("GET", "/pair");
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body);
    }
    bool wait_handshakes(std::size_t n) {
        return wait_until([&] { return pairing_status()["handshakes"].size() == n; }, 30s, 50ms);
    }
    // After `what`, the host still runs and answers: a GameStream request
    // and one of the management API. Fatal when the host has ended.
    void expect_serving(const std::string& what) {
        auto probe = client_on("127.0.0.3", device_cert);
        const PairReply info = probe.fetch("/serverinfo", false);
        EXPECT_EQ(info.http_status, 200) << what;
        EXPECT_NE(info.body.find("<hostname>"), std::string::npos) << what << "\n" << info.body;
        EXPECT_EQ(mgmt("GET", "/pair").status, 200) << what;
        ASSERT_EQ(host->wait_exit(0ms), std::nullopt) << what << "\n" << host->log();
    }

    TempDir tmp;
    std::unique_ptr<HostProcess> host;
    PairCert device_cert, stranger_cert;
};

TEST_F(ServePairing, AStrangerCanNeitherBlockNorBreakADevicesPairing) {
    // The stranger parks one certificate exchange; a second from its
    // address is refused at once.
    auto stranger = client_on("127.0.0.2", stranger_cert);
    auto parked = std::async(std::launch::async, [&] { return stranger.get_server_cert("0000"); });
    ASSERT_TRUE(wait_handshakes(1)) << host->log();
    auto again = client_on("127.0.0.2", stranger_cert);
    EXPECT_FALSE(again.get_server_cert("0000"));
    EXPECT_EQ(count_of(host->log(), kGateFull), 1u) << host->log();

    // The device waits beside it; the operator sees both.
    auto device = client_on("127.0.0.1", device_cert);
    auto first = std::async(std::launch::async, [&] { return device.get_server_cert("8264"); });
    ASSERT_TRUE(wait_handshakes(2)) << host->log();
    const json waiting = pairing_status();
    EXPECT_EQ(waiting["pin_pending"], true);
    EXPECT_EQ(waiting["handshakes"][0]["address"], "127.0.0.2");
    EXPECT_EQ(waiting["handshakes"][0]["fingerprint"], stranger_cert.fingerprint);
    EXPECT_EQ(waiting["handshakes"][1]["address"], "127.0.0.1");
    EXPECT_EQ(waiting["handshakes"][1]["fingerprint"], device_cert.fingerprint);
    const std::string device_id = waiting["handshakes"][1]["id"];

    const auto unnamed = mgmt("POST", "/pair/pin", R"({"pin":"8264"})");
    EXPECT_EQ(unnamed.status, 409) << unnamed.body;
    EXPECT_NE(unnamed.body.find("handshake"), std::string::npos) << unnamed.body;
    EXPECT_EQ(mgmt("POST", "/pair/pin", R"({"pin":"8264","handshake":"0"})").status, 404);
    const auto named =
        mgmt("POST", "/pair/pin", R"({"pin":"8264","handshake":")" + device_id + R"("})");
    ASSERT_EQ(named.status, 204) << named.body;
    ASSERT_TRUE(first.get()) << host->log();

    // The stranger's garbage steps at every point of the device's pairing.
    const auto strike = [&] {
        for (const auto& [name, size] :
             std::vector<std::pair<std::string, std::size_t>>{{"clientchallenge", 16},
                                                              {"serverchallengeresp", 32},
                                                              {"clientpairingsecret", 16 + 256}}) {
            EXPECT_EQ(again.send_raw(name, random_of(size)).paired, 0) << name;
        }
    };
    strike();
    ASSERT_TRUE(device.send_challenge()) << host->log();
    strike();
    ASSERT_TRUE(device.send_challenge_response()) << host->log();
    ASSERT_TRUE(device.host_checked());
    strike();
    ASSERT_EQ(device.send_pairing_secret(), 1) << host->log();
    const PairReply info = device.fetch("/serverinfo", true);
    EXPECT_NE(info.body.find("<PairStatus>1</PairStatus>"), std::string::npos) << info.body;
    const auto clients = mgmt("GET", "/clients");
    ASSERT_EQ(clients.status, 200);
    const json listed = json::parse(clients.body);
    ASSERT_EQ(listed.size(), 1u) << listed;
    EXPECT_EQ(listed[0]["fingerprint"], device_cert.fingerprint);

    // The stranger got nothing and is the one still waiting.
    const json after = pairing_status();
    ASSERT_EQ(after["handshakes"].size(), 1u) << after;
    EXPECT_EQ(after["handshakes"][0]["address"], "127.0.0.2");
    EXPECT_EQ(parked.wait_for(0s), std::future_status::timeout);
    // Each of its nine steps was refused for that reason: said in the log
    // within the stranger's share of it, the rest counted as left out.
    const auto reasons = count_of(host->log(), "not the address that began this pairing session");
    EXPECT_GE(reasons, 1u) << host->log();
    EXPECT_LE(reasons, 9u) << host->log();
    if (reasons < 9u) EXPECT_TRUE(host->wait_for("most=127.0.0.2(", 20s)) << host->log();

    // The host stops and hangs up on it.
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait_exit(30s), std::optional<int>(0)) << host->log();
    EXPECT_FALSE(parked.get());
}

TEST_F(ServePairing, APinPairingThroughEveryPhaseLeavesTheHostServing) {
    auto device = client_on("127.0.0.1", device_cert);
    auto exchanged = std::async(std::launch::async, [&] { return device.get_server_cert("5190"); });
    ASSERT_TRUE(wait_handshakes(1)) << host->log();
    ASSERT_EQ(mgmt("POST", "/pair/pin", R"({"pin":"5190"})").status, 204);
    ASSERT_TRUE(exchanged.get()) << host->log();
    ASSERT_NO_FATAL_FAILURE(expect_serving("phase 1"));
    ASSERT_TRUE(device.send_challenge()) << host->log();
    ASSERT_NO_FATAL_FAILURE(expect_serving("phase 2"));
    ASSERT_TRUE(device.send_challenge_response()) << host->log();
    ASSERT_TRUE(device.host_checked());
    ASSERT_NO_FATAL_FAILURE(expect_serving("phase 3"));
    ASSERT_EQ(device.send_pairing_secret(), 1) << host->log();
    ASSERT_NO_FATAL_FAILURE(expect_serving("phase 4"));
    const PairReply info = device.fetch("/serverinfo", true);
    EXPECT_NE(info.body.find("<PairStatus>1</PairStatus>"), std::string::npos) << info.body;
}

TEST_F(ServePairing, AStrangersRequestsOutOfTurnLeaveTheHostServing) {
    // A later step with no certificate exchange behind it, over plain HTTP
    // with no certificate: refused.
    auto stranger = client_on("127.0.0.2", stranger_cert);
    for (const auto& [name, size] :
         std::vector<std::pair<std::string, std::size_t>>{{"clientchallenge", 16},
                                                          {"serverchallengeresp", 32},
                                                          {"clientpairingsecret", 16 + 256}}) {
        const PairReply r = stranger.send_raw(name, random_of(size));
        EXPECT_EQ(r.http_status, 200) << name << "\n" << host->log();
        EXPECT_EQ(r.paired, 0) << name << "\n" << r.body;
        ASSERT_NO_FATAL_FAILURE(expect_serving(name + " with no phase 1"));
    }

    // A certificate exchange the stranger hangs up on while it waits.
    stranger.timeout_secs = 2;
    EXPECT_FALSE(stranger.get_server_cert("0000"));
    ASSERT_TRUE(wait_handshakes(0)) << host->log();
    ASSERT_NO_FATAL_FAILURE(expect_serving("a hang-up in phase 1"));

    // A second exchange from the address of a waiting one: refused at once.
    stranger.timeout_secs = 60;
    auto parked = std::async(std::launch::async, [&] { return stranger.get_server_cert("0000"); });
    ASSERT_TRUE(wait_handshakes(1)) << host->log();
    auto again = client_on("127.0.0.2", stranger_cert);
    EXPECT_FALSE(again.get_server_cert("0000"));
    ASSERT_NO_FATAL_FAILURE(expect_serving("a second phase 1 from one address"));
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait_exit(30s), std::optional<int>(0)) << host->log();
    EXPECT_FALSE(parked.get());
}

TEST_F(ServePairing, ACertificateWithBytesAfterItIsRefusedBeforeTheWait) {
    const auto der = tmp.path() / "device.der";
    ASSERT_EQ(run({"/usr/bin/openssl", "x509", "-in", device_cert.cert.string(), "-outform", "DER",
                   "-out", der.string()},
                  current_env())
                  .status,
              0);
    std::ifstream in(der, std::ios::binary);
    ByteString bytes{std::istreambuf_iterator<char>(in), {}};
    bytes.insert(bytes.end(), {0x05, 0x00});
    const std::string pem = certificate_pem(bytes);

    auto device = client_on("127.0.0.1", device_cert);
    const PairReply r =
        device.request(device.query("phrase=getservercert&salt=" + hex_of(random_of(16)) +
                                    "&clientcert=" + hex_of(ByteString(pem.begin(), pem.end()))));
    EXPECT_EQ(r.http_status, 200);
    EXPECT_EQ(r.paired, 0) << r.body;
    EXPECT_TRUE(host->wait_for("parse client x509: 2 bytes after the certificate")) << host->log();
    EXPECT_EQ(pairing_status()["handshakes"].size(), 0u);
    EXPECT_EQ(mgmt("POST", "/pair/pin", R"({"pin":"1234"})").status, 409);
    EXPECT_EQ(host->log().find("awaiting PIN"), std::string::npos) << host->log();
}

}  // namespace
}  // namespace sxtest
