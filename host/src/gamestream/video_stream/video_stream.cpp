#include "gamestream/video_stream/video_stream.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "capture/linux/portal_setup.hpp"
#include "capture/synthetic.hpp"
#include "config.hpp"
#include "encode/codec.hpp"
#include "gamestream/state/stream_flags.hpp"
#include "gamestream/video_stream/live_threads.hpp"
#include "gamestream/video_stream/stream_log.hpp"
#include "inject/backend.hpp"
#include "library/library.hpp"
#include "strevalix/log.hpp"
#include "util/named_thread.hpp"
#include "util/text.hpp"
#include "util/thread_priority.hpp"

namespace strevalix_host::gamestream::stream {

namespace {

using strevalix::log::kv;
using strevalix::log::Level;

// One stream's source at a time: a stream that replaces another opens its
// source once the other has handed its capturer back or taken its virtual
// output down (the other ends at its next cycle), so that it reuses the
// capturer rather than open a second one. Held from the source's opening to
// its hand-back.
class SourceTurn {
  public:
    // Waits up to `limit` for the turn, asking `go_on` between short waits;
    // false when it said no. After `limit` the turn is shared.
    bool take(std::chrono::milliseconds limit, const std::function<bool()>& go_on) {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(turns().mu);
        while (turns().holders != 0 && std::chrono::steady_clock::now() < end) {
            if (!go_on()) return false;
            turns().free.wait_for(lock, std::chrono::milliseconds(50));
        }
        ++turns().holders;
        held_ = true;
        return true;
    }
    ~SourceTurn() {
        if (!held_) return;
        std::lock_guard lock(turns().mu);
        --turns().holders;
        turns().free.notify_all();
    }
    SourceTurn() = default;
    SourceTurn(const SourceTurn&) = delete;
    SourceTurn& operator=(const SourceTurn&) = delete;

