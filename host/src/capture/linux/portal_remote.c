/*
 * Empties a socket without blocking: each read takes up to 4 KiB, closes the descriptors that came
 * along and adds its bytes to the returned total, until nothing waits, the peer has closed, an
 * error occurs or 1 MiB is reached.
 */
#include "capture/linux/portal_remote.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

/* More than any burst of registry events; a daemon that keeps sending is
 * left to the connection that follows. */
#define STALE_INPUT_LIMIT ((size_t)1 << 20)
#define STALE_FDS_PER_READ 32

static void close_passed_fds(struct msghdr* msg) {
    for (struct cmsghdr* c = CMSG_FIRSTHDR(msg); c != NULL; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        /* Received descriptors are already open in this process, so each one not closed here would
           leak. The count comes from the message length: on 64-bit Linux, 24 bytes less the
           16-byte header leave 8, so two descriptors. */
        const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const unsigned char* data = CMSG_DATA(c);
        for (size_t i = 0; i < n; ++i) {
            int passed;
            memcpy(&passed, data + i * sizeof(int), sizeof(int));
            close(passed);
        }
    }
}

size_t sx_drop_stale_remote_input(int fd) {
    size_t dropped = 0;
    while (dropped < STALE_INPUT_LIMIT) {
        char data[4096];
        union {
            char buf[CMSG_SPACE(sizeof(int) * STALE_FDS_PER_READ)];
            struct cmsghdr align;
        } control;
        struct iovec iov = {data, sizeof data};
        struct msghdr msg = {0};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.buf;
        msg.msg_controllen = sizeof control.buf;
        const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        close_passed_fds(&msg);
        dropped += (size_t)n;
    }
    return dropped;
}
