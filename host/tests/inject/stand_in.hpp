// A stand-in compositor on libwayland-server for what no real compositor can
// be made to do: globals at chosen versions or missing, outputs with scripted
// modes and logical geometry, a posted protocol error. It records every
// request its clients send, one line each ("interface.request arg ...";
// fixed values as their raw 24.8 integers, objects as "obj"/"nil").
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct wl_display;
struct wl_event_loop;
struct wl_protocol_logger;

namespace injecttest {

struct ScriptedOutput {
    std::int32_t mode_width = 0, mode_height = 0;
    std::int32_t x = 0, y = 0, width = 0, height = 0;  // xdg-output logical geometry
};

struct Script {
    std::optional<std::uint32_t> seat = 7;
    std::optional<std::uint32_t> xdg_output_manager = 3;
    std::optional<std::uint32_t> fake_input;
    std::optional<std::uint32_t> pointer_manager;
    std::optional<std::uint32_t> keyboard_manager;
    std::vector<ScriptedOutput> outputs;
    // Posts a protocol error on the fake-input or virtual-pointer object when
    // it receives this request.
    std::optional<std::string> error_on;
};

class StandIn {
  public:
    // Serves on DIR/wayland-stand-in.
    StandIn(const std::filesystem::path& dir, Script script);
    ~StandIn();
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    const std::string& socket_path() const { return socket_path_; }
    // Every request so far, in order.
    std::vector<std::string> requests() const;
    // Requests from index FROM on whose line starts with PREFIX.
    std::vector<std::string> requests_from(std::size_t from, const std::string& prefix) const;
    std::size_t count() const;
    // Waits until a request line starting with PREFIX arrived from FROM on.
    bool wait_for(const std::string& prefix, std::size_t from = 0,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // Called on the server thread.
    void record(std::string line);
    const Script& script() const { return script_; }

  private:
    void serve();

    Script script_;
    std::string socket_path_;
    wl_display* display_ = nullptr;
    wl_event_loop* loop_ = nullptr;
    wl_protocol_logger* logger_ = nullptr;
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<std::string> requests_;
    bool stop_ = false;
};

}  // namespace injecttest
