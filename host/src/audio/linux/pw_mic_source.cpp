#include "audio/linux/pw_mic_source.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include <pipewire/pipewire.h>
#include <spa/debug/types.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/type-info.h>

#include "audio/linux/audio_format.hpp"
#include "audio/linux/jitter_buffer.hpp"
#include "audio/linux/log_target.hpp"
#include "audio/linux/pw_connection.hpp"
#include "strevalix/log.hpp"
#include "util/named_thread.hpp"

namespace strevalix_host::audio {

namespace {

using strevalix::log::kv;

// Set until the first cycle any virtual microphone of the process runs.
std::atomic<bool> g_first_mic_cycle{true};

std::atomic<void (*)()> g_cycle_hook{nullptr};

// The listener's user data. The process callback runs on PipeWire's
// real-time thread, the other callbacks on the loop thread; the ring is only
// replaced on the real-time thread (see on_add_buffer).
struct MicUserData {
    MicUserData(std::shared_ptr<MicQueues> q, std::uint32_t ch)
        : queues(std::move(q)), jitter(JitterBuffer::capacity_for(ch, 0)), channels(ch) {}

    std::shared_ptr<MicQueues> queues;
    JitterBuffer jitter;
    std::uint32_t channels;
    pw_stream* stream = nullptr;
    pw_main_loop* main_loop = nullptr;
    pw_data_loop* data_loop = nullptr;
    spa_hook listener{};
};

// What the real-time thread asks the loop thread to log: writing a log line
// allocates and may block, so it never happens on the real-time thread.
struct MicNotice {
    enum Kind : std::uint32_t { consumer_connected, callback_failed } kind;
    std::uint32_t quantum_frames;
};

int log_notice(spa_loop* /*loop*/, bool /*async*/, std::uint32_t /*seq*/, const void* data,
               std::size_t size, void* /*user*/) {
    MicNotice notice{};
    if (size != sizeof notice) return 0;
    std::memcpy(&notice, data, sizeof notice);
    if (notice.kind == MicNotice::consumer_connected) {
        SX_INFO(kTarget, "virtual-mic consumer connected",
                kv("quantum_frames", notice.quantum_frames),
                kv("quantum_ms", static_cast<float>(notice.quantum_frames) / 48.0f));
    } else {
        SX_ERROR(kTarget, "panic in pipewire virtual-mic callback");
    }
    return 0;
}

// From the real-time thread: queues the notice on the loop without waiting.
void notify(const MicUserData& ud, MicNotice notice) {
    pw_loop_invoke(pw_main_loop_get_loop(ud.main_loop), log_notice, 0, &notice, sizeof notice,
                   false, nullptr);
}

void fill_buffer(MicUserData& ud, pw_buffer& buffer) {
    while (auto chunk = ud.queues->chunks.try_pop()) {
        ud.jitter.append(*chunk);
        // The pushing side frees it. The queue has room for every chunk that
        // can be out (see MicQueues); were it ever full, the chunk would be
        // freed here.
        (void)ud.queues->emptied.try_push(*chunk);
    }
    spa_buffer& spa = *buffer.buffer;
    if (spa.n_datas == 0 || !spa.datas) return;
    spa_data& plane = spa.datas[0];
    if (!plane.chunk) {
        notify(ud, {MicNotice::callback_failed, 0});
        return;
    }
    const MicCycle cycle =
        mic_cycle(ud.channels, plane.data != nullptr, plane.maxsize, buffer.requested);
    if (g_first_mic_cycle.exchange(false)) {
        notify(ud, {MicNotice::consumer_connected, cycle.quantum_frames});
    }
    ud.jitter.play(cycle, static_cast<float*>(plane.data));
    plane.chunk->offset = 0;
    plane.chunk->stride = static_cast<std::int32_t>(cycle.stride);
    plane.chunk->size = plane.data ? cycle.quantum_frames * cycle.stride : 0;
}

void on_mic_process(void* data) {
    if (auto hook = g_cycle_hook.load(std::memory_order_relaxed)) hook();
    auto& ud = *static_cast<MicUserData*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(ud.stream);
    if (!buffer) return;
    try {
        fill_buffer(ud, *buffer);
    } catch (...) {
        notify(ud, {MicNotice::callback_failed, 0});
    }
    pw_stream_queue_buffer(ud.stream, buffer);
}

int adopt_ring(spa_loop* /*loop*/, bool /*async*/, std::uint32_t /*seq*/, const void* data,
               std::size_t /*size*/, void* user) {
    SampleRing* fresh = nullptr;
    std::memcpy(&fresh, data, sizeof fresh);
    static_cast<MicUserData*>(user)->jitter.adopt(*fresh);
    return 0;
}

// Loop thread: a plane larger than the ring was sized for gets a larger
// ring, allocated here and swapped in on the real-time thread between
// cycles; the old storage is freed here.
void on_add_buffer(void* data, pw_buffer* buffer) {
    auto& ud = *static_cast<MicUserData*>(data);
    if (!buffer->buffer || buffer->buffer->n_datas == 0) return;
    const std::size_t want =
        JitterBuffer::capacity_for(ud.channels, buffer->buffer->datas[0].maxsize);
    if (want <= ud.jitter.capacity()) return;
    try {
        SampleRing fresh(want);
        SampleRing* ptr = &fresh;
        pw_data_loop_invoke(ud.data_loop, adopt_ring, 0, &ptr, sizeof ptr, true, &ud);
    } catch (const std::bad_alloc&) {
        SX_ERROR(kTarget, "panic in pipewire virtual-mic callback");
    }
}

void on_mic_state_changed(void* /*data*/, pw_stream_state old, pw_stream_state state,
                          const char* error) {
    SX_INFO(kTarget, "pipewire virtual-mic stream state",
            kv("old", stream_state_text(old, nullptr)), kv("new", stream_state_text(state, error)));
}

void on_mic_param_changed(void* /*data*/, std::uint32_t id, const spa_pod* param) {
    if (id != SPA_PARAM_Format || !param) return;
    spa_audio_info_raw info{};
    if (spa_format_audio_raw_parse(param, &info) < 0) return;
    const char* name = spa_debug_type_find_short_name(spa_type_audio_format, info.format);
    SX_INFO(kTarget, "virtual-mic format negotiated", kv("format", name ? name : "unknown"),
            kv("rate", info.rate), kv("channels", info.channels));
}

const pw_stream_events kMicEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = on_mic_state_changed;
    events.param_changed = on_mic_param_changed;
    events.add_buffer = on_add_buffer;
    events.process = on_mic_process;
    return events;
}();

Result<void> run_mic(MicUserData& ud, QuitReceiver quit) {
    auto pw = connect_session_daemon("pw mic");
    if (!pw) return err(std::move(pw.error()));
    auto watch = QuitWatch::attach(std::move(quit), pw->loop.get());
    if (!watch) return err(std::move(watch.error()).context("pw mic quit channel"));

    pw_properties* props =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CLASS, "Audio/Source",
                          PW_KEY_NODE_NAME, "strevalix-mic", PW_KEY_NODE_DESCRIPTION,
                          "Strevalix Remote Microphone", PW_KEY_NODE_LATENCY, "240/48000", nullptr);
    errno = 0;
    PwPtr<pw_stream> stream(pw_stream_new(pw->core.get(), "strevalix-mic", props));
    if (!stream) return err(Error(std::strerror(errno ? errno : EINVAL)).context("pw mic Stream"));

