/*
 * Ends a launch in a fixed order: the session is cleared under its lock, and the ports and stream
 * flags follow once that lock is released.
 */
#include "gamestream/state/launch_end.hpp"

#include <mutex>

#include "strevalix/ascii.hpp"

namespace strevalix_host {

bool stop_streams(AppState& app) {
    const bool was_streaming = app.video_running.exchange(false);
    app.audio_running.exchange(false);
    return was_streaming;
}

bool end_launch(AppState& app) {
    {
        std::lock_guard lock(app.launch_session.mutex);
        app.launch_session.value.reset();
    }
    app.media_ports.release();
    return stop_streams(app);
}

bool end_launch_of(AppState& app, std::string_view fingerprint) {
    {
        std::lock_guard lock(app.launch_session.mutex);
        auto& launch = app.launch_session.value;
        // A launch without a certificate has an empty fingerprint; this test keeps an empty
        // argument from matching it. Comparing and clearing share one lock, so no newer launch is
        // cleared by mistake.
        if (!launch || launch->client_fingerprint.empty() ||
            !strevalix::ascii_iequals(launch->client_fingerprint, fingerprint)) {
            return false;
        }
        launch.reset();
    }
    app.media_ports.release();
    stop_streams(app);
    return true;
}

}  // namespace strevalix_host
