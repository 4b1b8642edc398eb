/* The PipeWire remote a ScreenCast portal hands out, before connecting
 * through it. In C, for the test probes written in C as well. */
#ifndef STREVALIX_CAPTURE_PORTAL_REMOTE_H
#define STREVALIX_CAPTURE_PORTAL_REMOTE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The portal makes the remote on a PipeWire connection of its own, with a
 * registry as object 2, and hands over the socket without closing that
 * connection. Events the daemon sent to that registry before it saw the
 * portal let go may still wait on the socket; read after our own hello,
 * they would reach our object 2 (a stream's client node) and break it.
 * Nothing of ours can be waiting before we have said anything, so this
 * reads and drops whatever is there (closing any descriptors that came
 * with it), up to a bound, without blocking. Returns the bytes dropped. */
size_t sx_drop_stale_remote_input(int fd);

#ifdef __cplusplus
}
#endif

#endif
