// A UDP relay on loopback in front of the control server: a client connects
// to the relay's port, and the relay forwards every datagram both ways but
// drops the first few from the client that carry a given byte string (a
// sealed message), as a lossy link would, and may hold what the server
// sends back for a while, as a slow link does.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "gamestream/control/control.hpp"

namespace control_test {

// One thread carries all the traffic: it polls the front socket, which clients send to, and the
// back socket, which is connected to the control server. A client's datagram is either counted as
// dropped or passed on at once, while a server's datagram is queued with a due time and leaves
// through the front socket when that time comes. The constructor readies both sockets before it
// starts the thread, and the destructor joins the thread before it closes them. The drop counter
// is atomic because the test reads it while the thread runs.
class LossyRelay {
  public:
    LossyRelay(std::vector<std::uint8_t> needle, int drops,
               std::chrono::milliseconds to_client_delay = std::chrono::milliseconds(0))
        : needle_(std::move(needle)), drops_(drops), delay_(to_client_delay) {
        front_ = bound_socket();
        back_ = bound_socket();
        // Connecting a UDP socket fixes its peer, so the relay can use plain send and recv, and
        // datagrams from other senders are not delivered to it.
        sockaddr_in server = loopback(strevalix_host::control::kControlPort);
        (void)::connect(back_, reinterpret_cast<const sockaddr*>(&server), sizeof server);
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ~LossyRelay() {
        // Assigning an empty jthread requests a stop and joins, so run() has returned before its
        // descriptors are closed.
        thread_ = {};
        ::close(front_);
        ::close(back_);
    }
    LossyRelay(const LossyRelay&) = delete;
    LossyRelay& operator=(const LossyRelay&) = delete;

    // bound_socket() binds to port 0 and the kernel picks a free one, so the number has to be
    // asked for.
    std::uint16_t port() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    int dropped() const { return dropped_.load(); }

  private:
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    static int bound_socket() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        (void)::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        return fd;
    }
    bool carries_needle(const std::uint8_t* d, std::size_t n) const {
        return std::search(d, d + n, needle_.begin(), needle_.end()) != d + n;
    }
    void run(const std::stop_token& stop) {
        std::vector<std::uint8_t> buf(65536);
        sockaddr_in client{};
        bool known = false;
        while (!stop.stop_requested()) {
            pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
            // The 20 ms limit bounds how long a stop request goes unnoticed; while datagrams are
            // held, waking after 1 ms sends them close to their due time.
            if (::poll(fds, 2, held_.empty() ? 20 : 1) <= 0 && held_.empty()) continue;
            if (fds[0].revents & POLLIN) {
                socklen_t len = sizeof client;
                const auto n = ::recvfrom(front_, buf.data(), buf.size(), 0,
                                          reinterpret_cast<sockaddr*>(&client), &len);
                if (n >= 0) known = true;
                const auto size = static_cast<std::size_t>(n);
                // With drops_ at 2, the first two matches are lost and the third goes through, so
                // a sender that keeps resending succeeds.
                if (n >= 0 && dropped_ < drops_ && carries_needle(buf.data(), size)) {
                    ++dropped_;
                } else if (n >= 0) {
                    (void)::send(back_, buf.data(), size, 0);
                }
            }
            if (fds[1].revents & POLLIN) {
                const auto n = ::recv(back_, buf.data(), buf.size(), 0);
                if (n >= 0 && known) {
                    // The delay is the same for each datagram, so due times never decrease along
                    // the queue and looking at the front is enough.
                    held_.push_back({std::chrono::steady_clock::now() + delay_,
                                     {buf.begin(), buf.begin() + n}});
                }
            }
            const auto now = std::chrono::steady_clock::now();
            while (!held_.empty() && held_.front().due <= now) {
                const auto& d = held_.front().bytes;
                (void)::sendto(front_, d.data(), d.size(), 0,
                               reinterpret_cast<const sockaddr*>(&client), sizeof client);
                held_.pop_front();
            }
        }
    }

    struct Held {
        std::chrono::steady_clock::time_point due;
        std::vector<std::uint8_t> bytes;
    };

    std::vector<std::uint8_t> needle_;
    int drops_;
    std::chrono::milliseconds delay_;
    std::deque<Held> held_;  // the relay thread's own
    std::atomic<int> dropped_{0};
    int front_ = -1;
    int back_ = -1;
    // Declared last, so the members that run() uses are built before the thread.
    std::jthread thread_;
};

}  // namespace control_test
