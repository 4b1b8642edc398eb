// Test support: a moving window (weston-simple-shm) kept in view on the
// outputs a test streams from the harness's sway.
//
// Compositors send frames only on damage: an output on which nothing moves
// gives one picture as its capture starts and then none. A test that counts
// pictures or frames must not depend on what the tests before it left on the
// desktop (workspaces moved off unplugged outputs, a moving window closed or
// moved away, a still window in front), so it makes its own movement:
//
//     sxtest::MovingWindows moving(desk, sxtest::ServedOutputs::new_outputs());
//     ... moving.in_view() ...   // count the frames that show it
//
// While it lives, a thread of its own looks at sway's tree a few times a
// second and, on each output it serves that has no moving window in view,
// brings one into view: a moving window already on that output, else one of
// its own windows left on an output it no longer serves (a mode switch that
// replaced the output), else a new one (the harness's weston-simple-shm).
// Its windows are its own child processes, stopped by PID when it goes; the
// focus then goes back to the output that had it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_harness.hpp"
#include "private_pipewire.hpp"  // BackgroundProcess
#include "process.hpp"

namespace sxtest {

// One connection to sway's IPC socket (the i3 IPC framing: "i3-ipc", the
// payload's length and the message type in host order, then the payload).
class SwayIpc {
  public:
    enum Type : std::uint32_t { kRunCommand = 0, kGetOutputs = 3, kGetTree = 4 };

    explicit SwayIpc(const std::string& path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.empty() || path.size() >= sizeof addr.sun_path) return;
        std::memcpy(addr.sun_path, path.data(), path.size());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~SwayIpc() {
        if (fd_ >= 0) ::close(fd_);
    }
    SwayIpc(const SwayIpc&) = delete;
    SwayIpc& operator=(const SwayIpc&) = delete;

    bool connected() const { return fd_ >= 0; }

    // The reply, or nothing once the connection has failed (it stays failed:
    // a new one is needed).
    std::optional<nlohmann::json> request(Type type, const std::string& payload = {}) {
        if (fd_ < 0) return std::nullopt;
        std::string msg = "i3-ipc";
        const auto len = static_cast<std::uint32_t>(payload.size());
        const auto kind = static_cast<std::uint32_t>(type);
        msg.append(reinterpret_cast<const char*>(&len), 4);
        msg.append(reinterpret_cast<const char*>(&kind), 4);
        msg += payload;
        char head[14];
        std::uint32_t body_len = 0;
        std::string body;
        if (send_all(msg) && recv_all(head, sizeof head)) {
            std::memcpy(&body_len, head + 6, 4);
            body.resize(body_len);
            if (recv_all(body.data(), body.size())) {
                auto j = nlohmann::json::parse(body, nullptr, false);
                if (!j.is_discarded()) return j;
            }
        }
        ::close(fd_);
        fd_ = -1;
        return std::nullopt;
    }

