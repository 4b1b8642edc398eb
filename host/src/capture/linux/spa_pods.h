/* SPA pod building and parsing for the capture stream, in C: the pod
 * builder's macros rely on C compound literals. */
#ifndef STREVALIX_CAPTURE_SPA_PODS_H
#define STREVALIX_CAPTURE_SPA_PODS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct spa_pod;
struct spa_buffer;

/* Each builder writes one pod into BUF (CAP bytes) and returns its size in
 * bytes, or -1 when it does not fit. */

/* EnumFormat: video/raw, format choice RGB (default), BGR, RGBx, BGRx, RGBA,
 * BGRA; size range W×H (1×1..8192×8192), or W×H alone when EXACT_SIZE;
 * framerate range R/1 (0/1..240/1). */
int sx_build_cpu_format(uint8_t* buf, size_t cap, uint32_t w, uint32_t h, uint32_t r,
                        int exact_size);
/* EnumFormat: video/raw, BGRx, size FW×FH, framerate 0/1, all fixed. */
int sx_build_fixed_format(uint8_t* buf, size_t cap, uint32_t fw, uint32_t fh);
/* EnumFormat: video/raw, BGRx, size and framerate as the CPU pod, and a
 * mandatory modifier choice (Enum of Long, default the first of MODS). */
int sx_build_dmabuf_format(uint8_t* buf, size_t cap, const uint64_t* mods, size_t n_mods,
                           uint32_t w, uint32_t h, uint32_t r, int exact_size);
/* Buffers: dataType = MASK. */
int sx_build_buffers(uint8_t* buf, size_t cap, int32_t mask);

struct sx_video_format {
    uint32_t format; /* SPA video format number */
    uint32_t flags;
    uint64_t modifier;
    uint32_t width, height;
    uint32_t framerate_num, framerate_denom;
};

/* Parses a Format param: 0 on video/raw with its info parsed, 1 on video/raw
 * whose raw info did not parse (OUT then holds what was read), -1 when it is
 * not video/raw or its media type does not parse. */
int sx_parse_video_format(const struct spa_pod* pod, struct sx_video_format* out);

/* The flags of the buffer's header meta; 0 when it has none. */
uint32_t sx_header_flags(struct spa_buffer* buf);

/* 1 when the buffer is stale or corrupted: its header meta is flagged
 * corrupted, it has no data plane, its first plane has no chunk, the plane
 * is not a dmabuf and its chunk is empty, or the chunk is flagged corrupted. */
int sx_buffer_stale(struct spa_buffer* buf);

#ifdef __cplusplus
}
#endif

#endif
