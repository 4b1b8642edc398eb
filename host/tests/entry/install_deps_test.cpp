// scripts/install-deps on a copy beside package lists of the test's own,
// with stand-ins for apt-get, sudo and npm and a recording wrapper around
// the machine's dpkg-query: the nothing-to-install path asks dpkg once and
// runs nothing; a missing package is announced and installed. The npm step
// against a registry that cannot be connected to (a closed loopback port,
// no route, a name that does not resolve) ends with its message within
// seconds; against one that never answers, within its deadline, counted
// from the step's start; either way it leaves no npm process, no half-made
// directory and no lock file behind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "process.hpp"
#include "script_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using sxtest::read_file;
using sxtest::write_file;

class InstallDeps : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::system("command -v dpkg-query >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "dpkg-query is missing";
        }
        const fs::path src = fs::path(STREVALIX_SOURCE_DIR) / "scripts";
        fs::create_directories(scripts / "deps/npm");
        fs::create_directories(scripts / "lib");
        for (const char* f : {"install-deps", "npm-dir", "lib/npm-paths.sh"}) {
            fs::copy_file(src / f, scripts / f);
        }
        for (const char* f : {"package.json", "package-lock.json"}) {
            fs::copy_file(src / "deps/npm" / f, scripts / "deps/npm" / f);
        }
        // Each stand-in records its arguments, one call a line.
        const std::string record = "#!/bin/sh\nprintf '%s\\n' \"$(basename \"$0\") $*\" >> " +
                                   (dir.path() / "calls").string() + "\n";
        write_file(bin / "apt-get", record, true);
        write_file(bin / "npm", record, true);
        write_file(bin / "sudo", record + "exec \"$@\"\n", true);
        write_file(bin / "dpkg-query", record + "exec /usr/bin/dpkg-query \"$@\"\n", true);
        env = sxtest::current_env();
        env["PATH"] = bin.string() + ":/usr/bin:/bin";
        env["STREVALIX_NPM_CACHE"] = (dir.path() / "npm").string();
        const auto printed = sxtest::run({(scripts / "npm-dir").string()}, env, 30s);
        ASSERT_EQ(printed.status, 0) << printed.err;
        npm_dir = printed.out.substr(0, printed.out.find('\n'));
        write_file(npm_dir / ".complete", "");
    }
    sxtest::ProcessResult install() {
        fs::remove(dir.path() / "calls");
        return sxtest::run({(scripts / "install-deps").string()}, env, 120s);
    }
    std::vector<std::string> calls() { return sxtest::lines(read_file(dir.path() / "calls")); }

    sxtest::TempDir dir;
    fs::path scripts = dir.path() / "scripts";
    fs::path bin = dir.path() / "bin";
    fs::path npm_dir;  // where the npm packages go
    std::map<std::string, std::string> env;
};

TEST_F(InstallDeps, NothingMissingAsksDpkgOnceAndRunsNothing) {
    // Packages every Debian machine has, in the lists' forms.
    write_file(scripts / "deps/a.txt", "# the shell\n  bash  \n\ncoreutils # and its tools\n");
    write_file(scripts / "deps/b.txt", "dpkg@backports\n");
    const auto r = install();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto c = calls();
    ASSERT_EQ(c.size(), 2u) << r.err;
    EXPECT_EQ(c[0], "dpkg-query -W -f=${Package} ${Status}\\n bash coreutils");
    EXPECT_EQ(c[1], "dpkg-query -W -f=${Package} ${Status}\\n dpkg");
}

// A deadline that is not a number would turn the npm step's limit off.
TEST_F(InstallDeps, ADeadlineThatIsNotANumberIsRefusedBeforeAnything) {
    for (const char* value : {"soon", "10s", "-5", "1.5"}) {
        SCOPED_TRACE(value);
        env["STREVALIX_NPM_DEADLINE"] = value;
        const auto r = install();
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("STREVALIX_NPM_DEADLINE must be a whole number of seconds"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(dir.path() / "calls")) << "something ran";
    }
}

TEST_F(InstallDeps, AMissingPackageIsAnnouncedThenInstalled) {
    write_file(scripts / "deps/a.txt", "bash\nstrevalix-no-such-package\ncoreutils\n");
    const auto r = install();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("install-deps: installing 1 Debian package(s): "
                         "strevalix-no-such-package\n"),
              std::string::npos)
        << r.err;
    std::vector<std::string> apt;
    for (const auto& call : calls()) {
        if (call.starts_with("apt-get ")) apt.push_back(call);
    }
    EXPECT_EQ(apt, (std::vector<std::string>{"apt-get update -qq",
                                             "apt-get install -y -qq --no-install-recommends "
                                             "strevalix-no-such-package"}));
}

