/*
 * Finds the uid behind a local TCP connection by sending the kernel one sock_diag request for an
 * exact address pair and reading one answer. tcp_peer_owner takes the pair from an accepted socket
 * and swaps its ends; tcp_socket_owner does the lookup. Both ends must be on this machine, as the
 * kernel can only look up its own sockets.
 */
#include "inject/pads/tcp_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "util/unique_fd.hpp"

namespace strevalix_host::inject {

namespace {

// Reads errno, so it must be called directly after the failed call.
std::unexpected<Error> sys(const char* what) {
    return err(Error(std::strerror(errno)).context(what));
}

}  // namespace

// Ports and addresses are copied unconverted, because sockaddr_in and inet_diag both hold them in
// network byte order.
Result<uid_t> tcp_socket_owner(const sockaddr_in& local, const sockaddr_in& remote) {
    UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!nl) return sys("open sock_diag netlink socket");
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.req.sdiag_family = AF_INET;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_sport = local.sin_port;
    msg.req.id.idiag_dport = remote.sin_port;
    msg.req.id.idiag_src[0] = local.sin_addr.s_addr;
    msg.req.id.idiag_dst[0] = remote.sin_addr.s_addr;
    // With no cookie given, the kernel matches on addresses and ports alone.
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        return sys("send sock_diag request");
    }
    // The buffer is read through an nlmsghdr pointer, hence the alignment.
    alignas(nlmsghdr) std::array<char, 8192> buf;
    const ssize_t n = ::recv(nl.get(), buf.data(), buf.size(), 0);
    if (n < 0) return sys("read sock_diag answer");
    auto* h = reinterpret_cast<const nlmsghdr*>(buf.data());
    if (!NLMSG_OK(h, static_cast<std::size_t>(n))) return err("sock_diag answer is truncated");
    // A failed lookup arrives as a message, not as a recv error, and carries a negative errno
    // value.
    if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return err(Error(std::strerror(-e->error)).context("look up the connecting socket"));
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return err("unexpected sock_diag answer");
    }
    return static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
}

// With the server on port 40000 and the client on 51000, the lookup uses 51000 as source and 40000
// as destination, which selects the client's socket.
Result<uid_t> tcp_peer_owner(int fd) {
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) < 0) return sys("getsockname");
    len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) < 0) return sys("getpeername");
    if (local.sin_family != AF_INET || peer.sin_family != AF_INET) return err("not an IPv4 socket");
    // The connecting socket's own address is our peer's, and vice versa.
    return tcp_socket_owner(peer, local);
}

}  // namespace strevalix_host::inject
