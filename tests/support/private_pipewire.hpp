// Test support: a private PipeWire graph (session bus, PipeWire, WirePlumber)
// in a fresh runtime directory, every daemon started here and stopped by PID,
// plus the command-line clients the tests drive it with (pw-cli, pw-dump,
// pw-play, pw-record).
//
//     sxtest::PrivatePipeWire pw;
//     if (!pw.available()) GTEST_SKIP() << pw.skip_reason();
//
// Each instance has its own runtime directory, so tests run in parallel with
// other PipeWire users of the machine.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.hpp"

namespace sxtest {

namespace pwfs = std::filesystem;

// Runs a PipeWire session whose settings reach only the child processes, through an environment
// map, and leaves the test process's own variables alone. Programs are looked up in a fixed list
// of directories, the first executable match winning, and the long-lived ones run as background
// children that are signalled and reaped through their PID. The fixture starts the bus, PipeWire
// and WirePlumber in that order, waiting for each to be usable before going on, and records a skip
// reason if one is not. Queries then run pw-dump anew each time and search its JSON, so waiting
// for a change in the graph means repeating the query.
inline std::optional<std::string> find_program(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin", "/usr/local/bin"}) {
        const pwfs::path p = pwfs::path(dir) / name;
        if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
    return std::nullopt;
}

// A child in the background, output appended to LOG; stopped by PID
// (SIGTERM, SIGKILL after 3 s) and reaped when destroyed.
class BackgroundProcess {
  public:
    BackgroundProcess() = default;
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    ~BackgroundProcess() { stop(); }

    // True means that the fork worked, not that the program could be executed; a child that fails
    // at once shows up later through running().
    bool start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& log) {
        // Prepared before the fork: in a process with several threads, the child may inherit a
        // locked allocator, so it should not allocate before exec.
        ExecArgs exec_args(argv, env);
        // Close-on-exec keeps this descriptor out of other programs started meanwhile; the copies
        // dup2 makes on 1 and 2 do not carry the flag and survive exec.
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            exec_args.exec();
        }
        // The child has its own copies by now, so the parent's is closed whether or not the fork
        // worked.
        if (fd >= 0) ::close(fd);
        return pid_ > 0;
    }

    // Becomes -1 once running() or stop() has reaped the child, so read it after running() has
    // returned true.
    pid_t pid() const { return pid_; }
    // Not a pure query: it reaps a child that has ended and forgets its PID, so that stop() cannot
    // later signal an unrelated process that was given the same number.
    bool running() {
        if (pid_ <= 0) return false;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    // The wait polls running(), which does the reaping when SIGTERM is enough. Only after SIGKILL
    // is a blocking waitpid needed. Either way pid_ ends as -1, and a second call, such as the
    // destructor's, does nothing.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        if (!wait_until([&] { return !running(); }, std::chrono::seconds(3))) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
};

