// The performance-statistics recorder: at most one capture at a time, fed by
// the streaming loops and saved as a recording file when stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "stats_recorder/recording.hpp"

namespace strevalix_host::stats_recorder {

inline constexpr std::size_t kMaxSamples = 5400;

struct StatsStatus {
    bool armed = false;
    std::uint32_t sample_count = 0;
    std::uint64_t started_unix_ms = 0;
    std::string kind;
};

// The description of the streaming session, from the first registration
// after a capture began.
struct MetaSeed {
    std::string kind;
    std::string codec;
    std::string client;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
};

// The capture in progress.
struct Live {
    std::vector<StatsSample> samples;
    std::optional<MetaSeed> seed;
    std::chrono::steady_clock::time_point started;
    std::uint64_t started_unix_ms = 0;
    bool cap_warned = false;
    bool non_finite_warned = false;
};

// Time sources; tests substitute their own.
struct StatsClocks {
    std::function<std::chrono::steady_clock::time_point()> mono;
    std::function<std::chrono::system_clock::time_point()> wall;
};

// "YYYY-MM-DDTHH-MM-SSZ_WxH" from the UTC start time and the stream size.
std::string capture_id(std::uint64_t started_unix_ms, std::uint32_t width, std::uint32_t height);

// The summary of a capture at `now`.
CaptureMeta meta_of(const Live& live, std::chrono::steady_clock::time_point now);

class StatsRecorder {
  public:
    // Makes `dir` a private directory (a failure is logged and the recorder
    // works in memory; the later save fails). Never fails.
    static std::shared_ptr<StatsRecorder> create(std::filesystem::path dir,
                                                 StatsClocks clocks = {});

    StatsRecorder(const StatsRecorder&) = delete;
    StatsRecorder& operator=(const StatsRecorder&) = delete;

    // --- producers ---
    // True while a capture runs; producers check it before building samples.
    bool armed() const { return armed_.load(std::memory_order_relaxed); }
    // A new stats session id; the first registration of a capture describes it.
    std::uint32_t register_session(std::string_view kind, std::uint32_t width, std::uint32_t height,
                                   std::uint32_t fps, std::string_view codec,
                                   std::string_view client);
    // Stamps and stores a sample (dropped when idle, at the 5400 cap, or
    // when one of its rates or timings is not a finite number, which a
    // recording cannot hold).
    void push_sample(std::uint32_t session_id, StatsSample sample);

    // --- management ---
    StatsStatus start_capture();
    StatsStatus capture_status();
    std::optional<Capture> live_capture();
    // Nothing recording: no value. Otherwise the capture is taken out and
    // saved as "<id>.json" (written through a temporary sibling and
    // renamed); when a recording of that id already exists a "-2", "-3", ...
    // suffix keeps both. A save failure is logged and returned, and the
    // capture goes back, armed, with its start and samples, so that a later
    // stop can save it (unless a new capture was armed meanwhile; samples
    // pushed while the save ran are lost).
    Result<std::optional<CaptureMeta>> stop_capture();

    // Saved recordings' summaries, newest first; unreadable files skipped.
    std::vector<CaptureMeta> list();
    // A refused id or a missing file fails with ErrorKind::NotFound (the
    // management API answers 404), anything else with ErrorKind::Internal.
    // A failure's outermost message names only the id and the kind of
    // fault; the file's path and the parser's detail follow it.
    Result<Capture> read_recording(std::string_view id);
    Result<void> delete_recording(std::string_view id);
    // The file of a recording id; ids are plain names of ASCII letters,
    // digits, '-', '_' and '.', never "." or "..", so the path stays in the
    // captures directory. Refused: NotFound "invalid recording id".
    Result<std::filesystem::path> recording_path(std::string_view id) const;

    const std::filesystem::path& dir() const { return dir_; }

  private:
    StatsRecorder(std::filesystem::path dir, StatsClocks clocks);
    // On failure `capture` keeps its samples and its first-choice id.
    Result<CaptureMeta> save(Capture& capture);
    void put_back(Live live);

    std::filesystem::path dir_;
    StatsClocks clocks_;
    std::mutex mu_;
    std::optional<Live> live_;
    std::atomic<std::uint32_t> next_session_{0};
    std::atomic<bool> armed_{false};
    std::mutex save_mu_;  // serialises the choice of a free recording name
};

}  // namespace strevalix_host::stats_recorder
