// The PipeWire headers' inline helpers use GNU statement expressions. The
// warning stays off to the end of this file only (it may share a unit).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"

#include "capture/linux/pw_stream.hpp"

#include <pipewire/pipewire.h>
#include <spa/buffer/buffer.h>
#include <spa/param/param.h>
#include <spa/param/video/raw.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "capture/linux/frame_routes.hpp"
#include "capture/linux/log_target.hpp"
#include "capture/linux/portal_remote.h"
#include "capture/linux/spa_pods.h"
#include "capture/linux/stream_params.hpp"
#include "pwinit/pwinit.hpp"
#include "pwinit/session_remote.hpp"
#include "strevalix/log.hpp"
#include "util/env_var.hpp"
#include "util/named_thread.hpp"

namespace strevalix_host::capture::pw {
namespace {

using strevalix::log::kv;

// Formats outside these six give nullopt. on_param_changed stores that in the route and logs an
// error, but the stream stays connected.
std::optional<PixelFormat> map_spa_format(std::uint32_t f) {
    switch (f) {
        case SPA_VIDEO_FORMAT_RGBx:
            return PixelFormat::Rgbx;
        case SPA_VIDEO_FORMAT_BGRx:
            return PixelFormat::Bgrx;
        case SPA_VIDEO_FORMAT_RGBA:
            return PixelFormat::Rgba;
        case SPA_VIDEO_FORMAT_BGRA:
            return PixelFormat::Bgra;
        case SPA_VIDEO_FORMAT_RGB:
            return PixelFormat::Rgb;
        case SPA_VIDEO_FORMAT_BGR:
            return PixelFormat::Bgr;
        default:
            return std::nullopt;
    }
}

const char* state_name(pw_stream_state s) {
    switch (s) {
        case PW_STREAM_STATE_ERROR:
            return "Error";
        case PW_STREAM_STATE_UNCONNECTED:
            return "Unconnected";
        case PW_STREAM_STATE_CONNECTING:
            return "Connecting";
        case PW_STREAM_STATE_PAUSED:
            return "Paused";
        case PW_STREAM_STATE_STREAMING:
            return "Streaming";
    }
    return "?";
}

// The stream's callback state.
struct UserData {
    explicit UserData(FrameSender sender) : route(std::move(sender)) {}
    RouteState route;
    // This flag and the next start out null and are replaced by the handle's own in
    // pipewire_thread before the listener is added; a callback running earlier would dereference a
    // null pointer.
    Flag format_negotiated;
    Flag streaming;
    sx_video_format raw_info{};
    std::uint64_t skipped = 0;
    pw_stream* stream = nullptr;
};

void on_state_changed(void* data, pw_stream_state old, pw_stream_state state, const char* error) {
    auto* ud = static_cast<UserData*>(data);
    std::string now = state_name(state);
    if (state == PW_STREAM_STATE_ERROR) now = fmt::format("Error({})", error ? error : "");
    SX_INFO(kTarget, "pipewire stream state", kv("old", state_name(old)), kv("new", now));
    ud->streaming->store(state == PW_STREAM_STATE_STREAMING);
}

void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
    auto* ud = static_cast<UserData*>(data);
    // A null param means the format was cleared. The last known format is kept then, and
    // format_negotiated stays true.
    if (id != SPA_PARAM_Format || param == nullptr) return;
    sx_video_format info{};
    if (sx_parse_video_format(param, &info) < 0) return;
    ud->raw_info = info;
    ud->format_negotiated->store(true);
    RouteState& r = ud->route;
    r.pixel_format = map_spa_format(info.format);
    r.modifier = info.modifier;
    r.width = info.width;
    r.height = info.height;
    // Buffers are reallocated for the new format: their mappings go.
    r.mappings.clear();
    if (r.importer) r.importer->format_changed(info.width, info.height, info.modifier);
    SX_INFO(kTarget, "pipewire format negotiated", kv("width", info.width),
            kv("height", info.height), kv("spa_format", info.format),
            kv("mapped", r.pixel_format ? std::string(pixel_format_name(*r.pixel_format))
                                        : std::string("none")),
            kv("modifier", info.modifier));
    if (!r.pixel_format) {
        SX_ERROR(kTarget,
                 "negotiated a pixel format the encoder cannot consume — frames will be skipped",
                 kv("spa_format", info.format));
    }
}

// The key is the pw_buffer pointer, the same one handle_buffer puts in the view. The address may
// be reused for a later buffer, so an old mapping left under it would show the wrong memory.
void on_remove_buffer(void* data, pw_buffer* buffer) {
    static_cast<UserData*>(data)->route.mappings.forget(buffer);
}

Result<void> handle_buffer(UserData* ud, pw_buffer* kept, std::size_t drained) {
    spa_buffer* b = kept->buffer;
    if (b == nullptr) return err("pw_buffer without spa_buffer");
    if (sx_buffer_stale(b)) {
        // A stale buffer is not an error. The whole cycle counts as skipped: with three buffers
        // drained, count_skip is given 3.
        count_skip(ud->skipped, drained);
        return {};
    }
    const spa_data& d = b->datas[0];
    // The view borrows the pointers and the descriptor, which belong to PipeWire's buffer. They
    // may be used until on_process queues the buffer back, right after this returns.
    BufferView view;
    view.key = kept;
    view.data_type = d.type;
    view.fd = d.fd;
    view.mapoffset = d.mapoffset;
    view.maxsize = d.maxsize;
    view.data = d.data;
    view.chunk_offset = d.chunk->offset;
    view.chunk_size = d.chunk->size;
    view.chunk_stride = d.chunk->stride;
    consume_frame(ud->route, view);
    return {};
}

// Empties the queue and keeps the newest buffer. With A, B and C waiting, A is queued back when B
// is dequeued and B when C is, leaving C and a count of 3. The older ones go back at once, so the
// producer can fill them again while C is being handled.
void on_process(void* data) {
    auto* ud = static_cast<UserData*>(data);
    pw_buffer* kept = nullptr;
    std::size_t drained = 0;
    while (pw_buffer* next = pw_stream_dequeue_buffer(ud->stream)) {
        if (kept) pw_stream_queue_buffer(ud->stream, kept);
        kept = next;
        ++drained;
    }
    if (!kept) return;
    // Nothing may leave a PipeWire callback: an allocation failure drops
    // the frame like any other.
    try {
        if (auto handled = handle_buffer(ud, kept, drained); !handled) {
            SX_ERROR(kTarget, "panic in pipewire process callback — frame dropped",
                     kv("error", handled.error().message()));
        }
    } catch (const std::exception& e) {
        SX_ERROR(kTarget, "panic in pipewire process callback — frame dropped",
                 kv("error", e.what()));
    }
    // Reached after success, a returned error and a caught exception alike. A buffer that is not
    // queued back is lost to the stream, and once all are lost no more frames arrive.
    pw_stream_queue_buffer(ud->stream, kept);
}

// Passed to on_quit as a raw pointer, so it must stay at one address until the quit source is
// destroyed.
struct QuitHook {
    QuitReceiver receiver;
    pw_main_loop* loop;
    pw_stream* stream = nullptr;  // set once the stream exists
};

// The stream is disconnected here, while the loop still runs: once the loop
// has returned, PipeWire's data thread would call the process callback
// itself, concurrently with the teardown of the callback state (a copy from
// a mapping being unmapped). Disconnecting takes the node off the data
// thread, so no callback runs after this one.
void on_quit(void* data, int, std::uint32_t) {
    auto* q = static_cast<QuitHook*>(data);
    const std::size_t n = q->receiver.take();
    // Several quits can be pending after one wake-up. The first disconnects the stream and clears
    // the pointer, so the others only repeat the loop quit.
    for (std::size_t i = 0; i < n; ++i) {
        SX_DEBUG(kTarget, "pipewire: quit signal received — stopping capture loop");
        if (q->stream) {
            pw_stream_disconnect(q->stream);
            q->stream = nullptr;
        }
        pw_main_loop_quit(q->loop);
    }
}

struct ThreadArgs {
    std::uint32_t node_id;
    UniqueFd remote_fd;
    std::optional<strevalix::Mode> mode;
    bool zero_copy;
    ZeroCopyHooks hooks;
    FrameSender frames;
    Flag active, format_negotiated, streaming;
    QuitReceiver quit;
    std::function<void()> loop_ended;
};

// Everything the thread creates, released in reverse order.
struct Loop {
    pw_main_loop* loop = nullptr;
    spa_source* quit_source = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    bool listening = false;
    std::unique_ptr<UserData> user;
    std::unique_ptr<QuitHook> quit;