  private:
    bool send_all(const std::string& s) {
        std::size_t done = 0;
        while (done < s.size()) {
            const ssize_t n = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // A stuck sway fails the read after 20 s rather than hanging the test.
    bool recv_all(char* out, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, 20000);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
            const ssize_t n = ::recv(fd_, out + done, size - done, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    int fd_ = -1;
};

// A window of sway's tree: its container, the client's pid, the output its
// workspace is on and whether sway shows it.
struct SwayWindow {
    long con_id = 0;
    long pid = 0;
    std::string output;
    bool visible = false;
    bool moving = false;  // a weston-simple-shm
};

// The outputs (by name) and the windows of a get_tree reply.
struct SwayTree {
    std::set<std::string> outputs;
    std::vector<SwayWindow> windows;
};

inline SwayTree read_sway_tree(const nlohmann::json& tree) {
    SwayTree seen;
    // Newer westons name the client "org.freedesktop.weston.simple-shm".
    const auto is_moving = [](const nlohmann::json& n) {
        const auto id = n.value("app_id", nlohmann::json());
        if (!id.is_string()) return false;
        const auto s = id.get<std::string>();
        return s == "weston-simple-shm" || s == "org.freedesktop.weston.simple-shm";
    };
    std::function<void(const nlohmann::json&, const std::string&)> walk =
        [&](const nlohmann::json& n, const std::string& output) {
            std::string here = output;
            if (n.value("type", "") == "output") {
                here = n.value("name", "");
                // sway's scratchpad lives on a pseudo-output of its own.
                if (!here.starts_with("__")) seen.outputs.insert(here);
            }
            if (n.contains("pid") && n["pid"].is_number_integer() && n.contains("app_id")) {
                seen.windows.push_back({n.value("id", 0L), n["pid"].get<long>(), here,
                                        n.value("visible", false), is_moving(n)});
            }
            for (const char* key : {"nodes", "floating_nodes"}) {
                if (n.contains(key)) {
                    for (const auto& c : n[key]) walk(c, here);
                }
            }
        };
    if (tree.is_object()) walk(tree, "");
    return seen;
}

// The outputs a MovingWindows serves.
struct ServedOutputs {
    std::set<std::string> named;                  // these
    bool added = false;                           // and, when set, every output not in `before`
    std::optional<std::set<std::string>> before;  // unset: those there when it starts

    static ServedOutputs outputs(std::set<std::string> names) {
        return {std::move(names), false, std::nullopt};
    }
    static ServedOutputs new_outputs(std::optional<std::set<std::string>> before = std::nullopt) {
        return {{}, true, std::move(before)};
    }
};

class MovingWindows {
  public:
    MovingWindows(const DesktopEnv& desk, ServedOutputs served)
        : socket_(desk.get("SWAYSOCK")),
          client_(client_of(desk)),
          log_(desk.get("STREVALIX_HARNESS_DIR") + "/log/moving-window.log"),
          named_(std::move(served.named)),
          added_(served.added) {
        SwayIpc ipc(socket_);
        if (served.before) {
            before_ = std::move(*served.before);
        } else if (auto tree = ipc.request(SwayIpc::kGetTree)) {
            before_ = read_sway_tree(*tree).outputs;
        }
        if (auto outs = ipc.request(SwayIpc::kGetOutputs); outs && outs->is_array()) {
            for (const auto& o : *outs) {
                if (o.value("focused", false)) focused_ = o.value("name", "");
            }
        }
        thread_ = std::thread([this] { keep(); });
    }

    ~MovingWindows() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
        windows_.clear();  // stopped by PID
        if (!focused_.empty()) {
            SwayIpc ipc(socket_);
            (void)ipc.request(SwayIpc::kRunCommand, "focus output " + focused_);
        }
    }
    MovingWindows(const MovingWindows&) = delete;
    MovingWindows& operator=(const MovingWindows&) = delete;

    // Every output it serves that is there has a moving window in view (and
    // there is such an output), as of its last look.
    bool in_view() const { return in_view_.load(); }

    bool wait_in_view(std::chrono::milliseconds limit) const {
        return wait_until([this] { return in_view(); }, limit, std::chrono::milliseconds(50));
    }

    // What it saw and did last, for a failure's message.
    std::string report() const {
        std::lock_guard lock(mu_);
        return report_;
    }

  private:
    // The tree's weston-simple-shm on the instance's sway, run as a child of
    // this process (the harness's wrapper keeps the PID).
    static std::string client_of(const DesktopEnv& desk) {
        return desk.get("STREVALIX_HARNESS_DIR") + "/bin/weston-simple-shm";
    }

    void keep() {
        std::unique_ptr<SwayIpc> ipc;
        std::unique_lock lock(mu_);
        while (!stopping_) {
            lock.unlock();
            if (!ipc || !ipc->connected()) ipc = std::make_unique<SwayIpc>(socket_);
            const std::string seen = look(*ipc);
            lock.lock();
            report_ = seen;
            wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_; });
        }
    }

