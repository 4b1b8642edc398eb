// Test support: a loopback UDP receiver that timestamps every datagram in
// the kernel (SO_TIMESTAMPNS) and a sender socket connected to it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace sxtest {

struct Datagram {
    std::vector<std::uint8_t> bytes;
    std::chrono::nanoseconds at{};  // kernel receive time, CLOCK_REALTIME
};

class UdpReceiver {
  public:
    explicit UdpReceiver(const char* ip = "127.0.0.1", std::uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        // Room for a stream's bursts while a loaded machine holds the test
        // back: past the system's cap where the test may (as root).
        int buf = 8 << 20;
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, ip, &a.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("bind receiver");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        addr_ = a;
    }
    ~UdpReceiver() { ::close(fd_); }
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    const sockaddr_in& addr() const { return addr_; }
    int fd() const { return fd_; }

    // What arrives until `quiet` passes without a datagram or `most` came.
    std::vector<Datagram> drain(std::chrono::milliseconds quiet, std::size_t most = SIZE_MAX) {
        std::vector<Datagram> out;
        while (out.size() < most) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return out;
            Datagram d;
            d.bytes.resize(65536);
            iovec iov{d.bytes.data(), d.bytes.size()};
            alignas(cmsghdr) char control[256];
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const auto n = ::recvmsg(fd_, &msg, 0);
            if (n < 0) return out;
            d.bytes.resize(static_cast<std::size_t>(n));
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec ts;
                    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    d.at = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
                }
            }
            out.push_back(std::move(d));
        }
        return out;
    }

  private:
    int fd_ = -1;
    sockaddr_in addr_{};
};

// A UDP socket connected to `to`, from `from_ip`.
inline int connected_udp(const sockaddr_in& to, const char* from_ip = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from_ip, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        throw std::runtime_error("connect sender");
    }
    return fd;
}

}  // namespace sxtest