    ~Loop() {
        // Normally done by the quit handler already; disconnecting first
        // keeps the callbacks off the state released below on any path.
        if (stream) pw_stream_disconnect(stream);
        // Removed before the user data goes, since the listener holds a raw pointer to it;
        // pw_stream_destroy can still emit events, which must find no listener.
        if (listening) spa_hook_remove(&listener);
        user.reset();
        if (stream) pw_stream_destroy(stream);
        if (core) pw_core_disconnect(core);
        if (context) pw_context_destroy(context);
        // The source holds a raw pointer to the quit hook and belongs to the loop, so it goes
        // before both.
        if (quit_source) pw_loop_destroy_source(pw_main_loop_get_loop(loop), quit_source);
        quit.reset();
        if (loop) pw_main_loop_destroy(loop);
    }
};

Result<void> pipewire_thread(ThreadArgs args) {
    pwinit::ensure_init();
    // An early return below releases whatever has been created so far, because the destructor
    // skips the null members.
    Loop l;
    l.loop = pw_main_loop_new(nullptr);
    if (!l.loop) return errf("pw MainLoop: {}", std::strerror(errno));
    l.quit = std::make_unique<QuitHook>(QuitHook{std::move(args.quit), l.loop});
    // A quit sent before the loop runs is not lost: its byte waits in the pipe and wakes the loop
    // on its first turn.
    l.quit_source = pw_loop_add_io(pw_main_loop_get_loop(l.loop), l.quit->receiver.fd(), SPA_IO_IN,
                                   false, on_quit, l.quit.get());
    l.context = pw_context_new(pw_main_loop_get_loop(l.loop), nullptr, 0);
    if (!l.context) return errf("pw Context: {}", std::strerror(errno));
    if (args.remote_fd) {
        if (const auto stale = sx_drop_stale_remote_input(args.remote_fd.get()); stale > 0) {
            SX_DEBUG(kTarget, "dropped what the portal's own connection left on the remote",
                     kv("bytes", stale));
        }
        // PipeWire owns the descriptor from here on, also when this fails.
        l.core = pw_context_connect_fd(l.context, args.remote_fd.release(), nullptr, 0);
        if (!l.core) return errf("pw connect_fd (portal remote): {}", std::strerror(errno));
    } else {
        // The session's daemon, as the session store names it (the process
        // environment may still point at an earlier session).
        pw_properties* props = nullptr;
        const auto remote = pwinit::session_remote();
        if (remote) props = pw_properties_new(PW_KEY_REMOTE_NAME, remote->c_str(), nullptr);
        // The context takes over the properties, also when connecting fails, so they are not freed
        // here. Null leaves the choice of daemon to PipeWire.
        l.core = pw_context_connect(l.context, props, 0);
        if (!l.core) {
            const int e = errno;
            return err(Error(fmt::format("no PipeWire daemon at {} ({}): is PipeWire running in "
                                         "this desktop session?",
                                         remote.value_or("the default socket (no XDG_RUNTIME_DIR)"),
                                         std::strerror(e)))
                           .context("pw connect (default daemon)"));
        }
    }

    const bool nv12 = switch_on(env_var("STREVALIX_NV12"));
    RouteChoice route =
        choose_route(args.zero_copy, env_var("STREVALIX_FORCE_SHM"), nv12, args.hooks);

    l.user = std::make_unique<UserData>(std::move(args.frames));
    UserData& ud = *l.user;
    // The importer moves into the callback state, where on_param_changed uses it. All of this is
    // filled in before the listener is added, because the callbacks read it.
    ud.route.importer = std::move(route.importer);
    ud.route.active = args.active;
    ud.route.vaapi_linear = route.vaapi_linear;
    ud.route.nv12 = nv12;
    ud.format_negotiated = args.format_negotiated;
    ud.streaming = args.streaming;

    // The stream takes over these properties. DONT_RECONNECT keeps it from being linked to some
    // other node when its target disappears; a capture could otherwise go on with a different
    // source.
    pw_properties* props =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                          PW_KEY_MEDIA_ROLE, "Screen", PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
    l.stream = pw_stream_new(l.core, "strevalix-screencast", props);
    if (!l.stream) return errf("pw Stream: {}", std::strerror(errno));
    ud.stream = l.stream;

    // PipeWire keeps a pointer to this table rather than a copy, so it must outlive the listener;
    // static storage sees to that.
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = on_state_changed;
        e.param_changed = on_param_changed;
        e.remove_buffer = on_remove_buffer;
        e.process = on_process;
        return e;
    }();
    pw_stream_add_listener(l.stream, &l.listener, &events, &ud);
    l.listening = true;

