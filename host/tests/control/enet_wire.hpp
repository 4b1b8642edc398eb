// ENet datagrams written by hand, as libenet 1.3.17 puts them on the wire;
// a plain UDP socket to send them from (a peer that starts a handshake and
// never finishes it), and a raw one that writes any source port of its own
// address (a stranger forging the client's).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>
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

// A datagram addressed to peer PEER_ID of the server in SESSION, commands
// appended by the put_ functions below; with a sent time of TIME (ms, the
// sender's clock), which the server's acknowledgements carry back.
inline std::vector<std::uint8_t> peer_header(std::uint16_t peer_id, std::uint8_t session,
                                             bool sent_time = true, std::uint16_t time = 0x1234) {
    std::uint16_t word =
        static_cast<std::uint16_t>(peer_id | (session << ENET_PROTOCOL_HEADER_SESSION_SHIFT));
    if (sent_time) word |= ENET_PROTOCOL_HEADER_FLAG_SENT_TIME;
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(word >> 8),
                                  static_cast<std::uint8_t>(word)};
    if (sent_time) {
        out.insert(out.end(),
                   {static_cast<std::uint8_t>(time >> 8), static_cast<std::uint8_t>(time)});
    }
    return out;
}

template <class Command>
void put_command(std::vector<std::uint8_t>& out, const Command& c,
                 std::span<const std::uint8_t> data = {}) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&c);
    out.insert(out.end(), bytes, bytes + sizeof c);
    out.insert(out.end(), data.begin(), data.end());
}

inline ENetProtocolCommandHeader command_header(std::uint8_t command, std::uint8_t channel,
                                                std::uint16_t rseq) {
    ENetProtocolCommandHeader h{};
    h.command = command;
    h.channelID = channel;
    h.reliableSequenceNumber = htons(rseq);
    return h;
}

// Reliable (acknowledged) or as enet_peer_disconnect_now sends it.
inline void put_disconnect(std::vector<std::uint8_t>& out, bool reliable, std::uint16_t rseq = 1) {
    ENetProtocolDisconnect c{};
    c.header = command_header(
        ENET_PROTOCOL_COMMAND_DISCONNECT | (reliable ? +ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE
                                                     : +ENET_PROTOCOL_COMMAND_FLAG_UNSEQUENCED),
        0xFF, rseq);
    put_command(out, c);
}

inline void put_send_reliable(std::vector<std::uint8_t>& out, std::uint8_t channel,
                              std::uint16_t rseq, std::span<const std::uint8_t> data) {
    ENetProtocolSendReliable c{};
    c.header = command_header(
        ENET_PROTOCOL_COMMAND_SEND_RELIABLE | +ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE, channel,
        rseq);
    c.dataLength = htons(static_cast<std::uint16_t>(data.size()));
    put_command(out, c, data);
}

inline void put_send_unreliable(std::vector<std::uint8_t>& out, std::uint8_t channel,
                                std::uint16_t unreliable_seq, std::span<const std::uint8_t> data) {
    ENetProtocolSendUnreliable c{};
    c.header = command_header(ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE, channel, 0);
    c.unreliableSequenceNumber = htons(unreliable_seq);
    c.dataLength = htons(static_cast<std::uint16_t>(data.size()));
    put_command(out, c, data);
}

inline void put_send_unsequenced(std::vector<std::uint8_t>& out, std::uint8_t channel,
                                 std::uint16_t group, std::span<const std::uint8_t> data) {
    ENetProtocolSendUnsequenced c{};
    c.header = command_header(
        ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED | +ENET_PROTOCOL_COMMAND_FLAG_UNSEQUENCED, channel,
        0);
    c.unsequencedGroup = htons(group);
    c.dataLength = htons(static_cast<std::uint16_t>(data.size()));
    put_command(out, c, data);
}

inline void put_fragment(std::vector<std::uint8_t>& out, std::uint8_t channel, std::uint16_t rseq,
                         std::span<const std::uint8_t> data) {
    ENetProtocolSendFragment c{};
    c.header = command_header(
        ENET_PROTOCOL_COMMAND_SEND_FRAGMENT | +ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE, channel,
        rseq);
    c.startSequenceNumber = htons(rseq);
    c.dataLength = htons(static_cast<std::uint16_t>(data.size()));
    c.fragmentCount = htonl(2);
    c.fragmentNumber = htonl(0);
    c.totalLength = htonl(static_cast<std::uint32_t>(2 * data.size()));
    c.fragmentOffset = 0;
    put_command(out, c, data);
}

inline void put_ack(std::vector<std::uint8_t>& out, std::uint8_t channel, std::uint16_t rseq,
                    std::uint16_t sent_time) {
    ENetProtocolAcknowledge c{};
    c.header = command_header(ENET_PROTOCOL_COMMAND_ACKNOWLEDGE, channel, 0);
    c.receivedReliableSequenceNumber = htons(rseq);
    c.receivedSentTime = htons(sent_time);
    put_command(out, c);
}

inline void put_bandwidth_limit(std::vector<std::uint8_t>& out, std::uint16_t rseq) {
    ENetProtocolBandwidthLimit c{};
    c.header = command_header(
        ENET_PROTOCOL_COMMAND_BANDWIDTH_LIMIT | +ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE, 0xFF,
        rseq);
    c.incomingBandwidth = htonl(1);
    c.outgoingBandwidth = htonl(1);
    put_command(out, c);
}

inline void put_throttle(std::vector<std::uint8_t>& out, std::uint16_t rseq) {
    ENetProtocolThrottleConfigure c{};
    c.header = command_header(
        ENET_PROTOCOL_COMMAND_THROTTLE_CONFIGURE | +ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE, 0xFF,
        rseq);
    c.packetThrottleInterval = htonl(1);
    c.packetThrottleAcceleration = htonl(0);
    c.packetThrottleDeceleration = htonl(ENET_PEER_PACKET_THROTTLE_SCALE);
    put_command(out, c);
}

// A raw UDP socket that sends datagrams from any port of 127.0.0.1 to a
// port of it: what a stranger who knows the client's address can forge.
// Needs the network namespace's raw-socket right.
class ForgedUdp {
  public:
    ForgedUdp() { fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP); }
    ~ForgedUdp() {
        if (fd_ >= 0) ::close(fd_);
    }
    ForgedUdp(const ForgedUdp&) = delete;
    ForgedUdp& operator=(const ForgedUdp&) = delete;

    bool ready() const { return fd_ >= 0; }
    // The UDP checksum is left out (0), as IPv4 allows.
    void send(std::span<const std::uint8_t> payload, std::uint16_t from_port,
              std::uint16_t to_port) const {
        std::vector<std::uint8_t> d(8 + payload.size());
        const auto put16 = [&](std::size_t at, std::uint16_t v) {
            d[at] = static_cast<std::uint8_t>(v >> 8);
            d[at + 1] = static_cast<std::uint8_t>(v);
        };
        put16(0, from_port);
        put16(2, to_port);
        put16(4, static_cast<std::uint16_t>(d.size()));
        std::memcpy(d.data() + 8, payload.data(), payload.size());
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A full loopback queue drops the datagram; a sweep goes on.
        (void)::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to);
    }

  private:
    int fd_ = -1;
};

}  // namespace control_test
