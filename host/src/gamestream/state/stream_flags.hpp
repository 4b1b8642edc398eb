// The video and audio running flags and the generation of the stream that
// owns each. PLAY raises a flag and draws the new stream's generation in one
// step; a stream (or its sender) that ends by itself lowers its flag only
// while its generation is still the newest, in one step under the same lock.
// So the end of an old stream can never stop a stream that a later PLAY
// started, whatever the order in which their threads run. TEARDOWN, /cancel
// and the management stop lower the flags unconditionally, as they stop
// every stream.
//
//   if (auto generation = raise_video(app)) start_stream(..., *generation);
//   ...
//   lower_video_if_newest(app, generation);   // a stream that ended by itself
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "gamestream/state/app_state.hpp"

namespace strevalix_host {

// One stream kind's flag, its generation counter and the lock over both.
struct StreamFlag {
    std::mutex& mutex;
    std::atomic<bool>& running;
    std::atomic<std::uint64_t>& generation;

    // Raises the flag; the new stream's generation when it was down,
    // nothing when a stream already runs.
    std::optional<std::uint64_t> raise() const {
        std::lock_guard lock(mutex);
        if (running.exchange(true)) return std::nullopt;
        return ++generation;
    }
    // A new generation for a stream whose flag its caller raised already.
    std::uint64_t draw() const {
        std::lock_guard lock(mutex);
        return ++generation;
    }
    // The running stream's generation; nothing while the flag is down.
    std::optional<std::uint64_t> running_generation() const {
        std::lock_guard lock(mutex);
        if (!running.load()) return std::nullopt;
        return generation.load();
    }
    // Generation 0 belongs to no PLAY and is never superseded.
    bool is_newest(std::uint64_t g) const { return g == 0 || generation.load() == g; }
    // Lowers the flag when `g` is still the newest stream's; true when it did.
    bool lower_if_newest(std::uint64_t g) const {
        std::lock_guard lock(mutex);
        if (!is_newest(g)) return false;
        running.store(false);
        return true;
    }
};

inline StreamFlag video_flag(AppState& app) {
    return {app.video_start_mutex, app.video_running, app.video_generation};
}
inline StreamFlag audio_flag(AppState& app) {
    return {app.audio_start_mutex, app.audio_running, app.audio_generation};
}

inline std::optional<std::uint64_t> raise_video(AppState& app) {
    return video_flag(app).raise();
}
inline std::uint64_t draw_video_generation(AppState& app) {
    return video_flag(app).draw();
}
inline bool is_newest_video(AppState& app, std::uint64_t generation) {
    return video_flag(app).is_newest(generation);
}
inline bool lower_video_if_newest(AppState& app, std::uint64_t generation) {
    return video_flag(app).lower_if_newest(generation);
}

inline std::optional<std::uint64_t> raise_audio(AppState& app) {
    return audio_flag(app).raise();
}
inline std::uint64_t draw_audio_generation(AppState& app) {
    return audio_flag(app).draw();
}
inline bool lower_audio_if_newest(AppState& app, std::uint64_t generation) {
    return audio_flag(app).lower_if_newest(generation);
}

}  // namespace strevalix_host
