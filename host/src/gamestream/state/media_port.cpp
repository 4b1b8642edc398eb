#include "gamestream/state/media_port.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "gamestream/state/ping_filter.hpp"

namespace strevalix_host::gamestream {

namespace {

constexpr std::size_t kBatch = 64;
// The smallest share of the receive buffer a queued datagram takes (its
// buffer head and data; about 800 bytes for a ping on x86-64 Linux), so
// that the drain bound is above what the queue can hold.
constexpr std::size_t kSmallestQueued = 256;
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

std::uint32_t sequence_of(const std::array<std::uint8_t, kPingLen + 1>& ping) {
    std::uint32_t n = 0;
    for (std::size_t i = kPingPayloadLen; i < kPingLen; ++i) n = n << 8 | ping[i];
    return n;
}

Error sys_error(int code) {
    return Error(std::error_code(code, std::system_category()).message());
}

}  // namespace

MediaPort::MediaPort(UniqueFd fd, std::uint16_t port, std::size_t drain_bound)
    : fd_(std::move(fd)), port_(port), drain_bound_(drain_bound) {}

Result<std::shared_ptr<MediaPort>> MediaPort::open(std::uint16_t port,
                                                   strevalix::MediaClass media_class) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return err(sys_error(errno));
    // Before the bind: nothing is queued that the filter would not admit.
    if (auto ok = attach_ping_filter(fd.get(), nullptr); !ok) return err(std::move(ok.error()));
    strevalix::grow_socket_buffers(fd.get());
    strevalix::set_media_qos(fd.get(), media_class);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        return err(sys_error(errno));
    }
    socklen_t len = sizeof a;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return err(sys_error(errno));
    }
    int queue = 0;
    len = sizeof queue;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &queue, &len) != 0) {
        return err(sys_error(errno));
    }
    const std::size_t bound =
        static_cast<std::size_t>(std::max(queue, 0)) / kSmallestQueued + kBatch;
    return std::make_shared<MediaPort>(std::move(fd), ntohs(a.sin_port), bound);
}

Result<void> MediaPort::arm(const PingCheck& check) {
    std::lock_guard read(read_mu_);
    // What waits belongs to the arming before.
    drain_locked();
    if (auto ok = attach_ping_filter(fd_.get(), &check); !ok) return ok;
    std::lock_guard lock(mu_);
    if (check_ != check) {
        check_ = check;
        ++arming_;
    }
    fresh_after_ = proven_;
    claimed_ = false;
    return {};
}

bool MediaPort::armed_for(const PingCheck& check) const {
    std::lock_guard lock(mu_);
    return check_ == check;
}

PingMark MediaPort::claim() {
    std::lock_guard read(read_mu_);
    // Pings that waited belong to the streams before.
    drain_locked();
    std::lock_guard lock(mu_);
    const PingMark mark{arming_, claimed_ ? proven_ : fresh_after_};
    claimed_ = true;
    return mark;
}

void MediaPort::drain() {
    std::lock_guard read(read_mu_);
    drain_locked();
}

void MediaPort::drain_locked() {
    std::optional<PingCheck> check;
    {
        std::lock_guard lock(mu_);
        check = check_;
    }
    // One byte more than a ping, so a longer datagram is not taken for one.
    std::array<std::array<std::uint8_t, kPingLen + 1>, kBatch> bufs;
    std::array<sockaddr_in, kBatch> from;
    std::array<iovec, kBatch> iov;
    std::array<mmsghdr, kBatch> msgs;
    std::size_t read = 0;
    while (read < drain_bound_) {
        const std::size_t want = std::min(kBatch, drain_bound_ - read);
        for (std::size_t i = 0; i < want; ++i) {
            iov[i] = {bufs[i].data(), bufs[i].size()};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n =
            ::recvmmsg(fd_.get(), msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nothing waits (or nothing can be read)
        std::optional<std::size_t> last;
        std::uint64_t proven = 0;
        for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
            if (check && check->proves({bufs[i].data(), msgs[i].msg_len}, from[i])) {
                last = i;
                ++proven;
            }
        }
        if (last) {
            std::lock_guard lock(mu_);
            proven_ += proven;
            newest_ =
                ProvenPing{proven_, arming_, from[*last], sequence_of(bufs[*last]), Clock::now()};
        }
        read += static_cast<std::size_t>(n);
        if (static_cast<std::size_t>(n) < want) return;  // the queue is empty
    }
}

std::optional<ProvenPing> MediaPort::newest_after(const PingMark& mark) const {
    std::lock_guard lock(mu_);
    if (!newest_ || newest_->arming != mark.arming || newest_->number <= mark.after) {
        return std::nullopt;
    }
    return newest_;
}

Result<std::optional<ProvenPing>> MediaPort::await(const PingMark& mark,
                                                   std::chrono::milliseconds limit,
                                                   const std::function<bool()>& go_on) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        drain();
        if (auto ping = newest_after(mark)) return ping;
        if (go_on && !go_on()) return std::optional<ProvenPing>{};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return err(sys_error(ETIMEDOUT));
        // Another stream of the port may read what wakes this wait: the
        // wait is short, and the pings it read are looked at again.
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min(left, kWaitSlice).count())) < 0 &&
            errno != EINTR) {
            return err(sys_error(errno));
        }
    }
}

}  // namespace strevalix_host::gamestream
