/*
 * Moves datagrams over a connected UDP socket one at a time, in batches, or as one large send that
 * the kernel cuts into segments. connect_via_punch waits for a punch packet whose keyed proof or
 * source address settles the peer, and takes the fallback address if none arrives in time. It then
 * connects the socket and makes it non-blocking, so the send and receive calls need no address and
 * do not wait. They report transient socket errors as nothing sent or nothing received, and
 * lasting ones as failures. Whether segmented sends are tried is a single state for the whole
 * process.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "strevalix/log.hpp"
#include "strevalix/transport.hpp"

#ifndef UDP_SEGMENT
// For system headers that lack the option. The number goes to the kernel in the control message,
// so it has to be the kernel's own.
#define UDP_SEGMENT 103
#endif

namespace strevalix {

namespace {

constexpr const char* kUdpTarget = "strevalix_core::transport::udp";
// Largest datagram that recv() hands on. It reads into one byte more, so that a longer datagram
// can be told from one that just fits.
constexpr std::size_t kMaxDatagram = 2048;
constexpr std::size_t kBatch = 64;
// Largest UDP payload of one IPv4 datagram. An offloaded send is built as one
// such datagram before the kernel cuts it, so a larger call fails with
// EMSGSIZE (which would also switch offload off for the whole process).
constexpr std::size_t kMaxGsoBytes = 65507;

// 0 is undecided, 1 is on, 2 is off. Relaxed order is enough, since no other data is published
// through it.
std::atomic<std::uint8_t> g_gso_state{0};

StrevalixError os_error(int e) {
    return StrevalixError::io(IoError::from_errno(e));
}

// "host:port" or "[v6]:port" into address candidates.
Result<std::vector<sockaddr_storage>> resolve(const std::string& text) {
    std::string host, port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return fail(StrevalixError::io(IoError::custom("invalid socket address")));
        }
        // For "[::1]:9000" the bracket closes at index 4, so the host is the 3 characters from
        // index 1 and the port starts at index 6.
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // The last colon starts the port, which is why an IPv6 address needs the bracketed form:
        // without it, its last group would be taken for the port.
        const auto colon = text.rfind(':');
        if (colon == std::string::npos)
            return fail(StrevalixError::io(IoError::custom("invalid socket address")));
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    // The port must be a number; service names are not looked up. No family is set, so IPv4 and
    // IPv6 candidates may both come back, in the resolver's order.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::vector<sockaddr_storage> out;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) == 0) {
        for (addrinfo* a = res; a; a = a->ai_next) {
            sockaddr_storage ss{};
            std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
            out.push_back(ss);
        }
        ::freeaddrinfo(res);
    }
    // A failed lookup ends here too. A successful result therefore holds at least one address, and
    // connect_via_punch relies on that when it calls front().
    if (out.empty()) {
        return fail(StrevalixError::io(IoError::custom("could not resolve to any addresses")));
    }
    return out;
}

socklen_t addr_len(const sockaddr_storage& ss) {
    return ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// The IP address of `ss` as 16 bytes (IPv4 mapped into IPv6).
std::array<std::uint8_t, 16> ip_key(const sockaddr_storage& ss) {
    std::array<std::uint8_t, 16> k{};
    if (ss.ss_family == AF_INET6) {
        std::memcpy(k.data(), &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, 16);
    } else {
        // This is the form in which a dual-stack IPv6 socket reports an IPv4 sender, so one host
        // compares equal whichever kind of socket saw it.
        k[10] = k[11] = 0xFF;
        std::memcpy(k.data() + 12, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, 4);
    }
    return k;
}

std::uint16_t port_of(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
}

// Compares address and port only. Comparing the raw structs would also take in the family and
// padding, and so tell the two forms of one IPv4 address apart.
bool same_endpoint(const sockaddr_storage& a, const sockaddr_storage& b) {
    return ip_key(a) == ip_key(b) && port_of(a) == port_of(b);
}

// Goes in front of the authenticated bytes and ties the result to this one use of the key. Sender
// and receiver must have the same text.
constexpr std::string_view kPunchLabel = "strevalix punch proof";

enum class PunchKind { not_a_punch, proven, wrong_proof, bare };

PunchKind classify_punch(const std::uint8_t* buf, std::size_t n,
                         const std::optional<PunchCheck>& check) {
    if (n < kPunchMagic.size() || std::memcmp(buf, kPunchMagic.data(), kPunchMagic.size()) != 0) {
        return PunchKind::not_a_punch;
    }
    // With no check set, even a punch that carries a proof counts as bare, and so does one whose
    // length is off. Only a full-length proof that differs is wrong_proof.
    if (!check || n != kPunchMagic.size() + kPunchProofLen) return PunchKind::bare;
    const PunchProof want = punch_proof(check->key, check->host_port);
    // Compares in constant time, so the duration does not tell how many leading bytes matched.
    return CRYPTO_memcmp(buf + kPunchMagic.size(), want.data(), want.size()) == 0
               ? PunchKind::proven
               : PunchKind::wrong_proof;
}

}  // namespace

// HMAC-SHA256 over the label and the port, high byte first, cut to the size of PunchProof. Port
// 9000 is 0x2328 and adds the bytes 0x23 and 0x28. Both ends must build the same bytes or no proof
// will match.
PunchProof punch_proof(std::span<const std::uint8_t> key, std::uint16_t host_port) {
    std::vector<std::uint8_t> msg(kPunchLabel.begin(), kPunchLabel.end());
    msg.push_back(static_cast<std::uint8_t>(host_port >> 8));
    msg.push_back(static_cast<std::uint8_t>(host_port & 0xff));
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
    unsigned len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), mac.data(),
         &len);
    PunchProof out{};
    std::copy_n(mac.begin(), out.size(), out.begin());
    return out;
}

// Builds the packet that classify_punch takes as proven for the same key and port. Nothing may
// follow the proof, because the total length is compared exactly.
std::vector<std::uint8_t> proven_punch(std::span<const std::uint8_t> key, std::uint16_t host_port) {
    std::vector<std::uint8_t> d(kPunchMagic.begin(), kPunchMagic.end());
    const PunchProof proof = punch_proof(key, host_port);
    d.insert(d.end(), proof.begin(), proof.end());
    return d;
}

// Conditions that can pass without a new socket. A connected UDP socket, for one, reports
// ECONNREFUSED on a later call when the peer was not listening for an earlier datagram. EINTR is
// not in the list: the batch sends retry it, and the receive calls test for it themselves.
bool is_transient_error(int e) {
    return e == ECONNREFUSED || e == ECONNRESET || e == EAGAIN || e == EWOULDBLOCK ||
           e == ENETDOWN || e == ENETUNREACH || e == ENOBUFS || e == EHOSTDOWN || e == EHOSTUNREACH;
}

std::uint8_t gso_state() {
    return g_gso_state.load(std::memory_order_relaxed);
}
// Storing 0 makes the next non-empty send_gso read the environment again.
void set_gso_state_for_tests(std::uint8_t state) {
    g_gso_state.store(state, std::memory_order_relaxed);
}

// Fallback for transports without a batch call. A datagram that send() reports as not sent is
// skipped and the rest are still tried, so the count need not describe a prefix of ds, as it does
// in UdpTransport.
Result<std::size_t> Transport::send_batch(std::span<const Datagram> ds) {
    std::size_t sent = 0;
    for (const auto& d : ds) {
        auto r = send(d);
        if (!r) return fail(r.error());
        if (*r) ++sent;
    }
    return sent;
}

Result<std::size_t> Transport::send_gso(std::span<const Datagram> ds) {
    return send_batch(ds);
}

// Fallback that yields at most one datagram per call, cut to the size of the first buffer. Buffers
// are not resized, so the caller must size them beforehand.
Result<std::size_t> Transport::recv_batch(std::span<std::vector<std::uint8_t>> buffers,
                                          std::span<std::size_t> lengths) {
    if (buffers.empty() || lengths.empty()) return std::size_t{0};
    auto r = recv();
    if (!r) return fail(r.error());
    if (!*r) return std::size_t{0};
    const std::size_t n = std::min((*r)->size(), buffers[0].size());
    if (n > 0) std::memcpy(buffers[0].data(), (*r)->data(), n);
    lengths[0] = n;
    return std::size_t{1};
}

// Binds the first candidate that works and passes the socket to the overload below, which owns it
// from then on. Errno is saved before close(), which could overwrite it.
Result<std::pair<std::unique_ptr<UdpTransport>, bool>> UdpTransport::connect_via_punch(
    const std::string& bind_text, const std::string& fallback_peer,
    std::chrono::microseconds timeout, const std::optional<PunchCheck>& check) {
    auto binds = resolve(bind_text);
    if (!binds) return fail(binds.error());
    int fd = -1;
    int last_error = 0;
    for (const auto& b : *binds) {
        fd = ::socket(b.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            last_error = errno;
            continue;
        }
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&b), addr_len(b)) == 0) break;
        last_error = errno;
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) return fail(os_error(last_error));
    return connect_via_punch(fd, fallback_peer, timeout, check);
}

// Takes ownership of bound_fd at once, so the error returns close it as well. The bool in the
// result is true if a punch chose the peer and false if the fallback did.
Result<std::pair<std::unique_ptr<UdpTransport>, bool>> UdpTransport::connect_via_punch(
    int bound_fd, const std::string& fallback_peer, std::chrono::microseconds timeout,
    const std::optional<PunchCheck>& check) {
    const int fd = bound_fd;
    auto owned = std::make_unique<UdpTransport>(fd);

    if (timeout.count() <= 0) {
        return fail(StrevalixError::io(IoError::custom("cannot set a 0 duration timeout")));
    }
    auto expected = resolve(fallback_peer);
    if (!expected) return fail(expected.error());

    // A zero timeval would mean no timeout at all, hence the floor of 1 microsecond when the
    // seconds are 0. A timeout of 1,500,000 becomes 1 s and 500,000 us.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(
        std::max<std::int64_t>(timeout.count() % 1000000, tv.tv_sec ? 0 : 1));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The receive timeout starts afresh with every recvfrom, so this fixed point in time keeps a
    // stream of rejected packets from holding the loop open.
    const auto deadline = std::chrono::steady_clock::now() + timeout;

    std::optional<sockaddr_storage> peer;
    std::uint64_t wrong_proof = 0, foreign = 0;
    std::uint8_t buf[64];
    while (true) {
        sockaddr_storage from{};
        socklen_t fromlen = sizeof from;
        const ssize_t n =
            ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT) break;
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        const auto kind = classify_punch(buf, static_cast<std::size_t>(n), check);
        // A proven punch counts from any address, since NAT may have changed the sender's. A bare
        // one must come from the first address that fallback_peer resolved to.
        if (kind == PunchKind::proven ||
            (kind == PunchKind::bare && same_endpoint(from, expected->front()))) {
            peer = from;
            break;
        }
        if (kind == PunchKind::wrong_proof) ++wrong_proof;
        if (kind == PunchKind::bare) ++foreign;
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    // Logged once after the loop, so that many rejected punches do not flood the log.
    if (wrong_proof + foreign > 0) {
        SX_WARN(kUdpTarget, "hole punches dropped (wrong proof, or no proof from another address)",
                log::kv("wrong_proof", wrong_proof), log::kv("unproven_foreign", foreign),
                log::kv("expected", fallback_peer));
    }
    const bool punched = peer.has_value();
    const sockaddr_storage target = punched ? *peer : expected->front();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), addr_len(target)) != 0) {
        return fail(os_error(errno));
    }
    // The timeout served only the wait above; zero removes it.
    timeval zero{};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &zero, sizeof zero);
    grow_socket_buffers(fd);
    set_media_qos(fd, MediaClass::Video);
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return std::pair{std::move(owned), punched};
}

UdpTransport::~UdpTransport() {
    if (fd_ >= 0) ::close(fd_);
}

Result<bool> UdpTransport::send(Datagram d) {
    if (::send(fd_, d.data(), d.size(), MSG_NOSIGNAL) >= 0) return true;
    if (is_transient_error(errno)) return false;
    return fail(os_error(errno));
}

// Sends up to kBatch datagrams per system call and stops at the first short count, so the result
// is the length of the prefix that went out. 150 datagrams take calls of 64, 64 and 22.
Result<std::size_t> UdpTransport::send_batch(std::span<const Datagram> ds) {
    std::size_t total = 0;
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    while (total < ds.size()) {
        const std::size_t n = std::min(kBatch, ds.size() - total);
        for (std::size_t i = 0; i < n; ++i) {
            iovs[i].iov_base = const_cast<std::uint8_t*>(ds[total + i].data());
            iovs[i].iov_len = ds[total + i].size();
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int r;
        do {
            r = ::sendmmsg(fd_, msgs, static_cast<unsigned>(n), 0);
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            // sendmmsg reports an error only if it sent nothing in this call, so total is still
            // exact here.
            if (is_transient_error(errno)) return total;
            return fail(os_error(errno));
        }
        total += static_cast<std::size_t>(r);
        if (static_cast<std::size_t>(r) < n) return total;
    }
    return total;
}

// Sends the datagrams as one message that the kernel cuts every segment bytes. Each one but the
// last must have exactly that size, or the cuts fall in the wrong places. Returns 0 or an errno
// and no count, since the message goes out whole or not at all.
int UdpTransport::send_segmented(std::span<const Datagram> datagrams, std::uint16_t segment) {
    if (datagrams.size() > kBatch) return EINVAL;
    iovec iovs[kBatch];
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        iovs[i] = iovec{const_cast<std::uint8_t*>(datagrams[i].data()), datagrams[i].size()};
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr msg{};
    msg.msg_iov = iovs;
    msg.msg_iovlen = datagrams.size();
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Needs msg_control and msg_controllen set first; with no room for a header it would return
    // null.
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);
    ssize_t r;
    do {
        r = ::sendmsg(fd_, &msg, 0);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? errno : 0;
}

// Uses segmented sends if they are on and the sizes allow it: all equal, with only the last one
// allowed to be shorter. Otherwise send_batch does the work, so callers need not check the sizes.
Result<std::size_t> UdpTransport::send_gso(std::span<const Datagram> ds) {
    if (ds.empty()) return std::size_t{0};
    std::uint8_t state = g_gso_state.load(std::memory_order_relaxed);
    if (state == 0) {
        // The variable only has to exist; its value is not looked at. The outcome is stored, so
        // later changes to the environment have no effect.
        state = std::getenv("STREVALIX_GSO") != nullptr ? 1 : 2;
        g_gso_state.store(state, std::memory_order_relaxed);
    }
    if (state != 1) return send_batch(ds);
    const std::size_t g = ds.front().size();
    // The loop below leaves out the last datagram, so it is tested here. A shorter one simply ends
    // the message, while a longer one would be cut in two.
    if (g == 0 || ds.back().size() > g) return send_batch(ds);
    for (std::size_t i = 0; i + 1 < ds.size(); ++i) {
        if (ds[i].size() != g) return send_batch(ds);
    }
    // Datagrams per call. A size of 1400 gives 65507 / 1400 = 46; a size of 500 gives 131, which
    // kBatch limits to 64. An oversized datagram gets 1, because a quotient of 0 would keep the
    // loop from advancing.
    const std::size_t k = g > kMaxGsoBytes ? 1 : std::min<std::size_t>(kMaxGsoBytes / g, kBatch);
    std::size_t sent = 0;
    while (sent < ds.size()) {
        const std::size_t n = std::min(k, ds.size() - sent);
        const int e = send_segmented(ds.subspan(sent, n),
                                     static_cast<std::uint16_t>(std::min<std::size_t>(g, 65535)));
        if (e != 0) {
            if (is_transient_error(e)) return sent;
            // Taken as a sign that offload does not work here. The remainder goes out the ordinary
            // way, starting at the first unsent datagram, so nothing is sent twice.
            if (e == EMSGSIZE || e == ENOPROTOOPT || e == EOPNOTSUPP || e == EINVAL || e == EIO) {
                g_gso_state.store(2, std::memory_order_relaxed);
                auto rest = send_batch(ds.subspan(sent));
                if (!rest) return fail(rest.error());
                return sent + *rest;
            }
            return fail(os_error(e));
        }
        sent += n;
    }
    return sent;
}

// An empty optional stands for no data, a transient error, an interrupted call, or a datagram over
// kMaxDatagram, which is discarded. A zero-length datagram comes back as an empty vector instead.
Result<std::optional<std::vector<std::uint8_t>>> UdpTransport::recv() {
    std::vector<std::uint8_t> buf(kMaxDatagram + 1);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) {
        if (is_transient_error(errno) || errno == EINTR)
            return std::optional<std::vector<std::uint8_t>>();
        return fail(os_error(errno));
    }
    if (static_cast<std::size_t>(n) > kMaxDatagram)
        return std::optional<std::vector<std::uint8_t>>();
    buf.resize(static_cast<std::size_t>(n));
    return std::optional(std::move(buf));
}

// Fills the caller's buffers in place. The size of each buffer is the room offered, so it must be
// set before the call, and a longer datagram is cut to it. Only the first entries of lengths, as
// many as the returned count, are written.
Result<std::size_t> UdpTransport::recv_batch(std::span<std::vector<std::uint8_t>> buffers,
                                             std::span<std::size_t> lengths) {
    // At most kBatch datagrams per call, so no allocation is needed.
    const std::size_t n = std::min({buffers.size(), lengths.size(), kBatch});
    if (n == 0) return std::size_t{0};
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    for (std::size_t i = 0; i < n; ++i) {
        iovs[i] = iovec{buffers[i].data(), buffers[i].size()};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // Takes what is already queued and does not wait for the batch to fill.
    const int r = ::recvmmsg(fd_, msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    if (r < 0) {
        if (is_transient_error(errno) || errno == EINTR) return std::size_t{0};
        return fail(os_error(errno));
    }
    for (int i = 0; i < r; ++i)
        lengths[static_cast<std::size_t>(i)] = msgs[static_cast<std::size_t>(i)].msg_len;
    return static_cast<std::size_t>(r);
}

}  // namespace strevalix
