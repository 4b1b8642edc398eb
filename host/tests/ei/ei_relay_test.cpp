// The relay-file source: which files and sockets it accepts, how it resolves
// the name, and how long it waits for a socket to appear.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ei_test_util.hpp"
#include "env_guard.hpp"
#include "full_listener.hpp"
#include "inject/ei/sources.hpp"
#include "inject/linux/ei_input_queue.hpp"
#include "inject/linux/libei_injector.hpp"

namespace {

using namespace strevalix_host;
using namespace strevalix_host::inject::ei;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The bind creates the socket node at PATH, so that name must still be free; if bind or listen
// fails an empty UniqueFd comes back. Callers must keep the result as long as they want
// connections accepted: after it closes, the node stays on disk but a connect to it is refused.
UniqueFd listen_at(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), 4) != 0) {
        return UniqueFd();
    }
    return fd;
}

void write_file(const fs::path& p, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // caller goes on to connect.
    std::ofstream(p) << text;
}

// A socket at PATH listened on by a child running as UID; killed at the end.
class ForeignListener {
  public:
    // Forks a child that owns the socket and blocks until that child reports. The child's setuid
    // needs root, so the table marks its row with needs_root.
    ForeignListener(const std::string& path, uid_t uid) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
            // Bound while still root, listening as UID: the peer the client
            // sees is UID.
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
                ::setuid(uid) != 0 || ::listen(fd, 4) != 0) {
                ::_exit(1);
            }
            (void)!::write(ready[1], "x", 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        // One byte means the child is listening. If the child exits early instead, the last write
        // end closes and the read returns 0, leaving ok_ false. That end of file arrives only
        // because the parent has closed its own write end first.
        char c;
        ok_ = ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    // The child sits in pause() until killed, and waitpid reaps it so no zombie is left. The guard
    // matters because pid_ is -1 when pipe or fork failed, and kill(-1) would signal every process
    // this user may signal.
    ~ForeignListener() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return ok_; }

  private:
    pid_t pid_ = -1;
    bool ok_ = false;
};

// Short limits keep the rows that must time out to about 300 ms each. Tests that need a longer
// wait raise relay_wait on the returned copy.
EiLimits quick_relay() {
    EiLimits l;
    l.relay_wait = 300ms;
    l.relay_step = 50ms;
    return l;
}

