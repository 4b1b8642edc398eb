// Dropping what waits on a portal's PipeWire remote before connecting:
// bytes and passed descriptors are consumed without blocking, and what
// is sent afterwards is left for the connection.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "capture/linux/portal_remote.h"

namespace {

struct SocketPair {
    int ours = -1;
    int daemon = -1;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ours = fds[0];
        daemon = fds[1];
    }
    ~SocketPair() {
        ::close(ours);
        ::close(daemon);
    }
};

// Sends BYTES with FD attached, as the daemon sends a message with a
// descriptor.
void send_with_fd(int sock, const std::string& bytes, int fd) {
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    union {
        char buf[CMSG_SPACE(sizeof(int))];
        cmsghdr align;
    } control{};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof control.buf;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    ASSERT_EQ(::sendmsg(sock, &msg, 0), static_cast<ssize_t>(bytes.size()));
}

TEST(PortalRemote, NothingWaitingReturnsAtOnce) {
    SocketPair s;
    EXPECT_EQ(sx_drop_stale_remote_input(s.ours), 0u);
    // Still usable: a later message is read whole.
    ASSERT_EQ(::write(s.daemon, "hello", 5), 5);
    char buf[8];
    EXPECT_EQ(::read(s.ours, buf, sizeof buf), 5);
}

TEST(PortalRemote, WaitingBytesAndDescriptorsAreDroppedAndLaterInputKept) {
    SocketPair s;
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    // A stale event carrying the read end of a pipe, then plain bytes past
    // one read's worth.
    send_with_fd(s.daemon, std::string(576, 'e'), pipe_fds[0]);
    ::close(pipe_fds[0]);
    const std::string more(10000, 'm');
    ASSERT_EQ(::write(s.daemon, more.data(), more.size()), static_cast<ssize_t>(more.size()));

    EXPECT_EQ(sx_drop_stale_remote_input(s.ours), 576u + more.size());

    // The passed read end was closed: the pipe has no reader left.
    std::signal(SIGPIPE, SIG_IGN);
    errno = 0;
    EXPECT_EQ(::write(pipe_fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(pipe_fds[1]);

    // What comes after the drop is the connection's own.
    ASSERT_EQ(::write(s.daemon, "reply", 5), 5);
    char buf[16];
    ASSERT_EQ(::read(s.ours, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "reply");
}

TEST(PortalRemote, AClosedDaemonEndsTheDrop) {
    SocketPair s;
    ASSERT_EQ(::write(s.daemon, "abc", 3), 3);
    ::shutdown(s.daemon, SHUT_WR);
    EXPECT_EQ(sx_drop_stale_remote_input(s.ours), 3u);
}

}  // namespace
