/*
 * Records what the session plays and hands it on as chunks of float samples. `open` starts a
 * detached thread that runs a PipeWire main loop; the loop's process callback copies samples out
 * of a buffer and offers them to a bounded queue, which `next_chunk` reads from the caller's side.
 * The two sides share only that queue and the quit channel, so either may go first: a finished
 * thread shows as a closed queue, a destroyed capturer as a quit message.
 */
#include "audio/linux/pw_audio_capturer.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <system_error>

#include <pipewire/pipewire.h>
#include <spa/debug/types.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/type-info.h>

#include "audio/linux/audio_format.hpp"
#include "audio/linux/capture_samples.hpp"
#include "audio/linux/log_target.hpp"
#include "audio/linux/pw_connection.hpp"
#include "strevalix/log.hpp"
#include "util/named_thread.hpp"

namespace strevalix_host::audio {

namespace {

using strevalix::log::kv;

// Set until the first buffer any capturer of the process receives.
std::atomic<bool> g_first_capture_buffer{true};

// What the stream's callbacks use; lives on the loop thread.
struct CaptureLoop {
    // Borrowed from `pw_thread`, whose parameter outlives the loop and every callback.
    chan::Sender<Chunk>* chunks = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
};

void on_capture_state_changed(void* /*data*/, pw_stream_state old, pw_stream_state state,
                              const char* error) {
    // The error text belongs to the new state, so the old one is formatted without it.
    SX_INFO(kTarget, "pipewire audio stream state", kv("old", stream_state_text(old, nullptr)),
            kv("new", stream_state_text(state, error)));
}

void on_capture_param_changed(void* /*data*/, std::uint32_t id, const spa_pod* param) {
    // A null param means the format was cleared, which leaves nothing to parse.
    if (id != SPA_PARAM_Format || !param) return;
    spa_audio_info_raw info{};
    if (spa_format_audio_raw_parse(param, &info) < 0) return;
    const char* name = spa_debug_type_find_short_name(spa_type_audio_format, info.format);
    SX_INFO(kTarget, "audio format negotiated", kv("format", name ? name : "unknown"),
            kv("rate", info.rate), kv("channels", info.channels));
}

// An error and an empty result differ: the first is logged by the caller, the second skips the
// buffer quietly. For stereo, 1920 bytes become 480 samples, which is 240 frames or 5 ms at 48
// kHz.
Result<void> take_buffer(CaptureLoop& loop, const spa_buffer& buffer) {
    auto bytes = captured_bytes(buffer);
    if (!bytes) return err(std::move(bytes.error()));
    if (!*bytes) return {};
    // Rounds down, so 1922 bytes also give 480 samples and the copy below leaves out the last two
    // bytes.
    const std::size_t samples = (*bytes)->size() / sizeof(float);
    // The exchange lets one caller alone see true, so the line is logged once even with several
    // capturers running.
    if (g_first_capture_buffer.exchange(false)) {
        SX_INFO(kTarget, "audio first capture buffer", kv("samples", samples));
    }
    // A buffer without a whole sample carries nothing to send: an empty
    // chunk would read as five seconds of nothing.
    if (samples == 0) return {};
    Chunk chunk(samples);
    std::memcpy(chunk.data(), (*bytes)->data(), samples * sizeof(float));
    (void)loop.chunks->try_send(std::move(chunk));  // full or gone: dropped
    return {};
}

void on_capture_process(void* data) {
    auto& loop = *static_cast<CaptureLoop*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(loop.stream);
    if (!buffer) return;
    // Nothing may leave a PipeWire callback: an allocation failure drops
    // the chunk like any other.
    try {
        if (auto taken = take_buffer(loop, *buffer->buffer); !taken) {
            SX_ERROR(kTarget, "panic in pipewire audio callback — chunk dropped",
                     kv("error", taken.error().message()));
        }
    } catch (const std::exception& e) {
        SX_ERROR(kTarget, "panic in pipewire audio callback — chunk dropped",
                 kv("error", e.what()));
    }
    // Reached after success, an error and a caught exception alike; a buffer that is not given
    // back is lost to the stream, which would soon have none left to fill.
    pw_stream_queue_buffer(loop.stream, buffer);
}

// Callbacks not set here stay null and PipeWire skips them; the version tells it which fields the
// struct has.
const pw_stream_events kCaptureEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = on_capture_state_changed;
    events.param_changed = on_capture_param_changed;
    events.process = on_capture_process;
    return events;
}();

// Blocks until the loop quits. The order of the locals matters, as they go in reverse: the
// listener leaves before the `CaptureLoop` it points to, then the stream, the quit watch and last
// the connection they all rely on.
Result<void> run_capture(chan::Sender<Chunk>& chunks, QuitReceiver quit, std::uint32_t channels) {
    auto pw = connect_session_daemon("pw audio");
    if (!pw) return err(std::move(pw.error()));
    auto watch = QuitWatch::attach(std::move(quit), pw->loop.get());
    if (!watch) return err(std::move(watch.error()).context("pw audio quit channel"));

    // `pw_stream_new` takes ownership of the properties, even when it fails, so they are not freed
    // here. The latency asks for 240 frames at 48000 Hz, or 5 ms per buffer.
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Music",
        PW_KEY_STREAM_CAPTURE_SINK, "true", PW_KEY_NODE_LATENCY, "240/48000", nullptr);
    // Cleared so that an older error is not reported as this one; EINVAL fills in if the call
    // fails without setting it.
    errno = 0;
    PwPtr<pw_stream> stream(pw_stream_new(pw->core.get(), "strevalix-audio", props));
    if (!stream)
        return err(Error(std::strerror(errno ? errno : EINVAL)).context("pw audio Stream"));

