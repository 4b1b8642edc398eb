// The README's pairing lines, run by bash exactly as written there after
// the README's own lines that find the token, against `serve
// --gamestream` started without a token of its own: the PIN for the one
// device waiting, the list and the named handshake when two wait, and the
// native pairing window armed and shown.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "env_guard.hpp"
#include "host_process.hpp"
#include "pairing_client.hpp"
#include "process.hpp"

namespace sxtest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// What every Moonlight client sends.
constexpr const char* kClientUniqueId = "0123456789ABCDEF";

// The README's shell lines: the assignments that find the token, and the
// indented curl lines whose URL ends in `path`, in the README's order.
struct ReadmeLines {
    std::string assignments;
    std::vector<std::string> lines;
};

ReadmeLines readme_lines(const std::string& path) {
    std::ifstream in(STREVALIX_README);
    ReadmeLines out;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("    dir=") || line.starts_with("    token=")) {
            out.assignments += line.substr(4) + "\n";
        }
        if (line.starts_with("    curl ") && line.ends_with("https://127.0.0.1:47990" + path)) {
            out.lines.push_back(line.substr(4));
        }
    }
    return out;
}

struct LineAnswer {
    long status = 0;
    std::string body;
};

class ReadmePairingLines : public ::testing::Test {
  protected:
    void SetUp() override {
        env = current_env();
        for (const char* v : {"XDG_CONFIG_HOME", "STREVALIX_LOG", "STREVALIX_MGMT_TOKEN",
                              "STREVALIX_TEST_FEEDBACK"})
            env.erase(v);
        env["STREVALIX_CONFIG_DIR"] = (tmp.path() / "cfg").string();
        env["HOME"] = (tmp.path() / "home").string();
        env["NO_COLOR"] = "1";
        host = std::make_unique<HostProcess>(
            std::vector<std::string>{host_program(STREVALIX_HOST_BIN), "serve", "--gamestream"},
            env, tmp.path() / "host.log");
        for (const char* name : {"device", "other"}) {
            const auto r = run({"/usr/bin/openssl", "req", "-x509", "-nodes", "-newkey", "rsa:2048",
                                "-days", "30", "-subj", "/CN=NVIDIA GameStream Client", "-keyout",
                                (tmp.path() / (std::string(name) + ".key")).string(), "-out",
                                (tmp.path() / (std::string(name) + ".crt")).string()},
                               current_env());
            ASSERT_EQ(r.status, 0) << r.err;
        }
        const ReadmeLines list = readme_lines("/api/v1/pair");
        ASSERT_EQ(list.lines.size(), 1u) << "the README's line that lists the handshakes";
        list_line = list.assignments + list.lines[0];
        PairingClient probe = client_on("127.0.0.3", "device");
        ASSERT_TRUE(wait_until(
            [&] {
                return probe.request("phrase=pairchallenge").paired == 1 &&
                       run_line(list_line).status == 200;
            },
            60s, 100ms))
            << host->log();
    }
    void TearDown() override {
        if (host && host->running()) {
            host->signal(SIGTERM);
            EXPECT_EQ(host->wait_exit(30s), std::optional<int>(0)) << host->log();
        }
    }

    PairingClient client_on(const std::string& address, const std::string& name) {
        PairingClient p(kClientUniqueId, tmp.path() / (name + ".crt"),
                        tmp.path() / (name + ".key"));
        p.source_address = address;
        return p;
    }

    // A README line run by bash in the test's directory, `extra` in its
    // environment; its answer's status and body.
    LineAnswer run_line(const std::string& line,
                        const std::map<std::string, std::string>& extra = {}) {
        auto e = env;
        for (const auto& [k, v] : extra) e[k] = v;
        const auto r = run(
            {"/bin/bash", "-c", "cd \"$0\" && " + line + " -sS --max-time 30 -w '\n%{http_code}'",
             tmp.path().string()},
            e, 60s);
        const auto cut = r.out.rfind('\n');
        if (r.status != 0 || cut == std::string::npos) return {0, r.out + r.err};
        return {std::stol(r.out.substr(cut + 1)), r.out.substr(0, cut)};
    }