    route.importer = nullptr;
    auto params = connect_params(route, args.mode, env_var("STREVALIX_PW_FIXED_POD"));
    if (!params) return err(std::move(params.error()));
    // These only point into the byte buffers in params, which therefore has to live until
    // pw_stream_connect returns.
    std::vector<const spa_pod*> pods;
    for (const auto& p : *params) pods.push_back(reinterpret_cast<const spa_pod*>(p.data()));
    // AUTOCONNECT links the stream to the given node, and MAP_BUFFERS has PipeWire map the buffer
    // memory where it can. RT_PROCESS is not set, so on_process runs on this loop's thread along
    // with the other callbacks and UserData needs no lock.
    const auto flags =
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
    if (const int res = pw_stream_connect(l.stream, PW_DIRECTION_INPUT, args.node_id, flags,
                                          pods.data(), static_cast<std::uint32_t>(pods.size()));
        res < 0) {
        return errf("pw stream connect: {}", std::strerror(-res));
    }
    // From here on the quit handler has a stream to disconnect. Before this line it cannot run, as
    // the loop has not been started.
    l.quit->stream = l.stream;
    // Blocks until on_quit stops the loop. A stream that goes into the error state does not end
    // it; that only clears the streaming flag.
    pw_main_loop_run(l.loop);
    if (args.loop_ended) args.loop_ended();
    return {};
}

}  // namespace

