/*
 * Connects to a Unix socket path by polling: the path is checked first, then a non-blocking
 * connect is repeated while the listener's queue is full, and the socket is made blocking before
 * it is handed over.
 */
#include "util/unix_connect.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace strevalix_host {

UnixConnect connect_unix(std::string_view path, std::chrono::steady_clock::time_point deadline) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path as long as the array is refused too, which leaves room for the closing NUL that the
    // zeroed address already holds.
    if (path.size() >= sizeof addr.sun_path) return std::unexpected(ENAMETOOLONG);
    if (path.empty() || path.find('\0') != std::string_view::npos) {
        return std::unexpected(EINVAL);
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock) return std::unexpected(errno);
    for (;;) {
        // A Unix socket connects at once or not at all: a full queue is
        // EAGAIN, never a connect in progress.
        if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            break;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return std::unexpected(errno);
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::unexpected(ETIMEDOUT);
        // The pause never runs past the deadline: with 4 ms left it asks for 4 ms instead of 10.
        // One more connect follows before the timeout is reported.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kUnixConnectRetry, deadline - now));
    }
    // Clears only O_NONBLOCK and keeps the other status flags.
    const int flags = ::fcntl(sock.get(), F_GETFL);
    if (flags < 0 || ::fcntl(sock.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
        return std::unexpected(errno);
    }
    return sock;
}

}  // namespace strevalix_host
