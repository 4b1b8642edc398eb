/*
 * Builds the format and buffers pods offered for a stream, and reads back a negotiated format and
 * the state of a buffer. The builders write into the caller's memory through a pod builder on the
 * stack and allocate nothing. They end in finish(), where an overflow becomes -1, so no earlier
 * step checks for room. The readers turn what they find into plain numbers and keep no pointer
 * into the pod or buffer.
 */
#include "capture/linux/spa_pods.h"

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

/* The size property: W×H alone when EXACT, else a range 1×1..8192×8192
 * with W×H as its default. */
static void add_size(struct spa_pod_builder *b, uint32_t w, uint32_t h, int exact) {
    if (exact) {
        spa_pod_builder_add(b, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&SPA_RECTANGLE(w, h)), 0);
        return;
    }
    /* In a range choice the default comes first, then the minimum and the maximum. */
    spa_pod_builder_add(b, SPA_FORMAT_VIDEO_size,
                        SPA_POD_CHOICE_RANGE_Rectangle(&SPA_RECTANGLE(w, h), &SPA_RECTANGLE(1, 1),
                                                       &SPA_RECTANGLE(8192, 8192)),
                        0);
}

static void add_framerate(struct spa_pod_builder *b, uint32_t r) {
    /* The rate is a whole number over 1, so 60 becomes 60/1. The minimum of 0/1 also admits
       producers that announce a variable rate. */
    spa_pod_builder_add(b, SPA_FORMAT_VIDEO_framerate,
                        SPA_POD_CHOICE_RANGE_Fraction(&SPA_FRACTION(r, 1), &SPA_FRACTION(0, 1),
                                                      &SPA_FRACTION(240, 1)),
                        0);
}

/* Ends every builder. The size returned is the 8-byte pod header plus the body, so a body of 200
   bytes gives 208. */
static int finish(struct spa_pod_builder *b, struct spa_pod *pod) {
    /* The builder keeps advancing its offset after the memory is full, without writing, so an
       offset past the size is the sign that something was dropped. */
    if (pod == NULL || b->state.offset > b->size) return -1;
    return (int)SPA_POD_SIZE(pod);
}

int sx_build_cpu_format(uint8_t *buf, size_t cap, uint32_t w, uint32_t h, uint32_t r,
                        int exact_size) {
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, (uint32_t)cap);
    struct spa_pod_frame f;
    /* The properties added from here on belong to the object until the pop closes its frame and
       writes the final body size into the header. */
    spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), 0);
    spa_pod_builder_add(&b, SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), 0);
    /* An enum choice lists its default first and then the alternatives, so RGB appears twice: 7
       values for 6 formats. */
    spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_format,
                        SPA_POD_CHOICE_ENUM_Id(7, SPA_VIDEO_FORMAT_RGB, SPA_VIDEO_FORMAT_RGB,
                                               SPA_VIDEO_FORMAT_BGR, SPA_VIDEO_FORMAT_RGBx,
                                               SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_RGBA,
                                               SPA_VIDEO_FORMAT_BGRA),
                        0);
    add_size(&b, w, h, exact_size);
    add_framerate(&b, r);
    struct spa_pod *pod = (struct spa_pod *)spa_pod_builder_pop(&b, &f);
    return finish(&b, pod);
}

int sx_build_fixed_format(uint8_t *buf, size_t cap, uint32_t fw, uint32_t fh) {
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, (uint32_t)cap);
    /* Plain values instead of choices leave the peer nothing to pick: it takes exactly this format
       or none. */
    struct spa_pod *pod = spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,
        SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
        SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx),
        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&SPA_RECTANGLE(fw, fh)),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&SPA_FRACTION(0, 1)));
    return finish(&b, pod);
}

int sx_build_dmabuf_format(uint8_t *buf, size_t cap, const uint64_t *mods, size_t n_mods,
                           uint32_t w, uint32_t h, uint32_t r, int exact_size) {
    /* The default of the modifier choice is read from mods[0], so an empty list has to leave
       before that. */
    if (n_mods == 0) return -1;
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, (uint32_t)cap);
    struct spa_pod_frame f[2];
    spa_pod_builder_push_object(&b, &f[0], SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), 0);
    spa_pod_builder_add(&b, SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), 0);
    spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), 0);
    add_size(&b, w, h, exact_size);
    add_framerate(&b, r);
    /* The mandatory flag keeps this pod from matching a producer that names no modifier; such a
       producer has to match another offered pod or none. */
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_modifier, SPA_POD_PROP_FLAG_MANDATORY);
    spa_pod_builder_push_choice(&b, &f[1], SPA_CHOICE_Enum, 0);
    /* The default goes in first and the loop then repeats it among the alternatives, so 3
       modifiers give 4 values. SPA has only a signed 64-bit type; the cast keeps the bits. */
    spa_pod_builder_long(&b, (int64_t)mods[0]);
    for (size_t i = 0; i < n_mods; i++) spa_pod_builder_long(&b, (int64_t)mods[i]);
    /* Frames close in reverse order: the choice has to end before the object that contains it. */
    spa_pod_builder_pop(&b, &f[1]);
    struct spa_pod *pod = (struct spa_pod *)spa_pod_builder_pop(&b, &f[0]);
    return finish(&b, pod);
}

/* Only the data type is set; buffer count, size and stride stay out of the pod. The mask may allow
   several types at once. */
int sx_build_buffers(uint8_t *buf, size_t cap, int32_t mask) {
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, (uint32_t)cap);
    struct spa_pod *pod =
        spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
                                   SPA_PARAM_BUFFERS_dataType, SPA_POD_Int(mask));
    return finish(&b, pod);
}

/* OUT is written only once the pod is known to be video/raw, so after -1 it still holds its
   earlier content. */
int sx_parse_video_format(const struct spa_pod *pod, struct sx_video_format *out) {
    uint32_t media_type = 0, media_subtype = 0;
    if (spa_format_parse(pod, &media_type, &media_subtype) < 0) return -1;
    if (media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw) return -1;
    struct spa_video_info_raw info;
    /* Fields the parser does not reach stay 0, which is what makes OUT usable after a partial
       parse. */
    spa_zero(info);
    int res = spa_format_video_raw_parse(pod, &info);
    out->format = info.format;
    out->flags = info.flags;
    out->modifier = info.modifier;
    out->width = info.size.width;
    out->height = info.size.height;
    out->framerate_num = info.framerate.num;
    out->framerate_denom = info.framerate.denom;
    return res < 0 ? 1 : 0;
}

uint32_t sx_header_flags(struct spa_buffer *buf) {
    /* The lookup gives null when the meta is absent or smaller than the struct asked for; both end
       as flags 0. */
    struct spa_meta_header *h =
        spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(struct spa_meta_header));
    return h ? h->flags : 0;
}

/* The order of the checks matters: a data plane has to exist before datas[0] is read, and a chunk
   before its size and flags are. */
int sx_buffer_stale(struct spa_buffer *buf) {
    if (sx_header_flags(buf) & SPA_META_HEADER_FLAG_CORRUPTED) return 1;
    if (buf->n_datas == 0 || buf->datas == NULL) return 1;
    const struct spa_data *d = &buf->datas[0];
    if (d->chunk == NULL) return 1;
    /* Size 0 means no pixels only for memory buffers. A dmabuf's content sits behind its
       descriptor, so a chunk size of 0 does not rule it out. */
    if (d->type != SPA_DATA_DmaBuf && d->chunk->size == 0) return 1;
    return (d->chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0;
}
