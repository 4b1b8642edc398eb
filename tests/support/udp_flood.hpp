// Test support: a flood of UDP datagrams from one local address, as fast as
// the sending thread and the loopback carry them (sendmmsg, 64 at a time),
// until it is destroyed; the shapes are sent in turn, to the ports in turn.
//
//   sxtest::UdpFlood flood("127.0.0.2", {47998, 48000}, sxtest::junk_shapes());
//   ...
//   flood.stop();
//   std::cout << flood.sent() / seconds << " a second\n";
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "media_ping.hpp"

namespace sxtest {

class UdpFlood {
  public:
    UdpFlood(const char* from_ip, std::vector<std::uint16_t> ports,
             std::vector<std::vector<std::uint8_t>> shapes)
        : shapes_(std::move(shapes)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, from_ip, &a.sin_addr);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (fd_ >= 0) ::close(fd_);
            throw std::runtime_error("bind flood socket");
        }
        for (const auto port : ports) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to_.push_back(to);
        }
        started_ = std::chrono::steady_clock::now();
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ~UdpFlood() {
        stop();
        ::close(fd_);
    }
    UdpFlood(const UdpFlood&) = delete;
    UdpFlood& operator=(const UdpFlood&) = delete;

    void stop() {
        if (!thread_.joinable()) return;
        thread_.request_stop();
        thread_.join();
        stopped_ = std::chrono::steady_clock::now();
    }
    std::uint64_t sent() const { return sent_.load(); }
    // Datagrams a second over the flood's life (until stop()).
    double rate() const {
        const auto end = thread_.joinable() ? std::chrono::steady_clock::now() : stopped_;
        return static_cast<double>(sent()) / std::chrono::duration<double>(end - started_).count();
    }

  private:
    static constexpr std::size_t kBatch = 64;

    void run(const std::stop_token& stop) {
        std::array<mmsghdr, kBatch> msgs{};
        std::array<iovec, kBatch> iov{};
        for (std::size_t i = 0; i < kBatch; ++i) {
            auto& shape = shapes_[i % shapes_.size()];
            iov[i] = {shape.data(), shape.size()};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &to_[(i / shapes_.size()) % to_.size()];
            msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        }
        while (!stop.stop_requested()) {
            const int n = ::sendmmsg(fd_, msgs.data(), kBatch, 0);
            if (n > 0) sent_ += static_cast<std::uint64_t>(n);
        }
    }

    int fd_ = -1;
    std::vector<std::vector<std::uint8_t>> shapes_;
    std::vector<sockaddr_in> to_;
    std::atomic<std::uint64_t> sent_{0};
    std::chrono::steady_clock::time_point started_, stopped_;
    std::jthread thread_;
};

// Datagrams that are no ping of a launch whose payload is `payload` when
// they come from the client's address: a byte, a ping's length of other
// bytes, the payload with the wrong length, and a ping of another payload.
// From any other address, the launch's own ping as well.
inline std::vector<std::vector<std::uint8_t>> junk_shapes(std::string_view payload) {
    auto longer = ping_datagram(payload, 7);
    longer.push_back(0);
    std::string other(payload);
    other[0] = other[0] == '0' ? '1' : '0';
    return {{0x42},
            std::vector<std::uint8_t>(20, 0x5a),
            longer,
            std::vector<std::uint8_t>(payload.begin(), payload.end()),
            ping_datagram(other, 7)};
}

}  // namespace sxtest
