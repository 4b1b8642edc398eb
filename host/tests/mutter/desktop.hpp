// Test support for the Mutter back-end: background processes owned by PID, a
// private session (D-Bus bus without service activation, PipeWire,
// WirePlumber, a headless Mutter or a scripted stand-in), the session store
// pointed at it, and an independent reader of Mutter's display state
// (busctl's JSON output).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.hpp"
#include "strevalix/log.hpp"
#include "support.hpp"

namespace mtest {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;
using namespace std::chrono_literals;

// Finds an executable the way a shell does, taking the first match in PATH order. The sbin
// directories are added at the end because a user's PATH often lacks them, and they are searched
// last.
inline std::optional<std::string> which(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    dirs += ":/usr/sbin:/sbin";
    std::size_t start = 0;
    // The comparison includes dirs.size() so that an empty last piece is still looked at. After
    // the last piece, start becomes dirs.size() + 1 and the loop ends.
    while (start <= dirs.size()) {
        auto end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        // An empty piece leaves just the name, which is looked up in the current directory. An
        // absolute name replaces the directory altogether, as the path operator / does.
        const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
        if (!candidate.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return std::nullopt;
}

// Waits until PRED holds or TIMEOUT passes; returns the last PRED value.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds step = 100ms) {
    return sxtest::wait_until(pred, timeout, step);
}

// A child started in the background, its output in LOG; destroyed, it is
// sent SIGTERM (SIGKILL after 3 s) and reaped.
class Background {
  public:
    Background() = default;
    Background(const std::vector<std::string>& argv, const Env& env, const std::string& log) {
        start(argv, env, log);
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    ~Background() { stop(); }

    void start(const std::vector<std::string>& argv, const Env& env, const std::string& log) {
        // Built before the fork, because a child forked from a multithreaded process may not
        // safely allocate: another thread could have held the heap lock at that moment.
        sxtest::ExecArgs exec_args(argv, env);
        // The close-on-exec flag is not copied by dup2, so the program keeps descriptors 1 and 2
        // while this one disappears at exec. Append mode keeps what an earlier process wrote to
        // the same log.
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        pid_ = ::fork();
        // In the child, a process group of its own keeps terminal signals such as Ctrl-C, sent to
        // the test's group, from reaching it.
        if (pid_ == 0) {
            ::setpgid(0, 0);
            // With /dev/null as standard input, a program that reads gets end of file instead of
            // taking the terminal's input.
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            exec_args.exec();
        }
        if (fd >= 0) ::close(fd);
    }

    pid_t pid() const { return pid_; }

    // The exit status once the child has ended (128 + signal for a signal).
    std::optional<int> poll() {
        // Once the child is reaped, pid_ is -1 and the stored status is returned. Waiting on the
        // old number again would be wrong, since the system may reuse it.
        if (pid_ <= 0) return status_;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            // A child ended by SIGTERM (15) gives 128 + 15 = 143, as in a shell.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            pid_ = -1;
        }
        return status_;
    }
    bool running() { return !poll().has_value(); }

    // Empty if the child is still running after the timeout; the child is not signalled.
    std::optional<int> wait_for(std::chrono::milliseconds timeout) {
        eventually([&] { return poll().has_value(); }, timeout, 50ms);
        return poll();
    }

    void stop() {
        // This guard also keeps -1 away from kill(), where it would mean every process the caller
        // may signal. It makes a second stop() harmless.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        // wait_for() reaps a child that ends in time and resets pid_. Only a child that outlasts
        // the 3 seconds is killed, and the wait after that may block because SIGKILL cannot be
        // ignored.
        if (!wait_for(3s)) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

using SessionVars = vdtest::SessionVars;

// Log lines written while it exists (any thread).
class Logs {
  public:
    // The sink belongs to the whole process and receives this object's address, so two of these
    // must not overlap in time. The lambda captures nothing and gets the object through the self
    // argument.
    Logs() {
        strevalix::log::set_sink_for_tests(
            [](std::string_view line, void* self) {
                auto* me = static_cast<Logs*>(self);
                // Lines can come from any thread, while the test reads them from its own.
                std::lock_guard<std::mutex> lock(me->mutex_);
                me->lines_.emplace_back(line);
            },
            this);
    }
    // Removes the sink so that later log lines do not reach a destroyed object.
    ~Logs() { strevalix::log::set_sink_for_tests(nullptr, nullptr); }
    // Returns a copy, so the caller can walk through it without the lock while other threads go on
    // logging.
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // The first line containing TEXT, waiting up to TIMEOUT for it.
    std::optional<std::string> wait_for(const std::string& text,
                                        std::chrono::milliseconds timeout) const {
        std::optional<std::string> found;
        eventually(
            [&] {
                for (const auto& l : lines())
                    if (l.find(text) != std::string::npos) found = l;
                return found.has_value();
            },
            timeout, 50ms);
        return found;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A private session bus with no service directories (nothing is started
// behind the test's back), owned by PID.
class PrivateBus {
  public:
    // The order matters: the directories, address_ and the configuration file must exist before
    // the daemon starts, because env() and the command line are built from them. A daemon that
    // does not come up is reported through ready(), not by an exception.
    explicit PrivateBus(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir_ / "run");
        // Owner-only access is what the XDG base directory specification demands of a runtime
        // directory.
        fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(dir_ / "home");
        address_ = "unix:path=" + (dir_ / "run" / "bus").string();
        std::ofstream(dir_ / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>"
            << address_
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n";
        // With --nofork the daemon stays the direct child, so the PID held by bus_ is the daemon's
        // own and stop() ends it.
        bus_.start({*which("dbus-daemon"), "--config-file=" + (dir_ / "bus.conf").string(),
                    "--nofork", "--nopidfile"},
                   env(), (dir_ / "dbus.log").string());
        // The daemon creates the socket when it starts listening, so its appearance serves as the
        // sign that clients can connect.
        ready_ = eventually([&] { return fs::exists(dir_ / "run" / "bus"); }, 10s, 20ms);
    }

    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }
    fs::path runtime_dir() const { return dir_ / "run"; }
    fs::path dir() const { return dir_; }
    Background& daemon() { return bus_; }

    // The environment of every process of the private session.
    Env env() const {
        Env e = sxtest::current_env();
        // Dropped so that a process of the private session cannot reach the display, compositor or
        // PipeWire server of the desktop the tests are run from.
        for (const char* drop : {"WAYLAND_DISPLAY", "DISPLAY", "WAYLAND_SOCKET", "SWAYSOCK",
                                 "DBUS_SYSTEM_BUS_ADDRESS", "PIPEWIRE_REMOTE"}) {
            e.erase(drop);
        }
        e["XDG_RUNTIME_DIR"] = (dir_ / "run").string();
        e["DBUS_SESSION_BUS_ADDRESS"] = address_;
        e["HOME"] = (dir_ / "home").string();
        // The memory backend keeps settings inside each process, so nothing is read from or
        // written to the user's stored settings.
        e["GSETTINGS_BACKEND"] = "memory";
        e["NO_AT_BRIDGE"] = "1";
        return e;
    }

    // Whether NAME has an owner on the bus.
    bool has_owner(const std::string& name) const {
        // busctl prints the reply as "b true" or "b false". A failed or timed-out call counts as
        // no owner, so a caller can poll this while the session is starting.
        auto r = sxtest::run(
            {*which("busctl"), "--user", "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus", "NameHasOwner", "s", name},
            env(), 5s);
        return r.status == 0 && r.out.find("true") != std::string::npos;
    }

  private:
    fs::path dir_;
    std::string address_;
    Background bus_;
    bool ready_ = false;
};

// One monitor of Mutter's display state, read independently of the code
// under test.
struct SeenMonitor {
    std::string connector;
    // Empty when none of the monitor's modes is current.
    std::optional<std::pair<int, int>> current;  // size of the "is-current" mode
};
struct SeenLogical {
    int x = 0, y = 0;
    bool primary = false;
    std::vector<std::string> connectors;
};
struct SeenState {
    unsigned serial = 0;
    std::vector<SeenMonitor> monitors;
    std::vector<SeenLogical> logical;
    // The pointer refers into monitors, so it is valid only while this state lives and the vector
    // is unchanged.
    const SeenMonitor* find(const std::string& connector) const {
        for (const auto& m : monitors)
            if (m.connector == connector) return &m;
        return nullptr;
    }
};

// Empty if the call fails or its output is not the expected JSON, which lets a caller retry while
// Mutter is starting. The reply is read by position, in the order of the D-Bus signature: serial,
// monitors, logical monitors.
inline std::optional<SeenState> read_display_state(const Env& env) {
    auto r = sxtest::run(
        {*which("busctl"), "--user", "--json=short", "call", "org.gnome.Mutter.DisplayConfig",
         "/org/gnome/Mutter/DisplayConfig", "org.gnome.Mutter.DisplayConfig", "GetCurrentState"},
        env, 10s);
    if (r.status != 0) return std::nullopt;
    // The last argument turns exceptions off; bad input gives a discarded value, which the next
    // line tests.
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (j.is_discarded() || !j.contains("data")) return std::nullopt;
    const auto& d = j["data"];
    SeenState s;
    s.serial = d[0].get<unsigned>();
    for (const auto& m : d[1]) {
        SeenMonitor sm;
        // The first element of a monitor is its spec, and the connector is the spec's first field.
        sm.connector = m[0][0].get<std::string>();
        for (const auto& mode : m[1]) {
            // A mode holds its id, width, height, refresh rate, preferred scale, supported scales
            // and then its properties, hence index 6 here and 1 and 2 for the size. busctl wraps
            // each variant in an object, so the value sits under "data".
            const auto& props = mode[6];
            if (props.contains("is-current") && props["is-current"]["data"].get<bool>()) {
                sm.current = std::make_pair(mode[1].get<int>(), mode[2].get<int>());
            }
        }
        s.monitors.push_back(std::move(sm));
    }
    for (const auto& l : d[2]) {
        SeenLogical sl;
        sl.x = l[0].get<int>();
        sl.y = l[1].get<int>();
        // Scale and transform take positions 2 and 3, so the primary flag is at 4 and the list of
        // monitor specs at 5.
        sl.primary = l[4].get<bool>();
        for (const auto& spec : l[5]) sl.connectors.push_back(spec[0].get<std::string>());
        s.logical.push_back(std::move(sl));
    }
    return s;
}

}  // namespace mtest