// Check available() before anything else: the constructor does not throw for a missing tool or a
// daemon that stays down, but returns early with whatever it had started, which the destructor
// stops.
class PrivatePipeWire {
  public:
    PrivatePipeWire() {
        // Looked up before anything is created, so a machine without the tools is skipped with
        // nothing to tidy up. pw-play and pw-record are not among them; a test that needs those
        // has to check for itself.
        for (const char* tool : {"dbus-daemon", "pipewire", "wireplumber", "pw-cli", "pw-dump"}) {
            if (!find_program(tool)) {
                skip_ = std::string("skipped: ") + tool + " is not installed";
                return;
            }
        }
        char tmpl[] = "/tmp/sx-pipewire-XXXXXX";
        if (!::mkdtemp(tmpl)) {
            skip_ = "skipped: no temporary directory";
            return;
        }
        dir_ = tmpl;
        pwfs::create_directories(dir_ / "run");
        pwfs::permissions(dir_ / "run", pwfs::perms::owner_all, pwfs::perm_options::replace);
        pwfs::create_directories(dir_ / "home");
        const std::string bus = "unix:path=" + (dir_ / "run" / "bus").string();
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before dbus-daemon reads it. The listen address is the same string that clients get in
        // DBUS_SESSION_BUS_ADDRESS.
        std::ofstream(dir_ / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>"
            << bus
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n";
        env_ = current_env();
        // These would point clients at another PipeWire server, display or system bus than the
        // private setup has.
        for (const char* drop : {"PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "WAYLAND_DISPLAY",
                                 "DISPLAY", "DBUS_SYSTEM_BUS_ADDRESS"}) {
            env_.erase(drop);
        }
        env_["XDG_RUNTIME_DIR"] = runtime_dir().string();
        env_["DBUS_SESSION_BUS_ADDRESS"] = bus;
        // WirePlumber keeps state such as chosen defaults between runs; with home, state and
        // config inside dir_, each instance starts without the user's.
        env_["HOME"] = (dir_ / "home").string();
        env_["XDG_STATE_HOME"] = (dir_ / "home" / "state").string();
        env_["XDG_CONFIG_HOME"] = (dir_ / "home" / "config").string();

        // Dereferencing the lookup relies on the loop at the top having found the program.
        bus_.start({*find_program("dbus-daemon"), "--config-file=" + (dir_ / "bus.conf").string(),
                    "--nofork", "--nopidfile"},
                   env_, log("dbus"));
        if (!wait_until([&] { return pwfs::exists(runtime_dir() / "bus"); },
                        std::chrono::seconds(10))) {
            skip_ = "skipped: the private dbus-daemon did not start (see " + log("dbus") + ")";
            return;
        }
        pipewire_.start({*find_program("pipewire")}, env_, log("pipewire"));
        if (!wait_until([&] { return pwfs::exists(runtime_dir() / "pipewire-0"); },
                        std::chrono::seconds(10))) {
            skip_ = "skipped: PipeWire does not start here (see " + log("pipewire") + ")";
            return;
        }
        wireplumber_.start({*find_program("wireplumber")}, env_, log("wireplumber"));
        // WirePlumber is up once its second connection, the one it exports
        // its objects on, has arrived.
        if (!wait_until([&] { return has_client("WirePlumber [export]"); },
                        std::chrono::seconds(15), std::chrono::milliseconds(100))) {
            // No return is needed after the last step; the daemons keep running until the
            // destructor even though the fixture reports itself unavailable.
            skip_ = "skipped: WirePlumber does not start here (see " + log("wireplumber") + ")";
        }
    }

    ~PrivatePipeWire() {
        // Clients go before the servers they are connected to. All are stopped explicitly because
        // the directory is removed in this body, before the members' own destructors run.
        players_.clear();
        wireplumber_.stop();
        pipewire_.stop();
        bus_.stop();
        if (!dir_.empty() && keep_dir_.empty()) {
            std::error_code ec;
            pwfs::remove_all(dir_, ec);
        }
    }
    PrivatePipeWire(const PrivatePipeWire&) = delete;
    PrivatePipeWire& operator=(const PrivatePipeWire&) = delete;

    bool available() const { return skip_.empty(); }
    const std::string& skip_reason() const { return skip_; }
    pwfs::path dir() const { return dir_; }
    pwfs::path runtime_dir() const { return dir_ / "run"; }
    const std::map<std::string, std::string>& env() const { return env_; }
    std::string log(const std::string& name) const { return (dir_ / (name + ".log")).string(); }
    // Keeps the directory (logs) after the test, e.g. when it failed.
    void keep(const std::string& why) { keep_dir_ = why; }

    ProcessResult run_tool(const std::vector<std::string>& argv,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        // argv must not be empty. A name that find_program does not know is passed on unchanged.
        std::vector<std::string> full = argv;
        if (auto p = find_program(full[0])) full[0] = *p;
        return run(full, env_, timeout);
    }

    // Every object of the graph, as pw-dump prints it.
    nlohmann::json dump() const {
        // -N turns colours off, which would break the JSON parse. A failed run or bad output
        // becomes an empty array, which callers see as "not found" and pollers as "not yet".
        auto r = run_tool({"pw-dump", "-N"});
        if (r.status != 0) return nlohmann::json::array();
        auto j = nlohmann::json::parse(r.out, nullptr, false);
        return j.is_discarded() ? nlohmann::json::array() : j;
    }

    // The node whose property KEY (node.name unless given) is NAME.
    std::optional<nlohmann::json> node(const std::string& name,
                                       const std::string& key = "node.name") const {
        for (const auto& o : dump()) {
            if (o.value("type", "") != "PipeWire:Interface:Node") continue;
            const auto& props = o["info"]["props"];
            if (props.is_object() && props.value(key, "") == name) return o;
        }
        return std::nullopt;
    }

    bool has_client(const std::string& application) const {
        for (const auto& o : dump()) {
            if (o.value("type", "") != "PipeWire:Interface:Client") continue;
            const auto& props = o["info"]["props"];
            if (props.is_object() && props.value("application.name", "") == application)
                return true;
        }
        return false;
    }

    // The default sink WirePlumber chose, by node name.
    std::optional<std::string> default_sink() const {
        // WirePlumber publishes its choice in the metadata object named "default", under the key
        // default.audio.sink with an object as value: {"name": "sink-a"} gives "sink-a". Nothing
        // is returned while no such entry exists.
        for (const auto& o : dump()) {
            if (o.value("type", "") != "PipeWire:Interface:Metadata") continue;
            if (!o["props"].is_object() || o["props"].value("metadata.name", "") != "default")
                continue;
            for (const auto& m : o["metadata"]) {
                if (m.value("key", "") == "default.audio.sink" && m["value"].is_object()) {
                    return m["value"].value("name", "");
                }
            }
        }
        return std::nullopt;
    }

    // A null sink with the given positions (e.g. "FL FR"), made the default.
    bool add_null_sink(const std::string& name, const std::string& positions) {
        // object.linger keeps the node alive after pw-cli disconnects; without it the sink would
        // vanish as the command ends.
        auto r = run_tool({"pw-cli", "create-node", "adapter",
                           "{ factory.name=support.null-audio-sink node.name=" + name +
                               " media.class=Audio/Sink object.linger=true audio.rate=48000"
                               " audio.position=[" +
                               positions + "] }"});
        if (r.status != 0) return false;
        // No command sets the default: this waits for WirePlumber to pick the new sink. If it
        // prefers another one, the result is false after 10 s although the node exists.
        return wait_until([&] { return default_sink() == name; }, std::chrono::seconds(10),
                          std::chrono::milliseconds(100));
    }

    // Starts a client of the graph in the background; it is stopped (by PID)
    // with the fixture at the latest.
    BackgroundProcess& spawn(const std::string& name, std::vector<std::string> argv) {
        if (auto p = find_program(argv[0])) argv[0] = *p;
        // Held by pointer because BackgroundProcess cannot be copied or moved; it also keeps
        // returned references valid as the vector grows.
        players_.emplace_back(std::make_unique<BackgroundProcess>());
        // The log is named after the client, so two clients with the same name append to one file.
        players_.back()->start(argv, env_, log(name));
        return *players_.back();
    }

  private:
    pwfs::path dir_;
    // Empty means usable; every failing path in the constructor sets it.
    std::string skip_;
    // Any non-empty reason stops the destructor from removing dir_; the text itself is not printed
    // here.
    std::string keep_dir_;
    std::map<std::string, std::string> env_;
    BackgroundProcess bus_, pipewire_, wireplumber_;
    std::vector<std::unique_ptr<BackgroundProcess>> players_;
};

}  // namespace sxtest