    json handshakes() {
        const LineAnswer a = run_line(list_line);
        EXPECT_EQ(a.status, 200) << a.body;
        return a.status == 200 ? json::parse(a.body)["handshakes"] : json::array();
    }
    bool wait_handshakes(std::size_t n) {
        return wait_until([&] { return handshakes().size() == n; }, 30s, 100ms);
    }

    TempDir tmp;
    std::map<std::string, std::string> env;
    std::unique_ptr<HostProcess> host;
    std::string list_line;
};

TEST_F(ReadmePairingLines, ThePinLinesPairOneDeviceAndTheNamedOneOfTwo) {
    const ReadmeLines pin = readme_lines("/api/v1/pair/pin");
    ASSERT_EQ(pin.lines.size(), 2u) << "the plain PIN line and the one naming a handshake";
    ASSERT_NE(pin.lines[1].find("$id"), std::string::npos) << pin.lines[1];
    const std::string plain = pin.assignments + pin.lines[0];
    const std::string named = pin.assignments + pin.lines[1];

    // One device waits: the plain line hands it the PIN.
    auto device = client_on("127.0.0.1", "device");
    auto first = std::async(std::launch::async, [&] { return device.get_server_cert("1234"); });
    ASSERT_TRUE(wait_handshakes(1)) << host->log();
    const LineAnswer given = run_line(plain);
    EXPECT_EQ(given.status, 204) << given.body;
    EXPECT_TRUE(first.get()) << host->log();

    // Two wait: the plain line cannot choose; the list names both and the
    // named line hands the PIN to the one it names.
    auto one = client_on("127.0.0.1", "device");
    auto other = client_on("127.0.0.2", "other");
    auto first_waits = std::async(std::launch::async, [&] { return one.get_server_cert("1234"); });
    ASSERT_TRUE(wait_handshakes(1)) << host->log();
    auto other_waits =
        std::async(std::launch::async, [&] { return other.get_server_cert("1234"); });
    ASSERT_TRUE(wait_handshakes(2)) << host->log();
    const LineAnswer refused = run_line(plain);
    EXPECT_EQ(refused.status, 409) << refused.body;
    const json waiting = handshakes();
    ASSERT_EQ(waiting.size(), 2u) << waiting;
    EXPECT_EQ(waiting[1]["address"], "127.0.0.2") << waiting;
    const std::string id = waiting[1]["id"].get<std::string>();
    const LineAnswer chosen = run_line(named, {{"id", id}});
    EXPECT_EQ(chosen.status, 204) << chosen.body;
    EXPECT_TRUE(other_waits.get()) << host->log();
    const json left = handshakes();
    ASSERT_EQ(left.size(), 1u) << left;
    EXPECT_EQ(left[0]["address"], "127.0.0.1");

    // The host stops and hangs up on the one still waiting.
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait_exit(30s), std::optional<int>(0)) << host->log();
    ASSERT_EQ(first_waits.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(first_waits.get());
}

TEST_F(ReadmePairingLines, TheNativeLinesArmAWindowAndShowItsPin) {
    const ReadmeLines arm = readme_lines("/api/v1/native/pair/arm");
    const ReadmeLines show = readme_lines("/api/v1/native/pair");
    ASSERT_EQ(arm.lines.size(), 1u);
    ASSERT_EQ(show.lines.size(), 1u);
    const LineAnswer armed = run_line(arm.assignments + arm.lines[0]);
    ASSERT_EQ(armed.status, 200) << armed.body;
    const json window = json::parse(armed.body);
    EXPECT_EQ(window["armed"], true) << window;
    ASSERT_TRUE(window["pin"].is_string()) << window;
    const std::string pin = window["pin"];
    EXPECT_TRUE(std::regex_match(pin, std::regex("[0-9]{4}"))) << pin;
    // The window the line asked for, counted down from 300 s.
    EXPECT_GT(window["expires_in_secs"].get<int>(), 120) << window;
    EXPECT_LE(window["expires_in_secs"].get<int>(), 300) << window;
    const LineAnswer shown = run_line(show.assignments + show.lines[0]);
    ASSERT_EQ(shown.status, 200) << shown.body;
    EXPECT_EQ(json::parse(shown.body)["pin"], pin) << shown.body;
}

}  // namespace
}  // namespace sxtest