// The real npm against a registry on a loopback port that refuses every
// connection, with an empty cache in a HOME of the test's own.
class OfflineNpm : public InstallDeps {
  protected:
    void SetUp() override {
        InstallDeps::SetUp();
        if (IsSkipped()) return;
        if (::access("/usr/bin/npm", X_OK) != 0) GTEST_SKIP() << "npm is missing";
        // Bound and never listening: connections to it are refused, and
        // nobody else can take the port while the test holds it.
        closed_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(::bind(closed_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::getsockname(closed_, reinterpret_cast<sockaddr*>(&a), &len), 0);
        registry_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
        fs::remove(bin / "npm");
        // The step makes the shared directory itself.
        fs::remove_all(npm_dir.parent_path());
        write_file(scripts / "deps/a.txt", "bash\n");
        fs::create_directories(home);
        env["HOME"] = home.string();
        env["npm_config_registry"] = registry_;
        // Every package URL of the lock file goes to that registry too.
        env["npm_config_replace_registry_host"] = "always";
        env["STREVALIX_TEST_NPM_MARK"] = dir.path().string();
    }
    // The processes started for this test that are still there.
    std::vector<pid_t> marked_processes() const {
        const std::string mark = "STREVALIX_TEST_NPM_MARK=" + dir.path().string();
        std::vector<pid_t> out;
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string environ = read_file(e.path() / "environ");
            for (std::size_t pos = 0; pos < environ.size();) {
                const std::size_t end = environ.find('\0', pos);
                if (environ.compare(pos, end - pos, mark) == 0) {
                    out.push_back(std::stoi(name));
                    break;
                }
                if (end == std::string::npos) break;
                pos = end + 1;
            }
        }
        return out;
    }
    // After the script ended: npm is gone, and so is everything the step
    // made: its working directory, the lock file, the shared directory
    // that held them, and npm's cache and log files under HOME.
    void expect_nothing_left() {
        EXPECT_TRUE(sxtest::wait_until([&] { return marked_processes().empty(); }, 30s))
            << marked_processes().size() << " processes left";
        EXPECT_FALSE(fs::exists(npm_dir.parent_path()))
            << testing::PrintToString(sxtest::tree(npm_dir.parent_path()));
        EXPECT_EQ(sxtest::tree(home), std::set<std::string>{});
    }
    // A registry that takes connections and never answers, as a network
    // that swallows packets keeps npm waiting.
    void use_a_silent_registry() {
        silent_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(::bind(silent_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(silent_, 64), 0);
        ASSERT_EQ(::getsockname(silent_, reinterpret_cast<sockaddr*>(&a), &len), 0);
        registry_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
        env["npm_config_registry"] = registry_;
    }
    void TearDown() override {
        if (closed_ >= 0) ::close(closed_);
        if (silent_ >= 0) ::close(silent_);
    }

    fs::path home = dir.path() / "home";
    int closed_ = -1;
    int silent_ = -1;
    std::string registry_;
};

// The deadline bounds the whole step: from the lock to the clean-up of a
// npm that was still waiting for the registry.
TEST_F(OfflineNpm, TheWholeStepEndsWithinItsDeadline) {
    use_a_silent_registry();
    env["STREVALIX_NPM_DEADLINE"] = "20";
    // The step begins right before it makes its lock file.
    const fs::path lock = npm_dir.parent_path() / ".lock";
    auto run = std::async(std::launch::async, [&] { return install(); });
    ASSERT_TRUE(sxtest::wait_until([&] { return fs::exists(lock); }, 60s, 20ms));
    const auto began = std::chrono::steady_clock::now();
    const auto r = run.get();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("npm ci did not finish within 20s"), std::string::npos) << r.err;
    // Seconds for the clean-up on a loaded machine; a npm left to itself
    // waits minutes for a registry that never answers.
    EXPECT_LT(took, 40s) << std::chrono::duration<double>(took).count() << " s";
    expect_nothing_left();
}

