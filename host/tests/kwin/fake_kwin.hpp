// A stand-in for KWin's screencast global, served with libwayland-server on
// a socket of its own, answering stream_virtual_output as scripted.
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

namespace kwintest {

enum class Answer {
    Created,  // `created` with the node id
    Failed,   // `failed` with the text
    Closed,   // `closed` before any `created`
    Silent,   // nothing at all
};

struct Script {
    std::optional<std::uint32_t> global_version = 5;  // nullopt: no screencast global
    Answer answer = Answer::Created;
    std::uint32_t node = 0;
    std::string failed_text;
    std::chrono::milliseconds answer_delay{0};
    // After `created`: send `closed` this much later.
    std::optional<std::chrono::milliseconds> closed_after_created;
};

struct VirtualOutputRequest {
    std::string name;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t scale = 0;  // 24.8 fixed
    std::uint32_t pointer = 0;
    int stream_version = 0;
};

struct Seen {
    std::vector<int> bound_versions;
    std::vector<VirtualOutputRequest> requests;
    // Stream objects destroyed, by `close` or by the client's hang-up (a
    // `close` sent just before the hang-up is not always read: the server
    // drops what it has not read when a client hangs up).
    int streams_gone = 0;
    int answers_sent = 0;  // created/failed/closed events sent
};

class FakeKwin {
  public:
    // Serves on DIR/wayland-kwin.
    FakeKwin(const std::filesystem::path& dir, Script script);
    FakeKwin(const FakeKwin&) = delete;
    FakeKwin& operator=(const FakeKwin&) = delete;
    ~FakeKwin();

    const std::string& socket_path() const { return socket_path_; }
    Seen seen() const;
    // Waits until PRED(seen) holds; false when TIMEOUT passes first.
    bool wait_for(const std::function<bool(const Seen&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // Used by the protocol handlers (server thread only).
    struct Stream;
    void record(const std::function<void(Seen&)>& change);
    const Script& script() const { return script_; }
    wl_event_loop* loop() const { return loop_; }

  private:
    void serve();

    Script script_;
    std::string socket_path_;
    wl_display* display_ = nullptr;
    wl_event_loop* loop_ = nullptr;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    Seen seen_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace kwintest