    // One look at the tree, and one step for each served output without a
    // moving window in view. Returns what it saw.
    std::string look(SwayIpc& ipc) {
        auto reply = ipc.request(SwayIpc::kGetTree);
        if (!reply) {
            in_view_ = false;
            return "sway's IPC socket " + socket_ + " does not answer";
        }
        const auto tree = read_sway_tree(*reply);
        std::set<std::string> served;
        for (const auto& name : tree.outputs) {
            if (named_.count(name) || (added_ && !before_.count(name))) served.insert(name);
        }
        // Its own windows: the children still running, by pid.
        std::map<long, const SwayWindow*> mine;
        std::size_t unmapped = 0;
        for (auto it = windows_.begin(); it != windows_.end();) {
            if (!(*it)->running()) {
                it = windows_.erase(it);
                continue;
            }
            const SwayWindow* w = nullptr;
            for (const auto& tw : tree.windows) {
                if (tw.pid == (*it)->pid()) w = &tw;
            }
            if (w) {
                mine[w->pid] = w;
            } else {
                ++unmapped;
            }
            ++it;
        }
        // The window each served output keeps: a moving one in view, else
        // one of its own there that focus can bring into view.
        std::map<std::string, const SwayWindow*> kept;
        for (const auto& w : tree.windows) {
            if (!served.count(w.output) || !(w.moving || mine.count(w.pid))) continue;
            auto& k = kept[w.output];
            if (!k || (w.visible && !k->visible)) k = &w;
        }
        // Its windows that no served output keeps: on outputs it does not
        // serve, or a second one where a neighbour's focus put a new window
        // (sway maps a window on the focused output). The longest spare last.
        const auto now = std::chrono::steady_clock::now();
        std::vector<const SwayWindow*> spare;
        std::map<long, std::chrono::steady_clock::time_point> spare_since;
        for (const auto& [pid, w] : mine) {
            const auto k = kept.find(w->output);
            if (k != kept.end() && k->second->pid == pid) continue;
            spare.push_back(w);
            const auto was = spare_since_.find(pid);
            spare_since[pid] = was == spare_since_.end() ? now : was->second;
        }
        spare_since_ = spare_since;
        std::string seen, commands;
        bool all = !served.empty();
        for (const auto& name : served) {
            const SwayWindow *shown = nullptr, *hidden = nullptr;
            for (const auto& w : tree.windows) {
                if (w.output != name || !(w.moving || mine.count(w.pid))) continue;
                (w.visible ? shown : hidden) = &w;
            }
            seen += " " + name + (shown ? "=moving" : hidden ? "=hidden" : "=still");
            if (shown) continue;
            all = false;
            if (hidden) {
                commands += "[con_id=" + std::to_string(hidden->con_id) + "] focus;";
            } else if (!spare.empty()) {
                const auto id = std::to_string(spare.back()->con_id);
                commands += "[con_id=" + id + "] move container to output " + name + ";";
                commands += "[con_id=" + id + "] focus;";
                spare.pop_back();
            } else if (unmapped > 0) {
                --unmapped;  // still starting: it will come
            } else if (!launch(ipc, name)) {
                seen += " (cannot start " + client_ + ")";
            }
        }
        // Windows of its own that no output it serves has needed for a while
        // (a replaced output's successor may take a moment to appear).
        for (const auto* w : spare) {
            if (now - spare_since_[w->pid] > std::chrono::seconds(3)) stop(w->pid);
        }
        if (!commands.empty()) (void)ipc.request(SwayIpc::kRunCommand, commands);
        in_view_ = all;
        return "outputs served:" + (seen.empty() ? std::string(" none") : seen) +
               (commands.empty() ? "" : "; ran " + commands);
    }

    // At most one new window every two seconds, so that a client that cannot
    // start does not fill the machine with attempts. Sway maps a new window on the focused output:
    // that output is focused first, so that the window needs no move.
    bool launch(SwayIpc& ipc, const std::string& output) {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_launch_ < std::chrono::seconds(2)) return true;
        last_launch_ = now;
        if (::access(client_.c_str(), X_OK) != 0) return false;
        (void)ipc.request(SwayIpc::kRunCommand, "focus output " + output);
        auto w = std::make_unique<BackgroundProcess>();
        if (!w->start({client_}, {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}, log_)) return false;
        windows_.push_back(std::move(w));
        return true;
    }

    void stop(long pid) {
        std::erase_if(windows_, [&](const auto& w) { return w->pid() == pid; });
    }

    const std::string socket_, client_, log_;
    const std::set<std::string> named_;
    const bool added_;
    std::set<std::string> before_;
    std::string focused_;
    // The keeper thread's own.
    std::vector<std::unique_ptr<BackgroundProcess>> windows_;
    std::map<long, std::chrono::steady_clock::time_point> spare_since_;
    std::chrono::steady_clock::time_point last_launch_{};
    std::atomic<bool> in_view_{false};
    mutable std::mutex mu_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::string report_;
    std::thread thread_;
};

}  // namespace sxtest
