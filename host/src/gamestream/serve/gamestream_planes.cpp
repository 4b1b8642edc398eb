/*
 * Runs the GameStream side of a host around one shared StreamThreads object. RTSP PLAY reaches it
 * through the starters; it launches the video and audio streams and gives each video stream a
 * fresh InputRoute, which the control channel looks up as the current one. When the host stops,
 * the same object refuses further PLAYs, clears the running flags and waits for the streams and
 * the control thread against a single deadline. The object must exist before the RTSP server and
 * control channel are spawned, since both are wired to it.
 */
#include "gamestream/serve/gamestream_planes.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "config.hpp"
#include "gamestream/rtsp/server.hpp"
#include "gamestream/state/stream_flags.hpp"
#include "strevalix/log.hpp"

namespace strevalix_host::gamestream {

namespace {

using strevalix::log::kv;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPlanesTarget = "strevalix_host::gamestream";

// Clamped at zero, so a deadline already passed gives a zero wait instead of a negative one.
// Fractions are cut off: 1.9 ms left becomes 1 ms.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

using SourceOpener = std::function<Result<VirtualSource>(const SourceRecipe&)>;

// OPEN, with the relay file of each output it opens handed to ROUTE: the
// stream's input goes to the output it streams from then on.
SourceOpener handing_relay_to(std::shared_ptr<inject::InputRoute> route, SourceOpener open) {
    // The closure owns the route, which keeps the weak pointer in StreamRoutes alive for as long
    // as the stream keeps its opener.
    return [route = std::move(route),
            open = std::move(open)](const SourceRecipe& recipe) -> Result<VirtualSource> {
        auto source = open(recipe);
        // A failed open leaves the route pointing where it did before.
        if (source) route->set_eis_relay(source->eis_relay);
        return source;
    };
}

}  // namespace

std::shared_ptr<inject::InputRoute> StreamRoutes::begin() {
    auto route = std::make_shared<inject::InputRoute>();
    std::lock_guard lock(mu_);
    current_ = route;
    return route;
}

// The caller gets shared ownership, so a route it is using survives the stream's end. The fallback
// is never null.
std::shared_ptr<const inject::InputRoute> StreamRoutes::current() const {
    std::lock_guard lock(mu_);
    if (auto route = current_.lock()) return route;
    return nowhere_;
}

// Positional initialisation: the order must match the fields of StreamApp.
StreamApp stream_app(const AppEntry& entry) {
    return StreamApp{entry.title, entry.library_id, entry.cmd, entry.compositor};
}

StreamThreads::StreamThreads(GameStreamHooks hooks) : hooks_(std::move(hooks)) {}

rtsp::Starters StreamThreads::starters(std::shared_ptr<StreamThreads> self) {
    return rtsp::Starters{[self](rtsp::VideoStart s) { self->start_video(std::move(s)); },
                          [self](rtsp::AudioStart s) { self->start_audio(std::move(s)); }};
}

void StreamThreads::start_video(rtsp::VideoStart start) {
    {
        // The lock covers only the check and is released before the stream is set up.
        std::lock_guard lock(mu_);
        if (stopping_) {
            lower_video_if_newest(*start.app, start.generation);
            return;
        }
    }
    std::optional<StreamApp> entry;
    if (start.entry) entry = stream_app(*start.entry);
    // A copy for this stream, so wrapping its opener below leaves hooks_ unchanged for the next
    // one.
    auto seams = hooks_.video ? *hooks_.video : stream::StreamSeams::platform();
    auto route = routes_->begin();
    // A desktop capture streams the shared desktop, where its input goes.
    if (source_kind(CFG->video_source) != SourceKind::Virtual) route->set_eis_relay({});
    // An empty opener stays empty; wrapped, it would look callable and throw
    // std::bad_function_call when used.
    if (seams.loop.rebuild_source) {
        seams.loop.rebuild_source = handing_relay_to(route, std::move(seams.loop.rebuild_source));
    }
    stream::start_with(
        stream::StreamArgs{std::move(start.app), start.config, start.client_ip, std::move(entry),
                           start.generation, start.ping_payload, std::move(start.media)},
        std::move(seams));
}

void StreamThreads::start_audio(rtsp::AudioStart start) {
    // Held until the new future is stored, so stop() either finds it in audio_ends_ or has already
    // set stopping_.
    std::lock_guard lock(mu_);
    if (stopping_) {
        lower_audio_if_newest(*start.app, start.generation);
        return;
    }
    // A zero wait only polls: futures of ended streams are dropped, so the list does not grow with
    // each PLAY.
    std::erase_if(audio_ends_, [](const std::shared_future<void>& f) {
        return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    audio_ends_.push_back(gsaudio::start(std::move(start), hooks_.audio));
}

bool StreamThreads::stop(AppState& app, control::ControlThread* control,
                         Clock::time_point deadline) {
    std::vector<std::shared_future<void>> audio;
    {
        // Setting stopping_ and copying the futures under one lock leaves no audio stream between
        // the two. The waits below run unlocked, so a late PLAY can still get in and be turned
        // away.
        std::lock_guard lock(mu_);
        stopping_ = true;
        audio = audio_ends_;
    }
    app.video_running.store(false);
    app.audio_running.store(false);
    if (control) control->request_stop();
    // The waits share one deadline: with 5 s given and 4 s spent on video, audio and control have
    // 1 s left between them.
    bool ended = stream::wait_idle(left_until(deadline));
    // The wait stands left of && so that it still happens after an earlier one has failed; the
    // control wait below does the same.
    for (const auto& f : audio)
        ended = f.wait_until(deadline) == std::future_status::ready && ended;
    if (control) ended = control->wait_for(left_until(deadline)) && ended;
    return ended;
}

void GameStreamPlanes::stop(AppState& app, std::chrono::milliseconds limit) {
    if (!streams->stop(app, &control, Clock::now() + limit)) {
        SX_WARN(kPlanesTarget, "GameStream threads still running at stop",
                kv("waited_ms", limit.count()));
    }
}

control::ControlOptions routed_through(control::ControlOptions options,
                                       const StreamThreads& streams) {
    if (!options.input_route) {
        // Captures the StreamRoutes and asks for the current route at each call, so input follows
        // a newer stream without restarting the control channel.
        options.input_route = [routes = streams.routes()] { return routes->current(); };
    }
    return options;
}

Result<GameStreamPlanes> start_gamestream(const std::shared_ptr<AppState>& app,
                                          const GameStreamHooks& hooks) {
    auto announcement = nvhttp::announce(app->host);
    if (!announcement) return err(std::move(announcement.error()));
    auto streams = std::make_shared<StreamThreads>(hooks);
    // The starters share ownership of streams, which therefore outlives the returned
    // GameStreamPlanes while the RTSP server holds them.
    if (auto r = rtsp::spawn(app, StreamThreads::starters(streams)); !r) {
        return err(std::move(r.error()).context("start RTSP server"));
    }
    auto control = control::spawn(app, routed_through(hooks.control, *streams));
    if (!control) return err(std::move(control.error()).context("start ENet control server"));
    return GameStreamPlanes{std::move(*announcement), std::move(*control), std::move(streams)};
}

}  // namespace strevalix_host::gamestream
