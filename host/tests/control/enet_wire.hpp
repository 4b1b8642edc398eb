// ENet datagrams written by hand, as libenet 1.3.17 puts them on the wire,
// and a plain UDP socket to send them from: a peer that starts a handshake
// and never finishes it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include <enet/enet.h>

namespace control_test {

struct ConnectFields {
    std::uint32_t data = 0;
    std::uint32_t connect_id = 1;
    bool sent_time = true;  // the header carries the sent time
};

// A datagram addressed to no peer carrying one CONNECT command.
inline std::vector<std::uint8_t> connect_datagram(const ConnectFields& f) {
    ENetProtocolHeader header{};
    std::uint16_t peer_id = ENET_PROTOCOL_MAXIMUM_PEER_ID;
    if (f.sent_time) peer_id |= ENET_PROTOCOL_HEADER_FLAG_SENT_TIME;
    header.peerID = htons(peer_id);
    header.sentTime = htons(1);
    ENetProtocolConnect c{};
    c.header.command = static_cast<enet_uint8>(ENET_PROTOCOL_COMMAND_CONNECT) |
                       static_cast<enet_uint8>(ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE);
    c.header.channelID = 0xFF;
    c.header.reliableSequenceNumber = htons(1);
    c.outgoingPeerID = htons(0);
    c.incomingSessionID = 0xFF;
    c.outgoingSessionID = 0xFF;
    c.mtu = htonl(1392);
    c.windowSize = htonl(ENET_PROTOCOL_MAXIMUM_WINDOW_SIZE);
    c.channelCount = htonl(48);
    c.packetThrottleInterval = htonl(ENET_PEER_PACKET_THROTTLE_INTERVAL);
    c.packetThrottleAcceleration = htonl(ENET_PEER_PACKET_THROTTLE_ACCELERATION);
    c.packetThrottleDeceleration = htonl(ENET_PEER_PACKET_THROTTLE_DECELERATION);
    c.connectID = f.connect_id;
    c.data = htonl(f.data);
    const std::size_t header_size =
        f.sent_time ? sizeof header : offsetof(ENetProtocolHeader, sentTime);
    std::vector<std::uint8_t> out(header_size + sizeof c);
    std::memcpy(out.data(), &header, header_size);
    std::memcpy(out.data() + header_size, &c, sizeof c);
    return out;
}

// A UDP socket on an ephemeral port of FROM that sends raw datagrams to the
// control port and counts what comes back.
class RawPeer {
  public:
    explicit RawPeer(const char* from = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &a.sin_addr);
        (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~RawPeer() { ::close(fd_); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    void send(const std::vector<std::uint8_t>& datagram, std::uint16_t port) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::sendto(fd_, datagram.data(), datagram.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // Datagrams received within WAIT (at most MAX).
    std::size_t replies(std::chrono::milliseconds wait, std::size_t max = 1) const {
        std::size_t n = 0;
        const auto end = std::chrono::steady_clock::now() + wait;
        std::uint8_t buf[2048];
        while (n < max) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            if (::recv(fd_, buf, sizeof buf, 0) >= 0) ++n;
        }
        return n;
    }

  private:
    int fd_ = -1;
};

}  // namespace control_test