// Another checkout installing the same packages holds the lock all along:
// the step waits no longer than its deadline, says why, and leaves the
// other's lock file alone.
TEST_F(OfflineNpm, WaitingForAnotherInstallEndsAtTheDeadline) {
    const fs::path lock = npm_dir.parent_path() / ".lock";
    fs::create_directories(lock.parent_path());
    const int held = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    env["STREVALIX_NPM_DEADLINE"] = "3";
    const auto r = install();
    ::close(held);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("another scripts/install-deps was still installing the npm packages"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(marked_processes().empty());
    EXPECT_EQ(sxtest::tree(npm_dir.parent_path()), std::set<std::string>{".lock"});
}

// A lock another checkout lets go late leaves this step only what is left
// of its deadline, counted from the step's start.
TEST_F(OfflineNpm, ALockReleasedLateLeavesOnlyTheRestOfTheDeadline) {
    use_a_silent_registry();
    const fs::path lock = npm_dir.parent_path() / ".lock";
    fs::create_directories(lock.parent_path());
    const int held = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // 40 s for the whole step, 30 of them spent waiting for the lock: the
    // step ends some 10 s after the lock goes; counted afresh from the lock
    // it would go on for 40 s.
    env["STREVALIX_NPM_DEADLINE"] = "40";
    const auto start = std::chrono::steady_clock::now();
    auto run = std::async(std::launch::async, [&] { return install(); });
    // The lock goes once the step waits for it, 30 s after the start.
    const bool waiting = sxtest::wait_until(
        [&] {
            for (pid_t pid : marked_processes()) {
                if (read_file("/proc/" + std::to_string(pid) + "/cmdline").starts_with("flock")) {
                    return true;
                }
            }
            return false;
        },
        30s);
    std::this_thread::sleep_until(start + 30s);
    ::flock(held, LOCK_UN);
    ::close(held);
    const auto released = std::chrono::steady_clock::now();
    const auto r = run.get();
    const auto after = std::chrono::steady_clock::now() - released;
    ASSERT_TRUE(waiting) << "the step never waited for the lock\n" << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("npm ci did not finish within 40s"), std::string::npos) << r.err;
    EXPECT_LT(after, 30s) << std::chrono::duration<double>(after).count() << " s after the lock";
    // npm is gone, and so is everything the step made; the directory that
    // held the lock was there before it.
    EXPECT_TRUE(sxtest::wait_until([&] { return marked_processes().empty(); }, 30s));
    EXPECT_EQ(sxtest::tree(npm_dir.parent_path()), std::set<std::string>{});
    EXPECT_EQ(sxtest::tree(home), std::set<std::string>{});
}

TEST_F(OfflineNpm, TheDeadlineEndsTheStepWithItsMessage) {
    use_a_silent_registry();
    // Time enough for npm to say which registry it uses, on a loaded
    // machine too.
    env["STREVALIX_NPM_DEADLINE"] = "10";
    const auto r = install();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("install-deps: npm ci did not finish within 10s: the package registry "
                         "cannot be reached"),
              std::string::npos)
        << r.err;
    // What the packages are for, where they come from, and what to do.
    for (const std::string& part : {std::string("docs page"), std::string("OpenAPI validators"),
                                    registry_, std::string("run scripts/install-deps again")}) {
        EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
    }
    expect_nothing_left();
}

// A registry that cannot even be connected to is named within seconds,
// long before the step's deadline (the default, 300 s): one that refuses
// connections, and, in a network namespace of the test without a route, a
// registry's name that cannot be resolved and an address with no route to
// it.
TEST_F(OfflineNpm, ARegistryThatCannotBeConnectedToIsNamedWithinSeconds) {
    struct Case {
        const char* name;
        std::optional<std::string> registry;  // nothing: npm's own
        bool no_route;
        std::string says;
    };
    const Case cases[] = {
        {"refused", registry_, false, "Connection refused"},
        {"no route, npm's registry", std::nullopt, true, ""},
        {"no route, an address", "http://192.0.2.1:8080/", true, "192.0.2.1:8080: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = env;
        e.erase("STREVALIX_NPM_DEADLINE");
        e.erase("npm_config_replace_registry_host");
        if (c.registry) {
            e["npm_config_registry"] = *c.registry;
        } else {
            e.erase("npm_config_registry");
        }
        std::vector<std::string> argv{(scripts / "install-deps").string()};
        if (c.no_route) {
            argv.insert(argv.begin(), {"/usr/bin/unshare", "-n", "/bin/sh", "-c",
                                       "ip link set lo up && exec \"$0\" \"$@\""});
        }
        const auto start = std::chrono::steady_clock::now();
        const auto r = sxtest::run(argv, e, 120s);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("install-deps: the npm registry cannot be connected to ("),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("run scripts/install-deps again"), std::string::npos) << r.err;
        // Seconds, where npm's own retries took minutes.
        EXPECT_LT(took, 60s) << std::chrono::duration<double>(took).count() << " s";
        expect_nothing_left();
    }
}

TEST_F(OfflineNpm, AnInterruptedStepStopsNpmAndCleansUp) {
    use_a_silent_registry();
    auto run = std::async(std::launch::async, [&] { return install(); });
    // The script (the test's child) is interrupted once npm ci runs.
    pid_t script = -1;
    const bool npm_running = sxtest::wait_until(
        [&] {
            bool npm = false;
            for (pid_t pid : marked_processes()) {
                const fs::path proc = "/proc/" + std::to_string(pid);
                const std::string stat = read_file(proc / "stat");
                const auto after_name = stat.rfind(") ");
                if (after_name != std::string::npos &&
                    std::atoi(stat.c_str() + after_name + 4) == ::getpid()) {
                    script = pid;
                }
                // npm renames its process "npm ci" once it has started.
                const std::string cmd = read_file(proc / "cmdline");
                npm = npm || cmd.starts_with("npm ci") ||
                      cmd.find("ignore-scripts") != std::string::npos;
            }
            return npm && script > 0;
        },
        60s);
    ASSERT_TRUE(npm_running);
    ::kill(script, SIGTERM);
    const auto r = run.get();
    EXPECT_EQ(r.status, 143) << r.err;
    expect_nothing_left();
}

}  // namespace
