// The video running flag and the generation of the stream that owns it.
// PLAY raises the flag and draws the new stream's generation in one step; a
// stream (or its sender) that ends by itself lowers the flag only while its
// generation is still the newest, in one step under the same lock. So the
// end of an old stream can never stop a stream that a later PLAY started,
// whatever the order in which their threads run. TEARDOWN, /cancel and the
// management stop lower the flag unconditionally, as they stop every stream.
//
//   if (auto generation = raise_video(app)) start_stream(..., *generation);
//   ...
//   lower_video_if_newest(app, generation);   // a stream that ended by itself
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "gamestream/state/app_state.hpp"

namespace strevalix_host {

// Raises `video_running`; the new stream's generation when it was down,
// nothing when a stream already runs.
inline std::optional<std::uint64_t> raise_video(AppState& app) {
    std::lock_guard lock(app.video_start_mutex);
    if (app.video_running.exchange(true)) return std::nullopt;
    return ++app.video_generation;
}

// A new generation for a stream whose flag its caller raised already.
inline std::uint64_t draw_video_generation(AppState& app) {
    std::lock_guard lock(app.video_start_mutex);
    return ++app.video_generation;
}

// Generation 0 belongs to no PLAY and is never superseded.
inline bool is_newest_video(const AppState& app, std::uint64_t generation) {
    return generation == 0 || app.video_generation.load() == generation;
}

// Lowers `video_running` when `generation` is still the newest stream's;
// true when it did.
inline bool lower_video_if_newest(AppState& app, std::uint64_t generation) {
    std::lock_guard lock(app.video_start_mutex);
    if (!is_newest_video(app, generation)) return false;
    app.video_running.store(false);
    return true;
}

}  // namespace strevalix_host