Result<PwStreamHandle> spawn_pipewire(StreamRequest request) {
    auto quit = quit_channel();
    if (!quit) return err(std::move(quit.error()).context("spawn pipewire thread"));
    auto [sender, receiver] = chan::bounded<CapturedFrame>(kFrameChannelCapacity);
    PwStreamHandle h;
    h.frames = std::move(receiver);
    h.active = std::make_shared<std::atomic<bool>>(false);
    h.format_negotiated = std::make_shared<std::atomic<bool>>(false);
    h.streaming = std::make_shared<std::atomic<bool>>(false);
    h.quit = quit->sender;

    // Zero copy needs both the caller's permission and the environment switch; either one alone
    // leaves it off.
    const bool zero_copy = request.allow_zero_copy && switch_on(env_var("STREVALIX_ZEROCOPY"));
    // From here the descriptor and the frame sender belong to args, so each failure below closes
    // the descriptor when args, or the lambda holding it, is destroyed.
    ThreadArgs args{request.node_id,
                    std::move(request.remote_fd),
                    request.preferred_mode,
                    zero_copy,
                    request.hooks ? *request.hooks : zero_copy_hooks(),
                    std::move(sender),
                    h.active,
                    h.format_negotiated,
                    h.streaming,
                    std::move(quit->receiver),
                    std::move(request.loop_ended)};
    if (request.fail_thread_start) {
        return err(Error(std::strerror(EAGAIN)).context("spawn pipewire thread"));
    }
    try {
        h.thread.emplace([args = std::move(args)]() mutable {
            set_current_thread_name("strevalix-pipewire");
            if (auto r = pipewire_thread(std::move(args)); !r) {
                // The caller may already have its handle by now, and that has no place for an
                // error, so a late failure is only logged; the frame sender is destroyed with the
                // thread's state.
                SX_ERROR(kTarget, "pipewire capture thread failed",
                         kv("error", r.error().message()));
            }
        });
    } catch (const std::system_error& e) {
        return err(Error(e.what()).context("spawn pipewire thread"));
    }
    return h;
}

}  // namespace strevalix_host::capture::pw

#pragma GCC diagnostic pop
