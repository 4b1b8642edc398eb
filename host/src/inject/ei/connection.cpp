/*
 * Moves EI messages over a non-blocking socket and records which interface each object id belongs
 * to. Incoming bytes and descriptors go from read() into the decoder, and next_message() takes
 * them out as whole messages, looking ids up in the object table. Outgoing requests gather in a
 * buffer that flush() empties as far as the kernel allows.
 */
#include "inject/ei/connection.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace strevalix_host::inject::ei {
namespace {

constexpr std::size_t kReadChunk = 4096;

}  // namespace

// The handshake object exists from the start, with no event to create it, so it is entered by
// hand.
Connection::Connection(UniqueFd socket) : socket_(std::move(socket)) {
    objects_.emplace(kHandshakeObject, Interface::Handshake);
}

Result<Connection> Connection::create(UniqueFd socket) {
    const int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
        return errf("create EI client context: {}", std::strerror(errno));
    }
    return Connection(std::move(socket));
}

Result<Connection::ReadStatus> Connection::read() {
    std::array<std::uint8_t, kReadChunk> bytes;
    // Sized for the most descriptors accepted at once and aligned for the headers the kernel
    // writes into it.
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * kMaxPendingFds)> control;
    iovec iov{bytes.data(), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    ssize_t n;
    do {
        // Close-on-exec is set as the descriptors arrive, leaving no gap in which a child process
        // could inherit them.
        n = ::recvmsg(socket_.get(), &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadStatus::WouldBlock;
        // A server that closes with our last bytes unread resets the stream:
        // for us that is the same end as an orderly close.
        if (errno == ECONNRESET) return ReadStatus::Eof;
        return errf("read ei socket: {}", std::strerror(errno));
    }
    // Every received descriptor is owned from here on, whatever happens next.
    std::vector<UniqueFd> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The payload is the length minus the header: 24 bytes with a 16-byte header hold two
        // 4-byte descriptors.
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            fds.emplace_back(fd);
        }
    }
    // Tested only after collecting, so the descriptors that did arrive are closed by this return.
    if (msg.msg_flags & MSG_CTRUNC) return err("truncated file descriptors on the ei socket");
    // Descriptors are queued before the bytes, so a message that refers to one finds it waiting.
    for (auto& fd : fds) {
        if (auto r = decoder_.add_fd(std::move(fd)); !r) return err(std::move(r.error()));
    }
    if (n == 0) return ReadStatus::Eof;
    decoder_.append({bytes.data(), static_cast<std::size_t>(n)});
    return ReadStatus::Data;
}

Result<std::optional<Message>> Connection::next_message() {
    // The lookup runs at decode time and sees the table as it is then, so handle one message
    // before asking for the next.
    return decoder_.next([this](std::uint64_t id) { return find(id); });
}

Result<> Connection::request(std::uint64_t object, Interface iface, std::uint32_t opcode,
                             std::initializer_list<Value> args) {
    // Checked before encoding, so a refused request adds nothing to the buffer.
    if (output_full()) {
        return err("the EIS server does not read its socket (send buffer full)");
    }
    return encode_request(out_, object, iface, opcode, {args.begin(), args.size()});
}

Result<> Connection::flush() {
    // out_start_ marks what has been sent: if 60 of 100 bytes go out, the next send starts at byte
    // 60. A full socket returns success with the rest kept, and the buffer is cleared only once
    // everything is gone.
    while (out_start_ < out_.size()) {
        const ssize_t n = ::send(socket_.get(), out_.data() + out_start_, out_.size() - out_start_,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
            return errf("write ei socket: {}", std::strerror(errno));
        }
        out_start_ += static_cast<std::size_t>(n);
    }
    out_.clear();
    out_start_ = 0;
    return {};
}

Result<> Connection::add_object(std::uint64_t id, Interface iface) {
    // The limit counts the handshake object while it is registered. A reused id is refused rather
    // than overwritten, which would change the interface of a live object.
    if (objects_.size() >= kMaxObjects) return err("the EIS server created too many objects");
    if (!objects_.emplace(id, iface).second) return errf("object id {} is already in use", id);
    return {};
}

std::optional<Interface> Connection::find(std::uint64_t id) const {
    auto it = objects_.find(id);
    if (it == objects_.end()) return std::nullopt;
    return it->second;
}

}  // namespace strevalix_host::inject::ei
