/*
 * Opens a PipeWire capture stream on one node through a caller's descriptor, counts the buffers
 * that hold data, and returns once enough came, the stream failed or time ran out. pw_probe_frames
 * builds the objects and runs the main loop; the callbacks write what they learn into the caller's
 * result through the shared probe struct and quit the loop. After the loop the counts, not the
 * reason for quitting, decide the return value. Teardown happens at one exit label, in reverse
 * order of creation.
 */
#include "pw_probe.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "capture/linux/portal_remote.h"

// Lives on the stack of pw_probe_frames and reaches the callbacks as their data pointer, so it
// must outlast the listener and the loop.
struct probe {
    struct pw_main_loop* loop;
    struct pw_stream* stream;
    struct spa_hook listener;
    struct pw_probe_result* result;
    uint32_t want;
    int done;
};

static void on_state(void* data, enum pw_stream_state old, enum pw_stream_state state,
                     const char* error) {
    struct probe* p = data;
    (void)old;
    // UNCONNECTED ends the run as ERROR does, since such a stream delivers no more buffers. The
    // error text may be NULL, which %s must not be given.
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
        snprintf(p->result->error, sizeof p->result->error, "stream %s: %s",
                 pw_stream_state_as_string(state), error ? error : "");
        p->done = 1;
        pw_main_loop_quit(p->loop);
    }
}

static void on_param_changed(void* data, uint32_t id, const struct spa_pod* param) {
    struct probe* p = data;
    // A NULL param means the format was cleared; returning early keeps the last size seen.
    if (param == NULL || id != SPA_PARAM_Format) return;
    uint32_t media_type, media_subtype;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0) return;
    if (media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw) return;
    struct spa_video_info_raw info;
    memset(&info, 0, sizeof info);
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    p->result->width = info.size.width;
    p->result->height = info.size.height;
}

static void on_process(void* data) {
    struct probe* p = data;
    struct pw_buffer* b = pw_stream_dequeue_buffer(p->stream);
    if (b == NULL) return;
    struct spa_buffer* buf = b->buffer;
    // An empty or corrupted chunk does not count as a frame, but its buffer is still handed back
    // below.
    if (buf->n_datas > 0 && buf->datas[0].chunk != NULL && buf->datas[0].chunk->size > 0 &&
        (buf->datas[0].chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) == 0) {
        p->result->frames++;
    }
    // Each dequeued buffer goes back whether it counted or not; keeping them would leave the
    // stream with none to fill.
    pw_stream_queue_buffer(p->stream, b);
    // Frames alone are not enough, because width stays 0 until a raw video format was parsed. With
    // want 3, the third good buffer quits the loop only if a size is already stored.
    if (p->result->frames >= p->want && p->result->width > 0) {
        p->done = 1;
        pw_main_loop_quit(p->loop);
    }
}

static const struct pw_stream_events stream_events = {
    PW_VERSION_STREAM_EVENTS,
    .state_changed = on_state,
    .param_changed = on_param_changed,
    .process = on_process,
};

static void on_timeout(void* data, uint64_t expirations) {
    struct probe* p = data;
    (void)expirations;
    pw_main_loop_quit(p->loop);
}

int pw_probe_frames(int remote_fd, uint32_t node, uint32_t want_frames, int timeout_ms,
                    struct pw_probe_result* result) {
    // Zeroing first lets an empty error text mean that no callback reported a failure, which the
    // timeout branch relies on.
    memset(result, 0, sizeof *result);
    pw_init(NULL, NULL);
    struct probe p;
    memset(&p, 0, sizeof p);
    p.result = result;
    p.want = want_frames;
    p.loop = pw_main_loop_new(NULL);
    struct pw_loop* loop = pw_main_loop_get_loop(p.loop);
    struct pw_context* context = pw_context_new(loop, NULL, 0);
    sx_drop_stale_remote_input(remote_fd);
    // PipeWire closes the descriptor it connects through, so it must not be given the caller's
    // own.
    int fd = dup(remote_fd);
    struct pw_core* core = context && fd >= 0 ? pw_context_connect_fd(context, fd, NULL, 0) : NULL;
    int rc = -1;
    if (core == NULL) {
        snprintf(result->error, sizeof result->error,
                 "cannot connect through the remote descriptor");
        goto out;
    }
    p.stream = pw_stream_new(core, "strevalix-probe",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                               "Capture", PW_KEY_MEDIA_ROLE, "Screen", NULL));
    pw_stream_add_listener(p.stream, &p.listener, &stream_events, &p);

    uint8_t buffer[1024];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const struct spa_pod* params[1];
    struct spa_rectangle def_size = SPA_RECTANGLE(1280, 720), min_size = SPA_RECTANGLE(1, 1),
                         max_size = SPA_RECTANGLE(8192, 8192);
    struct spa_fraction def_rate = SPA_FRACTION(60, 1), min_rate = SPA_FRACTION(0, 1),
                        max_rate = SPA_FRACTION(1000, 1);
    // The first id of the choice is the default and is listed again as an alternative, so the
    // count is 7 for six formats.
    params[0] = spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(7, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                               SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA,
                               SPA_VIDEO_FORMAT_xRGB, SPA_VIDEO_FORMAT_xBGR),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def_size, &min_size, &max_size),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&def_rate, &min_rate, &max_rate));
    // Without the realtime-process flag on_process runs on the loop's thread like the other
    // callbacks, so the plain counters need no lock.
    if (pw_stream_connect(p.stream, PW_DIRECTION_INPUT, node,
                          PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS, params, 1) < 0) {
        snprintf(result->error, sizeof result->error, "pw_stream_connect failed");
        goto out;
    }
    struct spa_source* timer = pw_loop_add_timer(loop, on_timeout, &p);
    // Splits milliseconds into seconds and nanoseconds: 2500 becomes 2 s and 500000000 ns. The
    // NULL interval below makes the timer fire once.
    struct timespec value = {timeout_ms / 1000, (long)(timeout_ms % 1000) * 1000000L};
    pw_loop_update_timer(loop, timer, &value, NULL, false);
    pw_main_loop_run(p.loop);
    if (result->frames >= want_frames && result->width > 0) {
        rc = 0;
    } else if (result->error[0] == '\0') {
        snprintf(result->error, sizeof result->error, "timed out after %d ms with %u frames",
                 timeout_ms, result->frames);
    }
out:
    if (p.stream) {
        // Destroying the stream reports it unconnected: not an outcome.
        spa_hook_remove(&p.listener);
        pw_stream_destroy(p.stream);
    }
    if (core) pw_core_disconnect(core);
    if (context) pw_context_destroy(context);
    pw_main_loop_destroy(p.loop);
    pw_deinit();
    return rc;
}
