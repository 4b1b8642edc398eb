// `strevalix-host serve` as a subprocess, the suite in a private network
// namespace of its own (the default ports are free there once a case's host
// has ended): start-up lines and their order, the GameStream pairings file,
// port conflicts, the management API over HTTPS with curl, the native plane
// with our QUIC client, the announcement as python3-zeroconf sees it, and
// the orderly stop on SIGINT and SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "client.hpp"
#include "entry/script_files.hpp"
#include "env_guard.hpp"
#include "host_process.hpp"
#include "https_hostile/hostile_support.hpp"
#include "process.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace sx = strevalix;

constexpr const char* kToken = "serve-test-token-7f3a";
constexpr const char* kMgmtReady = "management API listening over HTTPS";
constexpr const char* kNativeReady = "accepting sessions (concurrent)";
constexpr const char* kStopLine = "stop requested";

std::map<std::string, std::string> host_env(const fs::path& cfg) {
    auto env = sxtest::current_env();
    env["STREVALIX_CONFIG_DIR"] = cfg.string();
    env["HOME"] = (cfg / "home").string();
    env["XDG_CONFIG_HOME"] = (cfg / "xdg").string();
    env["NO_COLOR"] = "1";
    env.erase("STREVALIX_LOG");
    env.erase("STREVALIX_MGMT_TOKEN");
    env.erase("STREVALIX_TEST_FEEDBACK");
    return env;
}

std::vector<std::string> serve_argv(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{sxtest::host_program(STREVALIX_HOST_BIN), "serve", "--mgmt-token",
                                  kToken};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// The index of the first log line holding `text`, or npos.
std::size_t line_of(const std::string& log, const std::string& text) {
    const auto lines = sxtest::lines(log);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos) return i;
    }
    return std::string::npos;
}

std::vector<std::string> error_lines(const std::string& log) {
    std::vector<std::string> out;
    for (const auto& l : sxtest::lines(log)) {
        if (l.find(" ERROR ") != std::string::npos) out.push_back(l);
    }
    return out;
}

