// Who owns the other end of a local TCP connection. TCP has no peer
// credentials, so the kernel's socket table is asked (NETLINK_SOCK_DIAG) for
// the socket with the peer's address as its own.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include "error.hpp"

namespace strevalix_host::inject {

// The uid owning the IPv4 TCP socket bound to `local` and connected to
// `remote`.
Result<uid_t> tcp_socket_owner(const sockaddr_in& local, const sockaddr_in& remote);

// For an accepted connection `fd`: the uid owning the connecting socket.
Result<uid_t> tcp_peer_owner(int fd);

}  // namespace strevalix_host::inject
