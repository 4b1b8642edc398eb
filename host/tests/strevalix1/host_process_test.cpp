// The strevalix1-host command as a subprocess: start-up failures and a full
// session served by the program.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "client.hpp"
#include "env_guard.hpp"
#include "process.hpp"
#include "strevalix1/data_plane.hpp"

namespace {

using namespace std::chrono_literals;
namespace sx = strevalix;

// A UDP port held by this test for its lifetime.
struct HeldPort {
    int fd = -1;
    std::uint16_t port = 0;
    HeldPort() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // The port the kernel picked is known only after the bind, so it is read back here.
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~HeldPort() { ::close(fd); }
};

// Starts from this process's environment and points the host at the temporary directory, so it
// reads no real configuration. Colour is turned off because the tests search the output for
// unbroken text.
std::map<std::string, std::string> host_env(const sxtest::TempDir& cfg) {
    auto env = sxtest::current_env();
    env["STREVALIX_CONFIG_DIR"] = cfg.path().string();
    env.erase("STREVALIX_TEST_FEEDBACK");
    env["NO_COLOR"] = "1";
    return env;
}

TEST(NativeHostProcess, AStartUpFailureEndsTheCommandWithItsContext) {
    sxtest::TempDir cfg;
    // Stays bound until the test ends, so the host's own bind to this port has to fail.
    HeldPort taken;
    auto r = sxtest::run({sxtest::host_program(STREVALIX_HOST_BIN), "strevalix1-host", "--port",
                          std::to_string(taken.port)},
                         host_env(cfg), 60s);
    EXPECT_EQ(r.status, 1);
    // The error names the address and the option that sets it.
    EXPECT_NE(r.err.find("ERROR strevalix_host: QUIC server endpoint 0.0.0.0:" +
                         std::to_string(taken.port) + " (set with --port): "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("accepting sessions"), std::string::npos);

    // Second failure: identity files that exist but hold no PEM. Port 0 rules out a port clash as
    // the cause of the exit.
    sxtest::TempDir broken;
    std::ofstream(broken.path() / "cert.pem") << "not a certificate";
    std::ofstream(broken.path() / "key.pem") << "not a key";
    r = sxtest::run({sxtest::host_program(STREVALIX_HOST_BIN), "strevalix1-host", "--port", "0"},
                    host_env(broken), 60s);
    EXPECT_EQ(r.status, 1);
    // It names the directory it read.
    EXPECT_NE(r.err.find("load host identity (" + broken.path().string() + "): "),
              std::string::npos)
        << r.err;
}

// The program prints its port and PIN; a paired client streams; with
// --max-sessions 2 the program exits 0 after the second connection.
TEST(NativeHostProcess, PairsStreamsAndExitsAfterMaxSessions) {
    sxtest::TempDir cfg;
    HeldPort probe;  // a port that was free a moment ago
    const std::uint16_t port = probe.port;
    ::close(probe.fd);
    // The destructor closes fd again. A fresh, unbound socket gives it a descriptor of its own to
    // close, not a number that something else may have reused by then.
    probe.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const auto log_path = cfg.path() / "host.log";
    const std::string program = sxtest::host_program(STREVALIX_HOST_BIN);

    // The child sends stderr to the log file, which the parent polls. If exec fails, it leaves
    // with 127 and runs none of the test's destructors.
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 2);
        ::setenv("STREVALIX_CONFIG_DIR", cfg.path().c_str(), 1);
        ::unsetenv("STREVALIX_TEST_FEEDBACK");
        ::setenv("NO_COLOR", "1", 1);
        const std::string p = std::to_string(port);
        ::execl(program.c_str(), program.c_str(), "strevalix1-host", "--port", p.c_str(),
                "--frames", "4", "--max-sessions", "2", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    // Kills and reaps the host on every way out of the test.
    struct Reaper {
        // Zero disarms the destructor, for when the process has already been reaped.
        pid_t pid;
        ~Reaper() {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reaper{pid};
    auto read_log = [&] {
        std::ifstream in(log_path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // The matches point into the searched string, so each capture is copied out before log is
    // assigned again.
    std::smatch m;
    std::string log;
    const std::regex pin_re("enter this PIN on the client to pair: ([0-9]{4})");
    const std::regex fp_re("fingerprint=([0-9a-f]{64})");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Running out of time is not reported here: the searches below then fail and print the log.
    while (std::chrono::steady_clock::now() < deadline) {
        log = read_log();
        if (log.find("accepting sessions") != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(std::regex_search(log, m, pin_re)) << log;
    const std::string pin = m[1];
    ASSERT_TRUE(std::regex_search(log, m, fp_re)) << log;
    const std::string fp = m[1];
    EXPECT_LT(log.find("PAIRING ARMED"), log.find("accepting sessions (concurrent)"));
    // The host-lifetime threads of the program are running.
    std::set<std::string> threads;
    // Each thread has a directory under task, and its comm file holds the thread's name.
    for (const auto& task : std::filesystem::directory_iterator(std::filesystem::path("/proc") /
                                                                std::to_string(pid) / "task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        threads.insert(name);
    }
    EXPECT_TRUE(threads.contains("sx-art-warmer"));
    EXPECT_TRUE(threads.contains("strevalix-resto"));  // the restore worker, cut to 15

    sxtest::NativeClient c(port, fp);
    const auto id = sxtest::make_identity("process client");
    // Pairing opens and closes a connection of its own, the first of the two that --max-sessions
    // allows. The streaming connection below is the second.
    EXPECT_TRUE(c.pair(id, pin).paired);
    auto conn = c.connect(id);
    ASSERT_TRUE(conn);
    sx::quic::Stream control;
    sx::Hello h;
    h.mode = {640, 480, 30};
    auto welcome = c.hello(conn, h, control);
    ASSERT_TRUE(welcome.has_value());
    sxtest::MediaReceiver media;
    // The media socket is bound on construction, so its port can go into the Start before the
    // punch leaves from it. The punch needs the key and port from the Welcome.
    ASSERT_TRUE(c.start(control, media.port()));
    media.punch(*welcome);
    auto frames = media.receive(*welcome, 4, 20s);
    ASSERT_EQ(frames.size(), 4u);
    // Frame i must equal synthetic frame i, so this checks order as well as content.
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(frames[i].data, strevalix_host::strevalix1::synthetic_frame(i));
    }

    int status = 0;
    pid_t done = 0;
    const auto exit_deadline = std::chrono::steady_clock::now() + 30s;
    // With WNOHANG, waitpid returns 0 while the host still runs, so the loop can give up after 30
    // s instead of blocking.
    while (done == 0 && std::chrono::steady_clock::now() < exit_deadline) {
        done = ::waitpid(pid, &status, WNOHANG);
        if (done == 0) std::this_thread::sleep_for(20ms);
    }
    if (done == 0) FAIL() << "host did not exit after --max-sessions\n" << read_log();
    // The host has been reaped and its pid may be reused, so the destructor must not signal it.
    reaper.pid = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_log();
    log = read_log();
    EXPECT_NE(log.find("data plane bound"), std::string::npos);
    EXPECT_NE(log.find("punched=true"), std::string::npos);
    // The PIN appears only in the banner.
    const std::regex pin_token("(^|[ =:])" + pin + "($|[ ,])");
    // The PIN counts only as a token of its own: for PIN 4821, "pin=4821," matches but
    // "port=54821" does not.
    for (const auto& line : sxtest::lines(log)) {
        if (line.find("PAIRING ARMED") != std::string::npos) continue;
        EXPECT_FALSE(std::regex_search(line, pin_token)) << "PIN logged: " << line;
    }
}

}  // namespace