// Whether something accepts TCP connections on 127.0.0.1:port.
bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Both planes are up: their lines are logged once they listen, and the
// management port answers.
bool ready(sxtest::HostProcess& host) {
    if (!host.wait_for(kMgmtReady) || !host.wait_for(kNativeReady)) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!accepts(47990)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string fingerprint_of(const std::string& log) {
    std::smatch m;
    static const std::regex fp_re("fingerprint=([0-9a-f]{64})");
    return std::regex_search(log, m, fp_re) ? std::string(m[1]) : std::string();
}

// A socket of `type` bound to ip:port (and listening, for TCP), or -1 when
// something else holds the port. TCP binds as a server does, with
// SO_REUSEADDR: a connection an earlier case left in TIME_WAIT holds no
// server off, only another listener does. UDP binds without it, which two
// sockets would otherwise share.
int bind_port(int type, const char* ip, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    if (type == SOCK_STREAM) (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 4) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether a server could take 0.0.0.0:port now.
bool port_free(int type, std::uint16_t port) {
    const int fd = bind_port(type, "0.0.0.0", port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

// A socket holding a port for the test's lifetime.
struct HeldPort {
    int fd = -1;
    HeldPort(int type, const char* ip, std::uint16_t port) : fd(bind_port(type, ip, port)) {}
    ~HeldPort() {
        if (fd >= 0) ::close(fd);
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    bool bound() const { return fd >= 0; }
};

// Asks for a stop and expects the orderly one: exit 0 after the stop line,
// and a last line that says the host stopped.
void stop_in_order(sxtest::HostProcess& host, int sig) {
    host.signal(sig);
    const auto status = host.wait_exit();
    ASSERT_TRUE(status.has_value()) << "the host did not stop\n" << host.log();
    EXPECT_EQ(*status, 0) << host.log();
    EXPECT_NE(line_of(host.log(), kStopLine), std::string::npos) << host.log();
    EXPECT_TRUE(error_lines(host.log()).empty()) << host.log();
    const auto lines = sxtest::lines(host.log());
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with(" INFO strevalix_host: strevalix-host stopped"))
        << host.log();
}

// The host ends by itself with exit status 1, one ERROR line starting with
// `error`, and without the orderly stop.
void expect_failed_start(sxtest::HostProcess& host, const char* error) {
    const auto status = host.wait_exit();
    ASSERT_TRUE(status.has_value()) << host.log();
    EXPECT_EQ(*status, 1);
    const auto errors = error_lines(host.log());
    ASSERT_EQ(errors.size(), 1u) << host.log();
    EXPECT_NE(errors[0].find(error), std::string::npos) << errors[0];
    EXPECT_EQ(line_of(host.log(), kStopLine), std::string::npos);
}

TEST(ServeProcess, StartUpLinesComeInOrderWithTheSettings) {
    sxtest::TempDir cfg;
    std::ofstream(cfg.path() / "paired.json") << "[]";
    sxtest::HostProcess host(serve_argv(), host_env(cfg.path()), cfg.path() / "host.log");
    ASSERT_TRUE(ready(host)) << host.log();
    const std::string log = host.log();

    const auto paired = line_of(log, "loaded persisted pairings");
    const auto settings = line_of(log, ": strevalix host hostname=");
    const auto first_on_runtime = line_of(log,
                                          "secure host: native strevalix/1 (QUIC) + management "
                                          "API (GameStream OFF");
    ASSERT_NE(paired, std::string::npos) << log;
    ASSERT_NE(settings, std::string::npos) << log;
    ASSERT_NE(first_on_runtime, std::string::npos) << log;
    EXPECT_LT(paired, settings);
    EXPECT_LT(settings, first_on_runtime);
    EXPECT_LT(first_on_runtime, line_of(log, kMgmtReady));
    EXPECT_LT(first_on_runtime, line_of(log, "strevalix/1 host listening (QUIC)"));

    const std::string settings_line = sxtest::lines(log)[settings];
    EXPECT_NE(settings_line.find(" INFO strevalix_host::gamestream: strevalix host hostname="),
              std::string::npos)
        << settings_line;
    for (const char* field : {" uniqueid=", " ip=", " native_port=9777", " require_pairing=true",
                              " gamestream=false"}) {
        EXPECT_NE(settings_line.find(field), std::string::npos) << field << "\n" << settings_line;
    }
    EXPECT_NE(sxtest::lines(log)[paired].find("clients=0"), std::string::npos) << log;
    // The native plane gets the orchestrator's settings: the virtual source.
    EXPECT_NE(log.find("port=9777 source=Virtual"), std::string::npos) << log;
    stop_in_order(host, SIGTERM);
}

TEST(ServeProcess, GameStreamPairingsFileTable) {
    struct Case {
        const char* name;
        std::optional<std::string> content;
        const char* expect;  // the line, or nullptr for none
    };
    const Case cases[] = {
        {"missing", std::nullopt, nullptr},
        {"empty array", "[]", "loaded persisted pairings clients=0"},
        {"two certificates", " [[48,130,1],[255]]\n", "loaded persisted pairings clients=2"},
        {"a byte of 256", "[[48,256]]", "paired.json unreadable — starting unpaired error="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sxtest::TempDir cfg;
        const auto file = cfg.path() / "paired.json";
        if (c.content) std::ofstream(file) << *c.content;
        sxtest::HostProcess host(serve_argv(), host_env(cfg.path()), cfg.path() / "host.log");
        ASSERT_TRUE(ready(host)) << host.log();
        const std::string log = host.log();
        const bool any_line = log.find("loaded persisted pairings") != std::string::npos ||
                              log.find("paired.json unreadable") != std::string::npos;
        if (c.expect) {
            EXPECT_NE(log.find(c.expect), std::string::npos) << log;
        } else {
            EXPECT_FALSE(any_line) << log;
        }
        stop_in_order(host, SIGTERM);
        // The file is left as it was (and not made when missing).
        if (c.content) {
            std::ifstream in(file);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *c.content);
        } else {
            EXPECT_FALSE(fs::exists(file));
        }
    }
}

TEST(ServeProcess, ATakenPortEndsServeWithThatPlanesError) {
    struct Case {
        const char* name;
        int type;
        const char* ip;
        std::uint16_t port;
        const char* error;  // the whole ERROR message starts so
    };
    const Case cases[] = {
        {"management address", SOCK_STREAM, "127.0.0.1", 47990,
         "ERROR strevalix_host: bind HTTPS 127.0.0.1:47990 (set with --mgmt-bind): "},
        {"native port", SOCK_DGRAM, "0.0.0.0", 9777,
         "ERROR strevalix_host: QUIC server endpoint 0.0.0.0:9777 (set with --native-port): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sxtest::TempDir cfg;
        HeldPort held(c.type, c.ip, c.port);
        ASSERT_TRUE(held.bound()) << std::strerror(errno);
        sxtest::HostProcess host(serve_argv(), host_env(cfg.path()), cfg.path() / "host.log");
        // The other plane is cancelled: the process ends by itself.
        expect_failed_start(host, c.error);
        // A listener that could not bind never says it listens.
        if (c.type == SOCK_STREAM) {
            EXPECT_EQ(line_of(host.log(), kMgmtReady), std::string::npos);
        }
    }
}

// A filter of one module's directive (every other module off) still lets
// through the line that says why the program ended: a taken port, no
// multicast interface for GameStream, a mistyped command.
TEST(ServeProcess, AFailedStartSaysWhyUnderAModuleFilter) {
    sxtest::TempDir cfg;
    auto env = host_env(cfg.path());
    env["STREVALIX_LOG"] = "strevalix_host::gamestream=debug";
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        const char* reason;
    };
    auto without_multicast = serve_argv({"--gamestream"});
    without_multicast.insert(
        without_multicast.begin(),
        {"/usr/bin/unshare", "-n", "/bin/sh", "-c", "ip link set lo up && exec \"$0\" \"$@\""});
    const Case cases[] = {
        {"taken port", serve_argv(),
         "ERROR strevalix_host: bind HTTPS 127.0.0.1:47990 (set with --mgmt-bind): "},
        {"no multicast interface", without_multicast,
         "join mDNS group: no multicast-capable network interface is up"},
        {"mistyped command",
         {sxtest::host_program(STREVALIX_HOST_BIN), "serv"},
         "ERROR strevalix_host: unknown command 'serv' (try --help)"},
    };
    HeldPort held(SOCK_STREAM, "127.0.0.1", 47990);
    ASSERT_TRUE(held.bound());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = sxtest::run(c.argv, env, 120s);
        EXPECT_EQ(r.status, 1) << r.err;
        const auto errors = error_lines(r.err);
        ASSERT_EQ(errors.size(), 1u) << r.err;
        EXPECT_NE(errors[0].find(c.reason), std::string::npos) << errors[0];
        // The filter holds for everything else: no line of another module.
        for (const auto& line : sxtest::lines(r.err)) {
            if (line.find(" ERROR ") != std::string::npos) continue;
            EXPECT_NE(line.find(" strevalix_host::gamestream"), std::string::npos) << line;
        }
    }
}

// In a network namespace whose only interface has no multicast, GameStream
// cannot announce the host: the error says what the machine lacks.
TEST(ServeProcess, GameStreamWithoutAMulticastInterfaceSaysWhatIsMissing) {
    sxtest::TempDir cfg;
    auto argv = serve_argv({"--gamestream"});
    argv.insert(argv.begin(), {"/usr/bin/unshare", "-n", "/bin/sh", "-c",
                               "ip link set lo up && exec \"$0\" \"$@\""});
    const auto r = sxtest::run(argv, host_env(cfg.path()), 120s);
    EXPECT_EQ(r.status, 1) << r.err;
    const auto errors = error_lines(r.err);
    ASSERT_EQ(errors.size(), 1u) << r.err;
    EXPECT_NE(errors[0].find("join mDNS group: no multicast-capable network interface is up (No "
                             "such device)"),
              std::string::npos)
        << errors[0];
}

// With GameStream on: every GameStream port is taken, python3-zeroconf sees
// both announcements at once, the start-up lines come in order (an
// apps.json that cannot be used is named among them), and SIGTERM stops
// everything in order, withdrawing `_nvstream._tcp`.
TEST(ServeProcess, GameStreamStartsEveryPlaneInOrderAndStopsOnSigterm) {
    sxtest::TempDir cfg;
    std::ofstream(cfg.path() / "apps.json") << R"({"id": 7, "title": "not in an array"})";
    sxtest::HostProcess host(serve_argv({"--gamestream"}), host_env(cfg.path()),
                             cfg.path() / "host.log");
    ASSERT_TRUE(ready(host)) << host.log();
    ASSERT_TRUE(host.wait_for("nvhttp listening")) << host.log();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!(accepts(47989) && accepts(47984)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    for (const std::uint16_t port : {47989, 47984, 48010}) {
        EXPECT_TRUE(accepts(port)) << port << "\n" << host.log();
    }
    EXPECT_FALSE(port_free(SOCK_DGRAM, 47999)) << "the control channel holds UDP 47999";

    const std::string log = host.log();
    const std::vector<std::size_t> order{
        line_of(log, ": strevalix host hostname="),
        line_of(log,
                "WARN strevalix_host::gamestream: the GameStream compatibility planes are "
                "meant for a local network"),
        line_of(log,
                "WARN strevalix_host::gamestream::apps: apps.json malformed — using "
                "defaults path=" +
                    (cfg.path() / "apps.json").string()),
        line_of(log, "RTSP listening port=48010"),
        line_of(log, "ENet control listening port=47999"),
        line_of(log,
                "unified host: GameStream/Moonlight compat + native strevalix/1 (QUIC) "
                "port=9777"),
        line_of(log, "nvhttp listening"),
    };
    for (std::size_t i = 0; i < order.size(); ++i) {
        ASSERT_NE(order[i], std::string::npos) << "line " << i << "\n" << log;
        if (i > 0) {
            EXPECT_LT(order[i - 1], order[i]) << "line " << i << "\n" << log;
        }
    }
    EXPECT_NE(sxtest::lines(log)[order[0]].find(" gamestream=true"), std::string::npos);
    EXPECT_EQ(log.find("GameStream OFF"), std::string::npos) << log;

    const auto browse = [&](const char* type, const char* name) {
        return std::make_unique<sxtest::HostProcess>(
            std::vector<std::string>{"/usr/bin/python3", STREVALIX_BROWSE_PY, type,
                                     (cfg.path() / name).string(), "30"},
            sxtest::current_env(), cfg.path() / (std::string(name) + ".log"), true);
    };
    auto nvstream = browse("_nvstream._tcp.local.", "nvstream");
    auto native = browse("_strevalix._udp.local.", "native");
    ASSERT_TRUE(nvstream->wait_for("\"port\": 47989")) << nvstream->log();
    ASSERT_TRUE(native->wait_for("\"port\": 9777")) << native->log();
    EXPECT_NE(nvstream->log().find("\"properties\": {}"), std::string::npos) << nvstream->log();

    stop_in_order(host, SIGTERM);
    EXPECT_TRUE(nvstream->wait_for("removed ")) << nvstream->log();
    EXPECT_TRUE(native->wait_for("removed ")) << native->log();
    for (const std::uint16_t port : {47989, 47984, 48010}) EXPECT_FALSE(accepts(port)) << port;
}

// A GameStream port taken by someone else: the start-up step that needs it
// fails with its context, exit 1; a failure before the joined planes leaves
// them unstarted and withdraws the announcement again.
TEST(ServeProcess, GameStreamTakenPortsEndServeWithTheirStepsError) {
    struct Case {
        const char* name;
        int type;
        std::uint16_t port;
        const char* error;  // the ERROR message starts so
        bool before_join;   // the failure comes before the joined planes
    };
    const Case cases[] = {
        {"RTSP", SOCK_STREAM, 48010,
         "ERROR strevalix_host: start RTSP server: bind RTSP 0.0.0.0:48010: ", true},
        {"control", SOCK_DGRAM, 47999,
         "ERROR strevalix_host: start ENet control server: bind control UDP 0.0.0.0:47999: ", true},
        {"HTTPS", SOCK_STREAM, 47984, "ERROR strevalix_host: bind HTTPS 0.0.0.0:47984: ", false},
        {"HTTP", SOCK_STREAM, 47989,
         "ERROR strevalix_host: nvhttp HTTP server: bind HTTP 0.0.0.0:47989: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sxtest::TempDir cfg;
        HeldPort held(c.type, "0.0.0.0", c.port);
        ASSERT_TRUE(held.bound()) << std::strerror(errno);
        sxtest::HostProcess watch(
            {"/usr/bin/python3", STREVALIX_MDNS_WATCH_PY, "_nvstream._tcp.local.", "60"},
            sxtest::current_env(), cfg.path() / "watch.log", true);
        ASSERT_TRUE(watch.wait_for("watching ")) << watch.log();
        sxtest::HostProcess host(serve_argv({"--gamestream"}), host_env(cfg.path()),
                                 cfg.path() / "host.log");
        expect_failed_start(host, c.error);
        const std::string log = host.log();
        if (c.before_join) {
            EXPECT_EQ(log.find("unified host"), std::string::npos) << log;
            EXPECT_EQ(log.find(kMgmtReady), std::string::npos) << log;
            EXPECT_EQ(log.find("strevalix/1 host listening"), std::string::npos) << log;
            EXPECT_EQ(log.find("nvhttp listening"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find("unified host"), std::string::npos) << log;
        }
        // The announcement was made and is withdrawn again.
        EXPECT_TRUE(watch.wait_for("goodbye ")) << watch.log() << log;
        if (c.port != 47989) EXPECT_FALSE(accepts(47989));  // else the test's own socket
        EXPECT_FALSE(accepts(47990));
    }
}

TEST(ServeProcess, ManagementApiAnswersCurlOverHttpsAndNoGameStreamPortIsBound) {
    if (::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is missing";
    sxtest::TempDir cfg;
    sxtest::HostProcess host(serve_argv(), host_env(cfg.path()), cfg.path() / "host.log");
    ASSERT_TRUE(ready(host)) << host.log();

    // curl over HTTPS with the token: the health route and the document.
    auto curl = [&](const std::string& path) {
        auto r = sxtest::run(
            {"/usr/bin/curl", "-sk", "-w", "\n%{http_code}", "-H",
             std::string("Authorization: Bearer ") + kToken, "https://127.0.0.1:47990" + path},
            sxtest::current_env(), 30s);
        return r.out;
    };
    const std::string health = curl("/api/v1/health");
    EXPECT_NE(health.find("\"status\":\"ok\""), std::string::npos) << health << host.log();
    EXPECT_TRUE(health.ends_with("\n200")) << health;
    const std::string document = curl("/api/v1/openapi.json");
    EXPECT_NE(document.find("\"openapi\":\"3.1"), std::string::npos) << document.substr(0, 200);
    EXPECT_TRUE(document.ends_with("\n200"));
    // Plain HTTP is not served.
    auto plain = sxtest::run({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                              "http://127.0.0.1:47990/api/v1/health"},
                             sxtest::current_env(), 30s);
    EXPECT_NE(plain.out, "200");

    // GameStream is off: its HTTP, HTTPS, RTSP and control ports are free.
    EXPECT_TRUE(port_free(SOCK_STREAM, 47989));
    EXPECT_TRUE(port_free(SOCK_STREAM, 47984));
    EXPECT_TRUE(port_free(SOCK_STREAM, 48010));
    EXPECT_TRUE(port_free(SOCK_DGRAM, 47999));
    // ... while the planes that run hold theirs.
    EXPECT_FALSE(port_free(SOCK_DGRAM, 9777));
    stop_in_order(host, SIGINT);
}

// One host per configuration directory: while `serve` or `strevalix1-host`
// runs, a second host of either kind on the same directory, with ports of
// its own that are free, ends at once with an error naming the directory
// and binds nothing; the first one goes on.
TEST(ServeProcess, ASecondHostOnTheSameConfigurationDirectoryIsRefused) {
    const std::vector<std::string> other_serve{sxtest::host_program(STREVALIX_HOST_BIN),
                                               "serve",
                                               "--mgmt-token",
                                               kToken,
                                               "--mgmt-bind",
                                               "127.0.0.1:47991",
                                               "--native-port",
                                               "19777"};
    const std::vector<std::string> other_native{sxtest::host_program(STREVALIX_HOST_BIN),
                                                "strevalix1-host", "--port", "19777"};
    sxtest::TempDir cfg;
    const std::string refused =
        "ERROR strevalix_host: another strevalix-host process is already using the "
        "configuration directory " +
        cfg.path().string() + " ";
    // The second host's own ports stay free.
    auto expect_refused = [&](const std::vector<std::string>& argv, std::uint16_t udp,
                              std::uint16_t tcp) {
        SCOPED_TRACE(argv[1]);
        auto r = sxtest::run(argv, host_env(cfg.path()), 30s);
        ASSERT_FALSE(r.timed_out) << "the second host ran\n" << r.err;
        EXPECT_EQ(r.status, 1);
        const auto errors = error_lines(r.err);
        ASSERT_EQ(errors.size(), 1u) << r.err;
        EXPECT_NE(errors[0].find(refused), std::string::npos) << errors[0];
        for (const char* started : {"listening", "accepting sessions", "PIN"}) {
            EXPECT_EQ(r.err.find(started), std::string::npos) << started << "\n" << r.err;
        }
        EXPECT_TRUE(port_free(SOCK_DGRAM, udp));
        EXPECT_TRUE(port_free(SOCK_STREAM, tcp));
    };

    {
        sxtest::HostProcess first(serve_argv(), host_env(cfg.path()), cfg.path() / "host.log");
        ASSERT_TRUE(ready(first)) << first.log();
        expect_refused(other_serve, 19777, 47991);
        expect_refused(other_native, 19777, 47991);
        EXPECT_TRUE(accepts(47990));
        stop_in_order(first, SIGTERM);
    }
    // With the first gone, the directory is free; a native host holds it
    // for its whole life in turn.
    sxtest::HostProcess native(other_native, host_env(cfg.path()), cfg.path() / "native.log");
    ASSERT_TRUE(native.wait_for(kNativeReady)) << native.log();
    // (Ports nothing has used in this test: the first host's may still
    // hold connections closing.)
    expect_refused(serve_argv({"--mgmt-bind", "127.0.0.1:47992"}), 9777, 47992);
    stop_in_order(native, SIGTERM);
}

// A second host on the ports of a running one (with a configuration
// directory of its own) names every port it cannot have in one error,
// with what chooses each, and starts nothing: first the two that options
// choose; with those moved, GameStream's fixed ones. The first host goes
// on serving.
TEST(ServeProcess, ASecondHostOnTheSamePortsNamesEveryTakenPort) {
    struct Case {
        const char* name;
        std::vector<std::string> first_args, second_args;
        std::vector<std::string> named, not_named;
    };
    const Case cases[] = {
        {"serve",
         {},
         {},
         {"UDP 0.0.0.0:9777 (set with --native-port): Address already in use",
          "TCP 127.0.0.1:47990 (set with --mgmt-bind): Address already in use"},
         {"GameStream"}},
        {"serve --gamestream, its own options' ports moved",
         {"--gamestream"},
         {"--gamestream", "--native-port", "19777", "--mgmt-bind", "127.0.0.1:47991"},
         {"TCP 0.0.0.0:47989 (GameStream HTTP, fixed): Address already in use",
          "TCP 0.0.0.0:47984 (GameStream HTTPS, fixed): Address already in use",
          "TCP 0.0.0.0:48010 (GameStream RTSP, fixed): Address already in use",
          "UDP 0.0.0.0:47999 (GameStream control, fixed): Address already in use"},
         {"19777", "47991"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sxtest::TempDir first_cfg, second_cfg;
        sxtest::HostProcess first(serve_argv(c.first_args), host_env(first_cfg.path()),
                                  first_cfg.path() / "host.log");
        ASSERT_TRUE(ready(first)) << first.log();
        if (!c.first_args.empty()) ASSERT_TRUE(first.wait_for("nvhttp listening")) << first.log();
        const auto r = sxtest::run(serve_argv(c.second_args), host_env(second_cfg.path()), 120s);
        EXPECT_EQ(r.status, 1) << r.err;
        const auto errors = error_lines(r.err);
        ASSERT_EQ(errors.size(), 1u) << r.err;
        for (const auto& port : c.named) {
            EXPECT_NE(errors[0].find(port), std::string::npos) << port << "\n" << errors[0];
        }
        for (const auto& text : c.not_named) {
            EXPECT_EQ(errors[0].find(text), std::string::npos) << text << "\n" << errors[0];
        }
        // Nothing started: not even the settings line.
        EXPECT_EQ(r.err.find("strevalix host hostname="), std::string::npos) << r.err;
        EXPECT_TRUE(accepts(47990));
        stop_in_order(first, SIGTERM);
    }
}

// `--native-port 0` takes a port the system chooses: the log names that
// port, and a client reaches the host there.
TEST(ServeProcess, NativePortZeroLogsThePortItGot) {
    sxtest::TempDir cfg;
    sxtest::HostProcess host(serve_argv({"--native-port", "0"}), host_env(cfg.path()),
                             cfg.path() / "host.log");
    ASSERT_TRUE(ready(host)) << host.log();
    std::smatch m;
    const std::string log = host.log();
    static const std::regex listening(
        R"(strevalix/1 host listening \(QUIC\) — clients pin this fingerprint port=(\d+) )");
    ASSERT_TRUE(std::regex_search(log, m, listening)) << log;
    const auto port = static_cast<std::uint16_t>(std::stoul(m[1]));
    ASSERT_NE(port, 0) << log;
    EXPECT_FALSE(port_free(SOCK_DGRAM, port));
    sxtest::NativeClient client(port, fingerprint_of(log));
    EXPECT_NE(client.connect(sxtest::make_identity("port zero client")), nullptr) << host.log();
    stop_in_order(host, SIGTERM);
}

// The README's curl lines that ask for the status, exactly as written
// there, each after the shell assignments the README gives before them
// (the configuration directory and the token the lines read).
std::vector<std::string> readme_curl_lines() {
    std::ifstream in(STREVALIX_README);
    std::vector<std::string> out;
    std::string assignments;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("    dir=") || line.starts_with("    token=")) {
            assignments += line.substr(4) + "\n";
        }
        if (line.starts_with("    curl ") && line.ends_with("/api/v1/status")) {
            out.push_back(assignments + line.substr(4));
        }
    }
    return out;
}

// The environment of a host started by hand: no variable of the test's
// own, HOME in `tmp`.
std::map<std::string, std::string> user_env(const fs::path& tmp) {
    auto env = sxtest::current_env();
    for (const char* v :
         {"STREVALIX_CONFIG_DIR", "XDG_CONFIG_HOME", "STREVALIX_LOG", "STREVALIX_MGMT_TOKEN",
          "STREVALIX_TEST_FEEDBACK", "STREVALIX_NPM_CACHE"}) {
        env.erase(v);
    }
    env["HOME"] = (tmp / "home").string();
    env["NO_COLOR"] = "1";
    return env;
}

// Runs the README's curl lines in `dir`; each gets the status with 200.
void expect_readme_lines_answer(const std::vector<std::string>& lines,
                                const std::map<std::string, std::string>& env,
                                const fs::path& dir) {
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        auto r = sxtest::run(
            {"/bin/bash", "-c", "cd \"$0\" && " + line + " -sS -w '\n%{http_code}'", dir.string()},
            env, 30s);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("\"paired_clients\""), std::string::npos) << r.out;
        EXPECT_TRUE(r.out.ends_with("\n200")) << r.out;
    }
}

// A new user's first calls: the README's curl lines, run by bash as
// written, against `serve` started without a token of its own, so that
// they read the token file and certificate the host made, or the token
// file the user wrote by hand with the token alone. With the
// configuration directory at its default place and where
// STREVALIX_CONFIG_DIR puts it, the status route answers; a pinned key
// that is not the host's is refused.
TEST(ServeProcess, TheReadmeCurlLinesWorkAsWritten) {
    const auto lines = readme_curl_lines();
    ASSERT_EQ(lines.size(), 2u) << "the plain line and the pinned one";
    ASSERT_NE(lines[1].find("--pinnedpubkey"), std::string::npos) << lines[1];
    struct Case {
        const char* name;
        bool config_dir_variable;
        const char* hand_written;  // the token file the user wrote, or nullptr
    };
    for (const Case c :
         {Case{"default directory", false, nullptr}, Case{"STREVALIX_CONFIG_DIR", true, nullptr},
          Case{"a bare token written by hand", false, "\n  hand-token-51c9 \r\n"},
          Case{"the variable's line written by hand", true,
               "STREVALIX_MGMT_TOKEN= hand-token-51c9\n"}}) {
        SCOPED_TRACE(c.name);
        sxtest::TempDir tmp;
        auto env = user_env(tmp.path());
        fs::path cfg = tmp.path() / "home/.config/strevalix";
        if (c.config_dir_variable) {
            cfg = tmp.path() / "elsewhere";
            env["STREVALIX_CONFIG_DIR"] = cfg.string();
        }
        if (c.hand_written) {
            fs::create_directories(cfg);
            std::ofstream(cfg / "mgmt-token") << c.hand_written;
        }
        sxtest::HostProcess host({sxtest::host_program(STREVALIX_HOST_BIN), "serve"}, env,
                                 tmp.path() / "host.log");
        ASSERT_TRUE(ready(host)) << host.log();
        ASSERT_TRUE(fs::exists(cfg / "mgmt-token")) << host.log();
        if (c.hand_written) {
            EXPECT_NE(host.log().find("management token from the file"), std::string::npos)
                << host.log();
            // The one the host holds, and the recipe read it.
            auto bad = sxtest::run(
                {"/usr/bin/curl", "-ksS", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                 "Authorization: Bearer hand-token-51c9x", "https://127.0.0.1:47990/api/v1/status"},
                env, 30s);
            EXPECT_EQ(bad.out, "401");
        }
        expect_readme_lines_answer(lines, env, tmp.path());
        // Another host's certificate in the directory the line reads: the
        // pinned key no longer matches and curl refuses the connection.
        const fs::path other = tmp.path() / "other";
        fs::create_directories(other);
        fs::copy_file(cfg / "mgmt-token", other / "mgmt-token");
        auto made = sxtest::run(
            {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=strevalix", "-keyout",
             (other / "key.pem").string(), "-out", (other / "cert.pem").string()},
            env, 30s);
        ASSERT_EQ(made.status, 0) << made.err;
        auto other_env = env;
        other_env["STREVALIX_CONFIG_DIR"] = other.string();
        auto refused = sxtest::run({"/bin/bash", "-c", lines[1] + " -sS"}, other_env, 30s);
        EXPECT_EQ(refused.status, 90) << "curl's pinned-key mismatch\n" << refused.err;
        EXPECT_EQ(refused.out.find("paired_clients"), std::string::npos);
        // The routes the README names beside them.
        const std::string token_line = lines[0].substr(0, lines[0].find(" https://"));
        for (const char* route : {"/api/docs", "/api/v1/openapi.json"}) {
            auto r = sxtest::run({"/bin/bash", "-c",
                                  token_line +
                                      " -sS -o /dev/null -w '%{http_code}' "
                                      "https://127.0.0.1:47990" +
                                      route},
                                 env, 30s);
            EXPECT_EQ(r.out, "200") << route << "\n" << r.err;
        }
        auto health = sxtest::run(
            {"/usr/bin/curl", "-ksS", "https://127.0.0.1:47990/api/v1/health"}, env, 30s);
        EXPECT_NE(health.out.find("\"status\":\"ok\""), std::string::npos) << health.err;
        stop_in_order(host, SIGTERM);
    }
}

// A user in a directory of their own starts the checkout's scripts/serve
// with a relative configuration directory, by each of the variables that
// can name one, or without HOME: the host's files land in that directory
// of the caller's, not in the checkout; every path the host logs is
// absolute; where the README's lines find the directory, they get the
// status from there. The checkout is a copy of scripts/ with the installer
// and cmake stood in for, and this build's program as the release one.
TEST(ServeProcess, ScriptsServeTakesARelativeConfigurationDirectoryFromItsCaller) {
    struct Case {
        const char* name;
        std::map<std::string, std::optional<std::string>> vars;  // nothing: unset
        std::string dir;                                         // below the caller's directory
        bool readme_finds_it;
    };
    const Case cases[] = {
        {"XDG_CONFIG_HOME", {{"XDG_CONFIG_HOME", "cfg"}}, "cfg/strevalix", true},
        // ... and the npm packages' directory the same way.
        {"STREVALIX_CONFIG_DIR",
         {{"STREVALIX_CONFIG_DIR", "state/here"}, {"STREVALIX_NPM_CACHE", "npm"}},
         "state/here",
         true},
        {"a relative HOME", {{"HOME", "relhome"}}, "relhome/.config/strevalix", true},
        {"no HOME", {{"HOME", std::nullopt}}, "strevalix", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sxtest::TempDir tmp;
        const fs::path checkout = tmp.path() / "checkout";
        const fs::path caller = tmp.path() / "work";
        const fs::path bin = tmp.path() / "bin";
        fs::create_directories(caller);
        fs::create_directories(checkout / "build/release/host");
        fs::copy(fs::path(STREVALIX_SOURCE_DIR) / "scripts", checkout / "scripts",
                 fs::copy_options::recursive);
        // The installer says which npm directory it was given.
        const fs::path npm_seen = tmp.path() / "npm-seen";
        sxtest::write_file(
            checkout / "scripts/install-deps",
            "#!/bin/sh\necho \"${STREVALIX_NPM_CACHE-unset}\" > " + npm_seen.string() + "\n", true);
        sxtest::write_file(bin / "cmake", "#!/bin/sh\nexit 0\n", true);
        fs::create_symlink(sxtest::host_program(STREVALIX_HOST_BIN),
                           checkout / "build/release/host/strevalix-host");
        const auto before = sxtest::tree(checkout);

        auto env = user_env(tmp.path());
        for (const auto& [name, value] : c.vars) {
            if (value) {
                env[name] = *value;
            } else {
                env.erase(name);
            }
        }
        env["PATH"] = bin.string() + ":" + env["PATH"];
        sxtest::HostProcess host({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\"", caller.string(),
                                  (checkout / "scripts/serve").string()},
                                 env, tmp.path() / "host.log");
        ASSERT_TRUE(ready(host)) << host.log();
        const fs::path cfg = fs::canonical(caller) / c.dir;
        for (const char* file : {"mgmt-token", "cert.pem", "key.pem"}) {
            EXPECT_TRUE(fs::exists(cfg / file)) << file;
        }
        EXPECT_EQ(sxtest::tree(checkout), before) << "nothing is written inside the checkout";
        const std::string log = host.log();
        EXPECT_NE(
            log.find("management API token (owner-only) path=" + (cfg / "mgmt-token").string()),
            std::string::npos)
            << log;
        static const std::regex path_field(R"( path=(\S*))");
        std::size_t paths = 0;
        for (std::sregex_iterator it(log.begin(), log.end(), path_field), end; it != end; ++it) {
            ++paths;
            EXPECT_TRUE((*it)[1].str().starts_with('/')) << (*it)[0];
        }
        EXPECT_GT(paths, 0u);
        if (c.readme_finds_it) expect_readme_lines_answer(readme_curl_lines(), env, caller);
        EXPECT_EQ(sxtest::read_file(npm_seen),
                  (c.vars.contains("STREVALIX_NPM_CACHE") ? (fs::canonical(caller) / "npm").string()
                                                          : std::string("unset")) +
                      "\n");
        stop_in_order(host, SIGTERM);
    }
}

// A copy of the checkout (the tracked tree, no build) where a new user
// runs scripts/serve with HOME unset, empty and relative, as a service
// manager or cron may start it: the dependency step and the build agree
// on where the npm packages are (present already, under the home the user
// database names), the release build is configured, the source that
// embeds the docs page's viewer from those packages is compiled, and the
// host starts. Only the rest of the build is stood in for: cmake's build
// step compiles that one source and takes this build's program as the
// release one; apt-get, sudo and npm fail if anything calls them.
TEST(ServeProcess, ScriptsServeBuildsAndStartsWithoutAUsableHome) {
    const auto npm_dir = sxtest::run(
        {std::string(STREVALIX_SOURCE_DIR) + "/scripts/npm-dir"},
        [] {
            auto e = sxtest::current_env();
            e.erase("HOME");
            e.erase("STREVALIX_NPM_CACHE");
            return e;
        }(),
        30s);
    ASSERT_EQ(npm_dir.status, 0) << npm_dir.err;
    const std::string packages = npm_dir.out.substr(0, npm_dir.out.find('\n'));
    if (!fs::exists(packages + "/.complete")) {
        GTEST_SKIP() << "the npm packages are not under the home the user database names ("
                     << packages << ")";
    }
    sxtest::TempDir tmp;
    const fs::path checkout = tmp.path() / "checkout";
    const fs::path bin = tmp.path() / "bin";
    const fs::path calls = tmp.path() / "calls";
    fs::create_directories(checkout);
    for (const auto& entry : fs::directory_iterator(STREVALIX_SOURCE_DIR)) {
        const std::string name = entry.path().filename().string();
        if (name == "build" || name == ".git") continue;
        fs::copy(entry.path(), checkout / name, fs::copy_options::recursive);
    }
    const std::string fail =
        "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> " + calls.string() + "\nexit 1\n";
    for (const char* tool : {"apt-get", "sudo", "npm"}) sxtest::write_file(bin / tool, fail, true);
    sxtest::write_file(bin / "cmake",
                       "#!/bin/sh\n"
                       "[ \"$1\" = --build ] || exec " STREVALIX_CMAKE
                       " \"$@\"\n"
                       "object=$(ninja -C build/release -t targets all | sed -n "
                       "'s/^\\(.*viewer_script\\.cpp\\.o\\):.*/\\1/p')\n"
                       "[ -n \"$object\" ] && ninja -C build/release \"$object\" >&2 &&\n"
                       "    ln -sf \"$STREVALIX_TEST_PROGRAM\" build/release/host/strevalix-host\n",
                       true);

    struct Case {
        const char* name;
        std::optional<std::string> home;  // nothing: unset
        std::string dir;                  // the configuration directory, below the caller's
    };
    const Case cases[] = {
        {"HOME unset", std::nullopt, "strevalix"},
        {"HOME empty", "", ".config/strevalix"},
        {"HOME relative", "relhome", "relhome/.config/strevalix"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path caller = tmp.path() / (std::string("caller-") + std::to_string(&c - cases));
        fs::create_directories(caller);
        auto env = user_env(tmp.path());
        for (const char* v : {"npm_config_cache", "CCACHE_BASEDIR"}) {
            env.erase(v);
        }
        if (c.home) {
            env["HOME"] = *c.home;
        } else {
            env.erase("HOME");
        }
        env["PATH"] = bin.string() + ":" + env["PATH"];
        env["CCACHE_BASEDIR"] = checkout.string();
        env["STREVALIX_TEST_PROGRAM"] = sxtest::host_program(STREVALIX_HOST_BIN);
        sxtest::HostProcess host({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\"", caller.string(),
                                  (checkout / "scripts/serve").string()},
                                 env, tmp.path() / "host.log");
        ASSERT_TRUE(host.wait_for("starting strevalix-host serve", 300s)) << host.log();
        ASSERT_TRUE(ready(host)) << host.log();
        EXPECT_FALSE(fs::exists(calls)) << sxtest::read_file(calls);
        EXPECT_TRUE(fs::exists(fs::canonical(caller) / c.dir / "mgmt-token")) << host.log();
        stop_in_order(host, SIGTERM);
    }
    // The one source was built against the packages found.
    EXPECT_NE(sxtest::read_file(checkout / "build/release/build.ninja").find(packages),
              std::string::npos);
}

// Each signal, with the host idle and with a client connection the host
// holds (an unpaired device parked for the operator's approval): the host
// closes the connection and exits 0.
TEST(ServeProcess, SignalTable) {
    struct Case {
        int sig;
        bool client;
    };
    for (const Case c :
         {Case{SIGTERM, false}, Case{SIGINT, false}, Case{SIGTERM, true}, Case{SIGINT, true}}) {
        SCOPED_TRACE(std::string(c.sig == SIGINT ? "SIGINT" : "SIGTERM") +
                     (c.client ? " with a client" : " idle"));
        sxtest::TempDir cfg;
        sxtest::HostProcess host(serve_argv(), host_env(cfg.path()), cfg.path() / "host.log");
        ASSERT_TRUE(ready(host)) << host.log();
        if (!c.client) {
            stop_in_order(host, c.sig);
            continue;
        }
        sxtest::NativeClient client(9777, fingerprint_of(host.log()));
        const auto id = sxtest::make_identity("parked client");
        auto conn = client.connect(id);
        ASSERT_TRUE(conn) << host.log();
        // The Hello waits for the operator; run it beside the stop.
        std::optional<sx::Welcome> welcome{sx::Welcome{}};
        std::thread hello([&] {
            sx::quic::Stream control;
            sx::Hello h;
            h.mode = {640, 480, 30};
            welcome = client.hello(conn, h, control);
        });
        ASSERT_TRUE(host.wait_for("unpaired device knocked")) << host.log();
        stop_in_order(host, c.sig);
        hello.join();
        // The host ended the connection instead of answering.
        EXPECT_FALSE(welcome.has_value());
        EXPECT_LT(line_of(host.log(), kStopLine), line_of(host.log(), "session ended with error"))
            << host.log();
    }
}

// A stop while a management request is being served: the listener
// closes, the request is finished and answered, an idle connection is
// closed, and the host exits promptly.
TEST(ServeProcess, RequestsBeingServedAtStopGetTheirAnswers) {
    // The stopped host may close a connection this test still writes to.
    ::signal(SIGPIPE, SIG_IGN);
    sxtest::TempDir cfg;
    sxtest::HostProcess host(serve_argv(), host_env(cfg.path()), cfg.path() / "host.log");
    ASSERT_TRUE(ready(host)) << host.log();
    sxtest::TlsClient::Options o;
    o.version = TLS1_2_VERSION;
    o.tickets = false;
    sxtest::TlsClient idle(47990, o);
    sxtest::TlsClient busy(47990, o);
    ASSERT_TRUE(idle.ok() && busy.ok());
    const std::string body = R"({"title": "Saved at stop"})";
    ASSERT_TRUE(
        busy.send("POST /api/v1/library/custom HTTP/1.1\r\nHost: x\r\n"
                  "Authorization: Bearer " +
                  std::string(kToken) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10)));
    std::this_thread::sleep_for(200ms);
    const auto stopped_at = std::chrono::steady_clock::now();
    host.signal(SIGTERM);
    ASSERT_TRUE(host.wait_for(kStopLine)) << host.log();
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(accepts(47990)) << "the listener is still open";
    ASSERT_TRUE(busy.send(body.substr(10)));
    const std::string answer = busy.read_all();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 201")) << answer;
    EXPECT_NE(answer.find("Saved at stop"), std::string::npos) << answer;
    EXPECT_TRUE(sxtest::closed_within(idle.fd(), 3s));
    const auto status = host.wait_exit(20s);
    ASSERT_TRUE(status.has_value()) << host.log();
    EXPECT_EQ(*status, 0) << host.log();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 15s);
    std::ifstream in(cfg.path() / "library.json");
    const std::string saved{std::istreambuf_iterator<char>(in), {}};
    EXPECT_NE(saved.find("Saved at stop"), std::string::npos) << saved;
}

// python3-zeroconf sees the native announcement with `pair` required, or
// optional under --open, and sees it withdrawn when the host stops.
TEST(ServeProcess, AnnouncementFollowsOpenAndIsWithdrawnOnStop) {
    if (::system("/usr/bin/python3 -c 'import zeroconf' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3-zeroconf is missing";
    }
    struct Case {
        std::vector<std::string> args;
        const char* pair;
    };
    for (const auto& c : {Case{{}, "\"pair\": \"required\""}, Case{{"--open"},
                                                                   "\"pair\": "
                                                                   "\"optional\""}}) {
        SCOPED_TRACE(c.pair);
        sxtest::TempDir cfg;
        sxtest::HostProcess host(serve_argv(c.args), host_env(cfg.path()), cfg.path() / "host.log");
        ASSERT_TRUE(ready(host)) << host.log();
        EXPECT_NE(
            host.log().find(c.args.empty() ? "require_pairing=true" : "require_pairing=false"),
            std::string::npos);
        // --open is said at start as a warning, with the port it opens.
        EXPECT_EQ(host.log().find(" WARN strevalix_host::gamestream: native pairing is off "
                                  "(--open): any device that reaches the native port may "
                                  "connect and stream without pairing; start without --open "
                                  "to require it native_port=9777") != std::string::npos,
                  !c.args.empty())
            << host.log();
        const auto seen = cfg.path() / "seen";
        sxtest::HostProcess browser({"/usr/bin/python3", STREVALIX_BROWSE_PY,
                                     "_strevalix._udp.local.", seen.string(), "30"},
                                    sxtest::current_env(), cfg.path() / "browse.log", true);
        ASSERT_TRUE(browser.wait_for("\"port\": 9777")) << browser.log();
        EXPECT_NE(browser.log().find(c.pair), std::string::npos) << browser.log();
        stop_in_order(host, SIGTERM);
        EXPECT_TRUE(browser.wait_for("removed ")) << browser.log();
        EXPECT_EQ(browser.wait_exit(), 0);
    }
}

}  // namespace