    ud.stream = stream.get();
    ud.main_loop = pw->loop.get();
    ud.data_loop = pw_context_get_data_loop(pw->context.get());
    pw_stream_add_listener(stream.get(), &ud.listener, &kMicEvents, &ud);
    const StreamListener listening(stream.get(), &ud.listener);

    auto format = build_format_pod(ud.channels, "serialize mic format pod", "mic pod from bytes");
    if (!format) return err(std::move(format.error()));
    const spa_pod* params[] = {format->pod()};
    const int rc = pw_stream_connect(
        stream.get(), PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                     PW_STREAM_FLAG_RT_PROCESS),
        params, 1);
    if (rc < 0) return err(Error(std::strerror(-rc)).context("pw mic stream connect"));

    pw_main_loop_run(pw->loop.get());
    SX_DEBUG(kTarget, "pipewire virtual-mic loop exited (source dropped)");
    return {};
}

void mic_pw_thread(std::shared_ptr<MicQueues> queues, QuitReceiver quit, std::uint32_t channels) {
    {
        // Outlives the loop: notices still queued on it name no user data,
        // but the stream's callbacks must never see it gone.
        MicUserData ud(queues, channels);
        if (auto r = run_mic(ud, std::move(quit)); !r) {
            SX_ERROR(kTarget, "pipewire virtual-mic thread failed", kv("error", r.error()));
        }
    }
    queues->loop_gone.store(true, std::memory_order_release);
}

}  // namespace

void set_mic_cycle_hook_for_tests(void (*hook)()) {
    g_cycle_hook.store(hook);
}

Result<std::unique_ptr<PwMicSource>> PwMicSource::open(std::uint32_t channels) {
    if (channel_positions(channels).empty()) {
        return errf("unsupported virtual-mic channel count {}", channels);
    }
    auto queues = std::make_shared<MicQueues>();
    auto quit = make_quit_channel();
    if (!quit) return err(std::move(quit.error()).context("pipewire virtual-mic quit channel"));
    try {
        NamedThread thread("strevalix-pw-mic", [queues, quit_rx = std::move(quit->receiver),
                                                channels](std::stop_token) mutable {
            mic_pw_thread(std::move(queues), std::move(quit_rx), channels);
        });
        thread.detach();
    } catch (const std::system_error& e) {
        return err(Error(e.what()).context("spawn pipewire virtual-mic thread"));
    }
    return std::unique_ptr<PwMicSource>(
        new PwMicSource(std::move(queues), std::move(quit->sender)));
}

PwMicSource::~PwMicSource() {
    (void)quit_.send();
}

void PwMicSource::push_chunk(Chunk chunk) {
    while (queues_->emptied.try_pop()) {
    }
    if (queues_->loop_gone.load(std::memory_order_acquire)) return;
    (void)queues_->chunks.try_push(chunk);  // full: dropped with CHUNK
}

}  // namespace strevalix_host::audio