// Each row gets its own directory, which also serves as XDG_RUNTIME_DIR, and the whole error text
// is compared, so a refusal for the wrong reason fails too.
TEST(RelayFile, AcceptsOnlyOwnFilesAndSocketsAndResolvesNames) {
    // Giving a file to uid 12345 and switching a child to that uid both need root; other users
    // skip those two rows.
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* what;
        bool needs_root;
        // Prepares DIR; returns the relay path.
        std::function<fs::path(const fs::path& dir)> setup;
        std::string error;  // empty: connects; "@" stands for the relay path
    };
    // Both vectors live outside the setup lambdas that fill them, so the sockets are still
    // listening when connect_socket_file runs after setup has returned.
    std::vector<std::unique_ptr<ForeignListener>> foreign;
    std::vector<UniqueFd> listeners;
    auto listening = [&](const fs::path& p) { listeners.push_back(listen_at(p.string())); };
    const Case cases[] = {
        {"absolute path with blanks and a newline", false,
         [&](const fs::path& d) {
             listening(d / "eis");
             write_file(d / "relay", "  " + (d / "eis").string() + "\n");
             return d / "relay";
         },
         ""},
        {"bare name under XDG_RUNTIME_DIR", false,
         [&](const fs::path& d) {
             listening(d / "eis");
             // Without a slash the name resolves through XDG_RUNTIME_DIR, which the loop points at
             // this same directory.
             write_file(d / "relay", "eis");
             return d / "relay";
         },
         ""},
        {"a symbolic link, even to a good file", false,
         [&](const fs::path& d) {
             listening(d / "eis");
             write_file(d / "real", (d / "eis").string());
             // The target is a valid relay file naming a live socket, so the link itself is the
             // sole ground for refusal.
             fs::create_symlink(d / "real", d / "relay");
             return d / "relay";
         },
         "EIS relay file @ is a symlink — refusing to follow it"},
        {"never created", false, [](const fs::path& d) { return d / "relay"; },
         "EIS socket from @ never became connectable (gamescope not up, or its EIS crashed)"},
        {"refused connection", false,
         [&](const fs::path& d) {
             // Bound but never listening, and closed when the lambda returns: the node exists, yet
             // a connect to it is refused. That counts as not ready, so it ends with the same text
             // as a file that never appears.
             UniqueFd s(::socket(AF_UNIX, SOCK_STREAM, 0));
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (d / "eis").c_str());
             (void)!::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
             write_file(d / "relay", (d / "eis").string());
             return d / "relay";
         },
         "EIS socket from @ never became connectable (gamescope not up, or its EIS crashed)"},
        {"blank file", false,
         [](const fs::path& d) {
             // Once trimmed nothing is left, which is treated like a file not yet filled in and
             // not as an empty name.
             write_file(d / "relay", " \n\t");
             return d / "relay";
         },
         "EIS socket from @ never became connectable (gamescope not up, or its EIS crashed)"},
        {"socket path too long", false,
         [](const fs::path& d) {
             // The path is 121 characters and sun_path holds 108 on Linux, so no retry could help;
             // the error differs from the timeout text.
             write_file(d / "relay", "/" + std::string(120, 'x'));
             return d / "relay";
         },
         "connect EIS socket /" + std::string(120, 'x') + ": File name too long"},
        {"not a regular file", false,
         [](const fs::path& d) {
             fs::create_directory(d / "relay");
             return d / "relay";
         },
         "EIS relay file @ is not a regular file"},
        {"a directory others may write", false,
         [&](const fs::path& d) {
             fs::create_directory(d / "open");
             // Set explicitly because the umask would strip bits from a newly created directory.
             // The socket stays outside it, leaving the directory's mode as the one thing wrong.
             fs::permissions(d / "open", fs::perms::all);
             listening(d / "eis");
             write_file(d / "open" / "relay", (d / "eis").string());
             return d / "open" / "relay";
         },
         "EIS relay file @ is in a directory that others may write"},
        {"a file of another owner", true,
         [&](const fs::path& d) {
             listening(d / "eis");
             write_file(d / "relay", (d / "eis").string());
             (void)!::chown((d / "relay").c_str(), 12345, 12345);
             return d / "relay";
         },
         "EIS relay file @ is owned by uid 12345, not by its directory's owner"},
        {"a socket of another user", true,
         [&](const fs::path& d) {
             foreign.push_back(std::make_unique<ForeignListener>((d / "eis").string(), 12345));
             write_file(d / "relay", (d / "eis").string());
             return d / "relay";
         },
         "EIS socket @eis named by @ belongs to uid 12345, not to the relay file's owner"},
    };
    for (const auto& c : cases) {
        if (c.needs_root && !root) continue;
        sxtest::TempDir dir;
        sxtest::EnvGuard vars;
        vars.set("XDG_RUNTIME_DIR", dir.path().string());
        const fs::path relay = c.setup(dir.path());
        auto r = connect_socket_file(relay, quick_relay());
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error().message());
            continue;
        }
        std::string want = c.error;
        // "@eis" must be replaced before the plain "@". In "EIS socket @eis named by @" the second
        // search would otherwise hit the first mark and produce the relay path followed by "eis".
        if (auto at = want.find("@eis"); at != std::string::npos) {
            want.replace(at, 4, (dir.path() / "eis").string());
        }
        if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, relay.string());
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message(), want) << c.what;
    }
}