    CaptureLoop loop;
    loop.chunks = &chunks;
    loop.stream = stream.get();
    // Added before connecting, so that the first state and format changes are seen too.
    pw_stream_add_listener(stream.get(), &loop.listener, &kCaptureEvents, &loop);
    const StreamListener listening(stream.get(), &loop.listener);

    auto format = build_format_pod(channels, "serialize audio format pod", "audio pod from bytes");
    if (!format) return err(std::move(format.error()));
    const spa_pod* params[] = {format->pod()};
    // Without PW_STREAM_FLAG_RT_PROCESS the process callback runs on this loop's thread, not on
    // PipeWire's real-time thread. `take_buffer` depends on that, since it allocates and logs.
    // MAP_BUFFERS makes the sample memory readable from the callback.
    const int rc = pw_stream_connect(
        stream.get(), PW_DIRECTION_INPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
        params, 1);
    if (rc < 0) return err(Error(std::strerror(-rc)).context("pw audio stream connect"));

    pw_main_loop_run(pw->loop.get());
    SX_DEBUG(kTarget, "pipewire audio loop exited (capturer dropped)");
    return {};
}

void pw_thread(chan::Sender<Chunk> chunks, QuitReceiver quit, std::uint32_t channels) {
    if (auto r = run_capture(chunks, std::move(quit), channels); !r) {
        // The cause goes to the log alone; `next_chunk` can only tell that the thread ended.
        SX_ERROR(kTarget, "pipewire audio thread failed", kv("error", r.error()));
    }
    // The queue's sending end goes with the thread: next_chunk reports it.
}

}  // namespace

// Success means that the thread was started, not that PipeWire was reached: a failed connection
// shows up later, as an error from `next_chunk`.
Result<std::unique_ptr<PwAudioCapturer>> PwAudioCapturer::open(std::uint32_t channels) {
    auto [tx, rx] = chan::bounded<Chunk>(kQueueChunks);
    auto quit = make_quit_channel();
    if (!quit) return err(std::move(quit.error()).context("pipewire audio quit channel"));
    try {
        NamedThread thread("strevalix-pw-audio",
                           [tx = std::move(tx), quit_rx = std::move(quit->receiver),
                            channels](std::stop_token) mutable {
                               pw_thread(std::move(tx), std::move(quit_rx), channels);
                           });
        // Nobody joins the thread; the quit message sent by the destructor is what ends it.
        thread.detach();
    } catch (const std::system_error& e) {
        return err(Error(e.what()).context("spawn pipewire audio thread"));
    }
    // The constructor is private, which rules out `std::make_unique`.
    return std::unique_ptr<PwAudioCapturer>(
        new PwAudioCapturer(std::move(rx), std::move(quit->sender), channels));
}

PwAudioCapturer::~PwAudioCapturer() {
    (void)quit_.send();
}

// An empty chunk means five seconds without sound data and the caller may go on; an error is
// final.
Result<Chunk> PwAudioCapturer::next_chunk() {
    if (ended_) return err("pipewire audio thread ended");
    auto chunk = chunks_.recv_for(std::chrono::seconds(5));
    if (chunk) return std::move(*chunk);
    if (chunk.error() == chan::RecvError::timeout) return Chunk{};
    // Remembered so that later calls fail at once without asking the queue again.
    ended_ = true;
    return err("pipewire audio thread ended");
}

// Also takes chunks that arrive while it runs. It leaves `ended_` alone, so a closed queue is
// reported by the next `next_chunk`.
void PwAudioCapturer::drain() {
    while (chunks_.try_recv()) {
    }
}

Result<std::unique_ptr<AudioCapturer>> open_audio_capture(std::uint32_t channels) {
    // Checked before a thread exists, so the caller gets the error directly instead of finding it
    // in the log.
    if (channel_positions(channels).empty()) {
        return errf("unsupported audio channel count {} (want 2, 6 or 8)", channels);
    }
    auto capturer = PwAudioCapturer::open(channels);
    if (!capturer) return err(std::move(capturer.error()));
    return std::unique_ptr<AudioCapturer>(std::move(*capturer));
}

}  // namespace strevalix_host::audio