  private:
    // Never destroyed, as the stream threads are detached.
    struct Turns {
        std::mutex mu;
        std::condition_variable free;
        unsigned holders = 0;
    };
    static Turns& turns() {
        static auto* t = new Turns;
        return *t;
    }
    bool held_ = false;
};

std::string diagnostic(const StreamConfig& c) {
    return fmt::format(
        "StreamConfig {{ width: {}, height: {}, fps: {}, packet_size: {}, bitrate_kbps: {}, "
        "codec: {}, min_fec: {} }}",
        c.width, c.height, c.fps, c.packet_size, c.bitrate_kbps, api_codec_text(c.codec),
        c.min_fec);
}

Codec stream_encoder_codec(ApiCodec c) {
    return c == ApiCodec::H265 ? Codec::H265 : c == ApiCodec::Av1 ? Codec::Av1 : Codec::H264;
}

struct Source {
    std::unique_ptr<capture::Capturer> capturer;
    std::optional<SourceRecipe> recipe;  // virtual displays only
};

Result<void> stream_virtual(const StreamArgs& a, const StreamSeams& seams, const StreamPeer& peer,
                            const std::string& client_ip, bool& stopped) {
    SourceRecipe recipe{a.config, a.entry};
    auto source = seams.loop.rebuild_source(recipe);
    if (!source) return err(std::move(source.error()));
    SX_LOG(Level::Info, kStreamTarget, "video source: virtual display (native client resolution)",
           kv("compositor", vdisplay::compositor_name(source->compositor)),
           kv("app", a.entry ? fmt::format("\"{}\"", a.entry->title) : std::string("(none)")),
           kv("w", a.config.width), kv("h", a.config.height));
    if (a.entry) launch_title(*a.entry, source->compositor, seams);
    std::unique_ptr<capture::Capturer> holder = std::move(source->capturer);
    auto result = stream_body(holder, recipe, peer, a.config, a.app, client_ip, seams.loop,
                              a.generation, &stopped);
    holder.reset();  // tears the virtual output down
    return result;
}

Result<std::unique_ptr<capture::Capturer>> open_kept_or_new(const StreamConfig& cfg, bool portal) {
    auto& slot = kept_video_capturer();
    std::lock_guard lock(slot.mutex);
    if (slot.value) {
        SX_LOG(Level::Info, kStreamTarget, "video source: reusing capturer");
        return std::move(slot.value);
    }
    if (portal) {
        SX_LOG(Level::Info, kStreamTarget, "video source: portal desktop capture");
        // Input through EI on the portal needs the RemoteDesktop half of its session.
        auto opened =
            capture::open_portal_monitor(inject::default_backend() == inject::Backend::Libei);
        if (!opened) return err(std::move(opened.error()).context("open portal capturer"));
        return std::move(*opened);
    }
    SX_LOG(Level::Info, kStreamTarget, "video source: synthetic test pattern");
    auto made = capture::FastSyntheticCapturer::create(cfg.width, cfg.height);
    if (!made) return err(std::move(made.error()));
    return std::unique_ptr<capture::Capturer>(std::move(*made));
}

Result<void> stream_kept(const StreamArgs& a, const StreamSeams& seams, const StreamPeer& peer,
                         const std::string& client_ip, bool portal, bool& stopped) {
    auto opened = open_kept_or_new(a.config, portal);
    if (!opened) return err(std::move(opened.error()));
    std::unique_ptr<capture::Capturer> holder = std::move(*opened);
    holder->set_active(true);
    auto result = stream_body(holder, std::nullopt, peer, a.config, a.app, client_ip, seams.loop,
                              a.generation, &stopped);
    holder->set_active(false);
    auto& slot = kept_video_capturer();
    std::lock_guard lock(slot.mutex);
    slot.value = std::move(holder);
    return result;
}

bool running(const StreamArgs& a) {
    return a.app->video_running.load() && is_newest_video(*a.app, a.generation);
}

// The video port as PLAY leased it, or leased now.
Result<MediaLease> leased(const StreamArgs& a) {
    if (a.media.port) return a.media;
    auto lease = a.app->media_ports.lease(MediaKind::video, PingCheck{a.client, a.ping_payload});
    if (!lease) {
        return err(std::move(lease.error())
                       .context(fmt::format("bind video UDP 0.0.0.0:{}",
                                            a.app->media_ports.number(MediaKind::video))));
    }
    return lease;
}

// `stopped`: set when the stream ended because it was stopped.
Result<void> run_steps(const StreamArgs& a, const StreamSeams& seams, bool& stopped) {
    const auto& cfg = a.config;
    if (auto ok = validate_dimensions(stream_encoder_codec(cfg.codec), cfg.width, cfg.height);
        !ok) {
        return err(std::move(ok.error()).context("client-requested video mode"));
    }
    auto lease = leased(a);
    if (!lease) return err(std::move(lease.error()));
    SX_LOG(Level::Info, kStreamTarget, "video: awaiting client ping to learn endpoint",
           kv("port", lease->port->port()));
    auto first = lease->port->await(lease->mark, kPingWait, [&] { return running(a); });
    if (!first) return err(std::move(first.error()).context("video: no client ping within 10s"));
    if (!*first) {
        stopped = true;
        return {};
    }
    const StreamPeer peer{lease->port, lease->mark, **first};
    SX_LOG(Level::Info, kStreamTarget, "video: client endpoint learned",
           kv("client", endpoint_text(peer.first.from)));
    SourceTurn turn;
    if (!turn.take(kSourceHandOver, [&] { return running(a); })) {
        stopped = true;
        return {};
    }
    const std::string client_ip = a.client.to_string();
    switch (source_kind(CFG->video_source)) {
        case SourceKind::Virtual:
            return stream_virtual(a, seams, peer, client_ip, stopped);
        case SourceKind::Portal:
            return stream_kept(a, seams, peer, client_ip, true, stopped);
        case SourceKind::Synthetic:
            break;
    }
    return stream_kept(a, seams, peer, client_ip, false, stopped);
}

}  // namespace

StreamSeams StreamSeams::platform() {
    StreamSeams s;
    s.launch_library = library::launch_gamestream_library;
    s.launch_command = library::launch_gamestream_command;
    return s;
}

Guarded<std::unique_ptr<capture::Capturer>>& kept_video_capturer() {
    static Guarded<std::unique_ptr<capture::Capturer>> slot;
    return slot;
}

void launch_title(const StreamApp& app, vdisplay::Compositor compositor, const StreamSeams& seams) {
    if (compositor == vdisplay::Compositor::Gamescope) return;
    if (app.library_id) {
        if (auto ok = seams.launch_library(*app.library_id); !ok) {
            SX_LOG(Level::Warn, kStreamTarget, "gamestream: could not launch library title",
                   kv("library_id", *app.library_id), kv("error", ok.error().chain().front()));
        }
        return;
    }
    if (app.command && !text::trim(*app.command).empty()) {
        if (auto ok = seams.launch_command(*app.command); !ok) {
            SX_LOG(Level::Warn, kStreamTarget, "gamestream: could not launch app",
                   kv("command", *app.command), kv("error", ok.error().chain().front()));
        }
    }
}

void run(StreamArgs args, const StreamSeams& seams) {
    LiveThread alive;
    SX_LOG(Level::Info, kStreamTarget, "video stream starting", kv("cfg", diagnostic(args.config)));
    bool stopped = false;
    if (auto ok = run_steps(args, seams, stopped); !ok) {
        SX_LOG(Level::Error, kStreamTarget, "video stream failed",
               kv("error", ok.error().message()));
    }
    // A stream that was stopped leaves the flag to whoever stopped it: a
    // PLAY may have raised it again already for a stream whose thread has
    // not started yet.
    if (!stopped) lower_video_if_newest(*args.app, args.generation);
    SX_LOG(Level::Info, kStreamTarget, "video stream stopped");
}

void start_with(StreamArgs args, StreamSeams seams) {
    if (args.generation == 0) args.generation = draw_video_generation(*args.app);
    // Bound before this returns, so the client's first ping is heard; when
    // it cannot be, the thread tries again and says why it failed.
    if (!args.media.port) {
        if (auto lease = args.app->media_ports.lease(MediaKind::video,
                                                     PingCheck{args.client, args.ping_payload})) {
            args.media = std::move(*lease);
        }
    }
    auto app = args.app;
    const auto generation = args.generation;
    try {
        NamedThread thread("strevalix-video",
                           [args = std::move(args),
                            seams = std::optional(std::move(seams))](std::stop_token) mutable {
                               // The thread counts as alive until its seams, and the
                               // input route they hold, are gone as well.
                               LiveThread alive;
                               boost_thread_priority(true, kStreamTarget);
                               run(std::move(args), *seams);
                               seams.reset();
                           });
        thread.detach();
    } catch (const std::system_error& e) {
        SX_LOG(Level::Error, kStreamTarget, "video stream failed",
               kv("error", Error(e.code().message()).context("spawn video thread").message()));
        lower_video_if_newest(*app, generation);
    }
}

bool wait_idle(std::chrono::milliseconds limit) {
    return live_threads_idle(limit);
}

}  // namespace strevalix_host::gamestream::stream
