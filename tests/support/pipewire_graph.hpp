// Test support: a private PipeWire graph (a session bus, pipewire and
// wireplumber in a temporary runtime directory), started by the fixture and
// stopped by PID; the test process's XDG_RUNTIME_DIR and
// DBUS_SESSION_BUS_ADDRESS point at it while it lives.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "env_guard.hpp"
#include "util/child_process.hpp"

namespace sxtest {

// Builds a throwaway PipeWire session that serves both code inside the test process and programs
// run as its children. The constructor makes a temporary directory, redirects the process's own
// environment to it, then starts the daemons in turn; the bus and PipeWire must each show a socket
// before the next daemon starts, since that one connects to it. It stops at the first failure and
// leaves the reason in why_, so callers check ok() before they start producers and look up their
// nodes by name. Every child gets the same env_.
class PipeWireGraph {
  public:
    // Starts the graph; check ok() (and why()) afterwards.
    PipeWireGraph() {
        namespace fs = std::filesystem;
        char tmpl[] = "/tmp/sx-pw.XXXXXX";
        // mkdtemp writes the final name into tmpl, which is why it is a writable array and not a
        // string literal.
        if (!::mkdtemp(tmpl)) {
            why_ = "mkdtemp failed";
            return;
        }
        dir_ = tmpl;
        run_ = dir_ / "run";
        fs::create_directories(run_);
        fs::permissions(run_, fs::perms::owner_all);
        bus_ = "unix:path=" + (run_ / "bus").string();
        // The children get these four variables and inherit nothing else, so the user's own
        // PipeWire or bus settings cannot reach them.
        env_ = {"PATH=/usr/bin:/bin", "HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + run_.string(),
                "DBUS_SESSION_BUS_ADDRESS=" + bus_};
        // Checked before the process environment is touched, so a missing program leaves it as it
        // was. The directory already exists by now; the destructor removes it.
        for (const char* program : {"dbus-daemon", "pipewire", "wireplumber", "pw-dump"}) {
            if (!strevalix_host::proc::find_program(program, {"PATH=/usr/bin:/bin"})) {
                why_ = std::string(program) + " is not installed";
                return;
            }
        }
        vars_.set("XDG_RUNTIME_DIR", run_.string());
        vars_.set("DBUS_SESSION_BUS_ADDRESS", bus_);
        // Either of these, if inherited, could steer a PipeWire client in this process away from
        // the socket in run_.
        vars_.unset("PIPEWIRE_REMOTE");
        vars_.unset("PIPEWIRE_RUNTIME_DIR");
        dbus_ = start({"dbus-daemon", "--session", "--nofork", "--address=" + bus_});
        if (!wait_for(run_ / "bus")) {
            why_ = "no session bus";
            return;
        }
        pipewire_ = start({"pipewire"});
        if (!wait_for(run_ / "pipewire-0")) {
            why_ = "no pipewire socket";
            return;
        }
        // Nothing waits for WirePlumber here: ok() tells that the bus and PipeWire sockets
        // appeared, not that the session manager has finished setting up.
        wireplumber_ = start({"wireplumber"});
        ok_ = true;
    }
    ~PipeWireGraph() {
        // Producers first, then the graph in reverse order; each Child
        // kills and reaps its own process.
        producers_.clear();
        // Reset by hand because members are destroyed only after this body, and remove_all below
        // must not run while the daemons still use the directory.
        wireplumber_ = {};
        pipewire_ = {};
        dbus_ = {};
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    PipeWireGraph(const PipeWireGraph&) = delete;
    PipeWireGraph& operator=(const PipeWireGraph&) = delete;

    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    const std::vector<std::string>& env() const { return env_; }

    // Starts a program inside the graph's environment; it is stopped with
    // the graph (or by stop_producers()).
    strevalix_host::proc::Child& start_producer(std::vector<std::string> argv) {
        // The returned reference holds until the next start_producer() or stop_producers(): a
        // growing vector may move its elements.
        producers_.push_back(start(std::move(argv)));
        return producers_.back();
    }
    void stop_producers() { producers_.clear(); }

    // The id of the node called NAME once pw-dump lists it.
    std::optional<std::uint32_t> node_id(
        const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        // The limit is tested between looks, so a slow pw-dump can overrun it, and a limit of zero
        // gives nothing without looking once.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (auto id = find_node(name)) return id;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return std::nullopt;
    }
    // Takes one fresh dump and returns the first match. A failed pw-dump, unparsable output and an
    // absent name all give nothing, so node_id() simply tries again after any of them.
    std::optional<std::uint32_t> find_node(const std::string& name) {
        strevalix_host::proc::Command cmd;
        cmd.argv = {"pw-dump"};
        cmd.env = env_;
        auto r = strevalix_host::proc::run_capture(cmd);
        if (!r || !r->status.success()) return std::nullopt;
        auto dump = nlohmann::json::parse(r->out, nullptr, false);
        if (!dump.is_array()) return std::nullopt;
        for (const auto& o : dump) {
            if (o.value("type", "") != "PipeWire:Interface:Node") continue;
            if (!o.contains("info") || !o["info"].is_object()) continue;
            const auto& info = o["info"];
            if (!info.contains("props") || !info["props"].is_object()) continue;
            if (info["props"].value("node.name", "") == name) return o.value("id", 0u);
        }
        return std::nullopt;
    }

  private:
    // A failed spawn is recorded as a non-fatal test failure and yields an empty Child, so the
    // caller carries on.
    strevalix_host::proc::Child start(std::vector<std::string> argv) {
        strevalix_host::proc::Command cmd;
        cmd.argv = std::move(argv);
        cmd.env = env_;
        cmd.out = cmd.err = strevalix_host::proc::Stdio::Null;
        auto child = strevalix_host::proc::spawn(cmd);
        EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message());
        return child ? std::move(*child) : strevalix_host::proc::Child{};
    }
    // Polls for up to 200 x 50 ms, about 10 s.
    static bool wait_for(const std::filesystem::path& p) {
        for (int i = 0; i < 200; ++i) {
            if (std::filesystem::exists(p)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Declared first, so it is destroyed after the other members, the Child objects among them.
    EnvGuard vars_;
    std::filesystem::path dir_, run_;
    std::string bus_;
    std::vector<std::string> env_;
    bool ok_ = false;
    std::string why_;
    strevalix_host::proc::Child dbus_, pipewire_, wireplumber_;
    std::vector<strevalix_host::proc::Child> producers_;
};

}  // namespace sxtest
