/* Test support: connect a PipeWire video stream to NODE through a remote
 * descriptor (as handed out by the ScreenCast portal) and wait for frames. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct pw_probe_result {
    uint32_t width; /* negotiated video size, 0 until a format is set */
    uint32_t height;
    uint32_t frames; /* buffers received with data */
    char error[256]; /* set when the stream failed */
};

/* Connects through a duplicate of REMOTE_FD (the caller keeps its own) and
 * runs until WANT_FRAMES frames arrived, the stream failed or TIMEOUT_MS
 * passed. Returns 0 when the frames arrived. */
int pw_probe_frames(int remote_fd, uint32_t node, uint32_t want_frames, int timeout_ms,
                    struct pw_probe_result* result);

#ifdef __cplusplus
}
#endif
