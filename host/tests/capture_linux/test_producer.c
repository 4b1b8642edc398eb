/*
 * Publishes a raw video output stream on the PipeWire graph and fills its buffers with a
 * computable byte pattern. Starting connects the stream; once it is streaming, a 20 ms timer on
 * the thread loop triggers a cycle, and the process callback dequeues a buffer, paints it and
 * queues it back. The picture settings steer both the offered parameters and the painting, so they
 * are changed only under the loop's lock. In memfd mode the add and remove callbacks own the
 * buffer memory.
 */
#define _GNU_SOURCE

#include "test_producer.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

struct sx_producer {
    struct pw_thread_loop* loop;
    struct pw_context* context;
    struct pw_core* core;
    struct pw_stream* stream;
    struct spa_hook listener;
    struct spa_source* timer;
    enum sx_producer_memory memory;
    struct sx_producer_picture picture;
    uint64_t frames;
};

/* One memfd-backed buffer's own memory. */
struct owned {
    int fd;
    void* map;
    size_t len;
};

static uint32_t plane_size(const struct sx_producer_picture* p) {
    /* The leading bytes count as part of the plane: offset 64, stride 256 and height 10 give 64 +
       2560 = 2624. */
    return p->chunk_offset + p->stride * p->height;
}

static int build_params(const struct sx_producer* p, uint8_t* buf, size_t cap,
                        const struct spa_pod** params) {
    const struct sx_producer_picture* pic = &p->picture;
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, (uint32_t)cap);
    /* The pods are written into buf and params only points at them, so buf must outlive every use
       of params. */
    params[0] = spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
        SPA_FORMAT_VIDEO_format, SPA_POD_Id(pic->spa_format), SPA_FORMAT_VIDEO_size,
        SPA_POD_Rectangle(&SPA_RECTANGLE(pic->width, pic->height)), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_Fraction(&SPA_FRACTION(50, 1)));
    const int type = p->memory == SX_PRODUCER_MEMFD ? SPA_DATA_MemFd : SPA_DATA_MemPtr;
    /* The data type is offered as a bit mask, hence the shift. The count asks for 4 buffers and
       accepts 2 to 8. */
    params[1] = spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
        SPA_PARAM_BUFFERS_size, SPA_POD_Int((int32_t)plane_size(pic)), SPA_PARAM_BUFFERS_stride,
        SPA_POD_Int((int32_t)pic->stride), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int(1 << type));
    /* The builder returns null for a pod that did not fit in cap. */
    return params[0] && params[1] ? 0 : -1;
}

static void on_add_buffer(void* data, struct pw_buffer* buffer) {
    struct sx_producer* p = data;
    /* Pool buffers get their memory elsewhere; only memfd mode allocates here. */
    if (p->memory != SX_PRODUCER_MEMFD) return;
    struct spa_data* d = &buffer->buffer->datas[0];
    struct owned* o = calloc(1, sizeof *o);
    if (!o) return;
    /* The file also covers the bytes before the plane: mapoffset 4096 and a plane of 2624 make
       6720. */
    o->len = p->picture.mapoffset + plane_size(&p->picture);
    o->fd = memfd_create("sx-test-producer", MFD_CLOEXEC);
    if (o->fd < 0 || ftruncate(o->fd, (off_t)o->len) != 0) goto fail;
    o->map = mmap(NULL, o->len, PROT_READ | PROT_WRITE, MAP_SHARED, o->fd, 0);
    if (o->map == MAP_FAILED) goto fail;
    /* Whatever lies before the plane is not the picture. */
    memset(o->map, 0x11, o->len);
    d->type = SPA_DATA_MemFd;
    d->flags = SPA_DATA_FLAG_READWRITE;
    d->fd = o->fd;
    d->mapoffset = p->picture.mapoffset;
    d->maxsize = plane_size(&p->picture);
    /* The mapping starts at byte 0 of the file, so the plane's address lies mapoffset further on.
       on_process paints from this address and never adds mapoffset itself. */
    d->data = (uint8_t*)o->map + p->picture.mapoffset;
    /* Set last, so on_remove_buffer finds a record only when both the descriptor and the mapping
       exist. */
    buffer->user_data = o;
    return;
fail:
    if (o->fd >= 0) close(o->fd);
    free(o);
}

static void on_remove_buffer(void* data, struct pw_buffer* buffer) {
    (void)data;
    struct owned* o = buffer->user_data;
    if (!o) return;
    /* Unmapping needs the start of the mapping, which is why the record keeps it apart from the
       plane address in datas[0]. */
    munmap(o->map, o->len);
    close(o->fd);
    free(o);
    buffer->user_data = NULL;
    buffer->buffer->datas[0].fd = -1;
    buffer->buffer->datas[0].data = NULL;
}

