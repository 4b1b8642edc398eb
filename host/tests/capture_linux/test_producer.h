/* A video source of our own on the PipeWire graph, for the capture tests:
 * a driving output stream that offers memfd buffers it allocates itself (or
 * buffers the daemon allocates), each filled with a known picture. */
#ifndef STREVALIX_TEST_PRODUCER_H
#define STREVALIX_TEST_PRODUCER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Where the buffers' memory comes from. */
enum sx_producer_memory {
    SX_PRODUCER_MEMFD = 0, /* a memfd per buffer, allocated here */
    SX_PRODUCER_POOL = 1,  /* the daemon's shared memory (MemPtr on the way) */
};

struct sx_producer_picture {
    uint32_t spa_format; /* SPA video format number */
    uint32_t bpp;        /* bytes per pixel: 3 or 4 */
    uint32_t width, height;
    uint32_t stride;       /* bytes from one row to the next in the buffer */
    int32_t chunk_stride;  /* what the chunk announces (0: none) */
    uint32_t chunk_offset; /* bytes before the first row */
    uint32_t mapoffset;    /* memfd only: where the plane starts in its memfd (page multiple) */
    uint32_t seed;         /* picture: see sx_producer_byte */
};

/* Byte I of row Y of the picture with SEED; padding and the bytes around the
 * picture hold 0xee. */
static inline uint8_t sx_producer_byte(uint32_t seed, uint32_t y, uint32_t i) {
    return (uint8_t)(seed + 13u * y + i);
}

struct sx_producer;

/* Starts the producer on the default PipeWire daemon as node NAME; NULL on
 * failure. */
struct sx_producer* sx_producer_start(const char* name, enum sx_producer_memory memory,
                                      const struct sx_producer_picture* picture);
/* Offers another picture format mid-stream (a new format negotiation). */
int sx_producer_change(struct sx_producer* p, const struct sx_producer_picture* picture);
/* Buffers filled and handed to the graph so far. */
uint64_t sx_producer_frames(struct sx_producer* p);
void sx_producer_stop(struct sx_producer* p);

#ifdef __cplusplus
}
#endif

#endif