TEST(RelayFile, ABareNameWithoutXdgRuntimeDirFailsAtOnce) {
    sxtest::TempDir dir;
    sxtest::EnvGuard vars;
    vars.unset("XDG_RUNTIME_DIR");
    write_file(dir.path() / "relay", "gamescope-0-ei\n");
    EiLimits slow = quick_relay();
    // Waiting cannot set a variable, so this error must not be retried; with 60 s allowed, a retry
    // would show as a minute's hang.
    slow.relay_wait = 60s;
    auto r = connect_socket_file(dir.path() / "relay", slow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "XDG_RUNTIME_DIR unset (needed to resolve EIS socket 'gamescope-0-ei')");
}

// The file appears after about 200 ms and the socket after about 500 ms, so the connect passes
// through both states: no file, then a file naming a missing socket.
TEST(RelayFile, WaitsForTheFileAndTheSocketAndLogsThePathOnce) {
    sxtest::LogCapture log;
    sxtest::TempDir dir;
    const auto relay = dir.path() / "relay";
    const auto sock = dir.path() / "eis";
    UniqueFd listener;
    std::thread late([&] {
        std::this_thread::sleep_for(200ms);
        write_file(relay, sock.string());
        std::this_thread::sleep_for(300ms);
        listener = listen_at(sock.string());
    });
    EiLimits limits = quick_relay();
    // The 300 ms of quick_relay would run out before the socket exists.
    limits.relay_wait = 20s;
    auto r = connect_socket_file(relay, limits);
    // Joined before the assertion, because a failing ASSERT returns at once and destroying a
    // joinable thread terminates the process.
    late.join();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(log.count("libei: connecting to EIS socket"), 1u);
    EXPECT_NE(eitest::log_line(log, "libei: connecting to EIS socket").find(sock.string()),
              std::string::npos);
}

// A gamescope that hangs with its EIS socket's queue full: the connect ends
// within the wait, and so does the worker; input meanwhile stays bounded.
TEST(RelayFile, AListenerThatNeverAcceptsEndsTheWaitAndTheWorker) {
    sxtest::TempDir dir;
    const auto relay = dir.path() / "relay";
    const auto sock = dir.path() / "eis";
    sxtest::FullListener hung(sock.string());
    ASSERT_TRUE(hung.full());
    write_file(relay, sock.string());

    Result<UniqueFd> r = err("not run");
    ASSERT_TRUE(sxtest::returns_within(10s, hung, [&] {
        r = connect_socket_file(relay, quick_relay());
    })) << "the connect waited for the hung listener";
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "connect EIS socket " + sock.string() + ": no connection accepted within the wait");

    sxtest::LogCapture log;
    EiLimits limits = quick_relay();
    // The inject loop has to finish within this second, since its calls must succeed and the
    // worker exits once the wait is over.
    limits.relay_wait = 1s;
    auto inj = inject::LibeiInjector::open_with(EisSource::socket_file(relay), limits);
    // Opening succeeds although the server never answers: the connection is made on the worker,
    // and its failure surfaces later.
    ASSERT_TRUE(inj);
    // The first third fills the queue and the other two thirds are dropped, while inject still
    // reports success.
    for (std::size_t i = 0; i < 3 * kInputQueueLimit; ++i) {
        ASSERT_TRUE((*inj)->inject({strevalix::InputEvent::MouseMove, 0, 1, 1, 0}));
    }
    EXPECT_EQ(log.count("libei: input events dropped — the EI session is not taking them"),
              14u);  // the 1st, 2nd, 4th … 8192nd of 2 × kInputQueueLimit drops
    std::string ended;
    ASSERT_TRUE(sxtest::returns_within(15s, hung, [&] {
        ended = eitest::wait_inject_error(**inj);
    })) << "the worker waited for the hung listener";
    // The injector's error says just that the worker is gone; the cause is found in the log.
    EXPECT_EQ(ended, "libei worker thread has exited");
    EXPECT_TRUE(log.saw("libei: portal/EIS setup failed"));
}

}  // namespace