static void on_process(void* data) {
    struct sx_producer* p = data;
    struct pw_buffer* b = pw_stream_dequeue_buffer(p->stream);
    /* With no free buffer this tick is skipped and the frame count stays as it is. */
    if (!b) return;
    struct spa_data* d = &b->buffer->datas[0];
    const struct sx_producer_picture* pic = &p->picture;
    if (d->data == NULL || d->maxsize < plane_size(pic)) {
        /* A buffer of an earlier format: nothing in it this time. */
        d->chunk->size = 0;
        pw_stream_queue_buffer(p->stream, b);
        return;
    }
    uint8_t* base = d->data;
    /* Everything is set to 0xee first, so padding and leading bytes differ from stale content; the
       rows are then painted over it. */
    memset(base, 0xee, d->maxsize);
    /* Only the pixels of a row are painted: 3 bytes by 100 pixels is 300, so a stride of 320
       leaves 20 bytes of 0xee. */
    const uint32_t row = pic->bpp * pic->width;
    for (uint32_t y = 0; y < pic->height; ++y) {
        uint8_t* r = base + pic->chunk_offset + (size_t)y * pic->stride;
        for (uint32_t i = 0; i < row; ++i) r[i] = sx_producer_byte(pic->seed, y, i);
    }
    d->chunk->offset = pic->chunk_offset;
    d->chunk->size = pic->stride * pic->height;
    /* The announced stride is separate from the one that places the rows, so a test can announce 0
       for rows that lie 256 bytes apart. */
    d->chunk->stride = pic->chunk_stride;
    d->chunk->flags = SPA_CHUNK_FLAG_NONE;
    pw_stream_queue_buffer(p->stream, b);
    /* Read from other threads without the loop's lock, so it must be atomic; relaxed is enough
       because it orders no other data. */
    __atomic_add_fetch(&p->frames, 1, __ATOMIC_RELAXED);
}

static void on_timer(void* data, uint64_t expirations) {
    (void)expirations;
    struct sx_producer* p = data;
    /* The stream is connected as a driver, so cycles start from this trigger. */
    pw_stream_trigger_process(p->stream);
}

static void on_state(void* data, enum pw_stream_state old, enum pw_stream_state state,
                     const char* error) {
    (void)old;
    (void)error;
    struct sx_producer* p = data;
    /* 20 million nanoseconds is 50 ticks a second, matching the 50/1 frame rate in build_params. */
    struct timespec interval = {0, 20 * 1000 * 1000};
    struct pw_loop* loop = pw_thread_loop_get_loop(p->loop);
    if (state == PW_STREAM_STATE_STREAMING) {
        pw_loop_update_timer(loop, p->timer, &interval, &interval, false);
    } else {
        /* Null times disarm the timer, so no cycle is triggered while paused or disconnected. */
        pw_loop_update_timer(loop, p->timer, NULL, NULL, false);
    }
}

static const struct pw_stream_events events = {
    PW_VERSION_STREAM_EVENTS,
    .state_changed = on_state,
    .add_buffer = on_add_buffer,
    .remove_buffer = on_remove_buffer,
    .process = on_process,
};

struct sx_producer* sx_producer_start(const char* name, enum sx_producer_memory memory,
                                      const struct sx_producer_picture* picture) {
    pw_init(NULL, NULL);
    struct sx_producer* p = calloc(1, sizeof *p);
    if (!p) return NULL;
    p->memory = memory;
    p->picture = *picture;
    p->loop = pw_thread_loop_new("sx-test-producer", NULL);
    if (!p->loop) goto fail;
    pw_thread_loop_lock(p->loop);
    struct pw_loop* loop = pw_thread_loop_get_loop(p->loop);
    p->timer = pw_loop_add_timer(loop, on_timer, p);
    p->context = pw_context_new(loop, NULL, 0);
    if (p->context) p->core = pw_context_connect(p->context, NULL, 0);
    if (p->core) {
        p->stream = pw_stream_new(p->core, name,
                                  pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source",
                                                    PW_KEY_NODE_NAME, name, NULL));
    }
    int res = -1;
    if (p->stream) {
        pw_stream_add_listener(p->stream, &p->listener, &events, p);
        uint8_t buf[1024];
        const struct spa_pod* params[2];
        enum pw_stream_flags flags = PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS;
        /* This flag makes on_add_buffer responsible for supplying the memory. */
        if (memory == SX_PRODUCER_MEMFD) flags |= PW_STREAM_FLAG_ALLOC_BUFFERS;
        if (build_params(p, buf, sizeof buf, params) == 0) {
            res = pw_stream_connect(p->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 2);
        }
    }
    /* Started with the lock held, so the loop thread cannot run callbacks until the setup is
       finished. */
    if (res == 0) res = pw_thread_loop_start(p->loop);
    pw_thread_loop_unlock(p->loop);
    if (res == 0) return p;
fail:
    sx_producer_stop(p);
    return NULL;
}

int sx_producer_change(struct sx_producer* p, const struct sx_producer_picture* picture) {
    pw_thread_loop_lock(p->loop);
    /* Replaced before build_params, which reads it from p. Buffers too small for the new picture
       are caught in on_process. */
    p->picture = *picture;
    uint8_t buf[1024];
    const struct spa_pod* params[2];
    int res = build_params(p, buf, sizeof buf, params);
    if (res == 0) res = pw_stream_update_params(p->stream, params, 2);
    pw_thread_loop_unlock(p->loop);
    return res;
}

uint64_t sx_producer_frames(struct sx_producer* p) {
    return __atomic_load_n(&p->frames, __ATOMIC_RELAXED);
}

void sx_producer_stop(struct sx_producer* p) {
    if (!p) return;
    /* The stream goes while its loop still runs, under the loop's lock. */
    if (p->loop) pw_thread_loop_lock(p->loop);
    if (p->stream) pw_stream_destroy(p->stream);
    if (p->core) pw_core_disconnect(p->core);
    if (p->context) pw_context_destroy(p->context);
    /* Destroyed after the stream, whose teardown can still report a state change, and on_state
       touches the timer. */
    if (p->timer) pw_loop_destroy_source(pw_thread_loop_get_loop(p->loop), p->timer);
    if (p->loop) {
        /* Stopping joins the loop thread, which needs the lock to finish, so it is released first. */
        pw_thread_loop_unlock(p->loop);
        pw_thread_loop_stop(p->loop);
        pw_thread_loop_destroy(p->loop);
    }
    free(p);
}
