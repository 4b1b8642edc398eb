// A control client on Debian's libenet, set up as Moonlight's (48 channels,
// MTU 900): connects to the server on loopback with the connect data SETUP
// handed out, sends plain or sealed messages and reads what the server sends
// back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <enet/enet.h>

#include "client_sealer.hpp"
#include "gamestream/control/control.hpp"
#include "gamestream/state/launch_session.hpp"

namespace control_test {

namespace control = strevalix_host::control;
using namespace std::chrono_literals;

// The connect data of the tests' launches.
inline constexpr std::uint32_t kConnectData = 3141592653u;

// A launch from this machine's loopback address with KEY and DATA.
inline strevalix_host::LaunchSession test_launch(const control::Key& key = test_key(),
                                                 std::uint32_t data = kConnectData) {
    strevalix_host::LaunchSession session;
    session.rikey = key;
    session.client_ip = boost::asio::ip::make_address("127.0.0.1");
    session.connect_data = data;
    return session;
}

class EnetClient {
  public:
    // Connects from an ephemeral port of FROM with DATA in its CONNECT, to
    // the server's port or to PORT (a relay in front of it).
    explicit EnetClient(std::uint32_t data = kConnectData, const char* from = "127.0.0.1",
                        std::uint16_t port = control::kControlPort) {
        ENetAddress local{};
        enet_address_set_host_ip(&local, from);
        host_ = enet_host_create(&local, 1, control::kChannels, 0, 0);
        host_->mtu = 900;
        ENetAddress addr{};
        enet_address_set_host(&addr, "127.0.0.1");
        addr.port = port;
        peer_ = enet_host_connect(host_, &addr, control::kChannels, data);
    }
    ~EnetClient() {
        if (peer_ && peer_->state == ENET_PEER_STATE_CONNECTED) enet_peer_disconnect_now(peer_, 0);
        enet_host_destroy(host_);
    }
    EnetClient(const EnetClient&) = delete;
    EnetClient& operator=(const EnetClient&) = delete;

    // Services the host until an event of TYPE, at most TIMEOUT.
    bool await(ENetEventType type, std::chrono::milliseconds timeout = 5s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            ENetEvent ev{};
            if (enet_host_service(host_, &ev, 20) > 0) {
                if (ev.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(ev.packet);
                if (ev.type == type) return true;
            }
        }
        return false;
    }
    void send(const Bytes& bytes, std::uint8_t channel = 0) {
        enet_peer_send(peer_, channel,
                       enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
        enet_host_flush(host_);
    }
    // Services the host once without waiting; true once connected.
    bool pump() {
        ENetEvent ev{};
        while (enet_host_service(host_, &ev, 0) > 0) {
            if (ev.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(ev.packet);
        }
        return peer_->state == ENET_PEER_STATE_CONNECTED;
    }
    // Whether the connection is up (after servicing the host).
    bool connected() {
        pump();
        return peer_->state == ENET_PEER_STATE_CONNECTED;
    }
    // The client's side of the connection: its port, and the peer id,
    // session and sequence numbers its datagrams carry.
    std::uint16_t local_port() const { return host_->address.port; }
    const ENetPeer& peer() const { return *peer_; }
    // Leaves as the client library does: a DISCONNECT, then waits at most
    // TIMEOUT for the server to acknowledge it. True when it did.
    bool leave(std::chrono::milliseconds timeout = 2s) {
        enet_peer_disconnect(peer_, 0);
        return await(ENET_EVENT_TYPE_DISCONNECT, timeout);
    }
    // Every datagram the host has received from the server.
    std::uint32_t datagrams_received() const { return host_->totalReceivedPackets; }
    // Services the host until the server has acknowledged everything sent:
    // the server thread has then handled it.
    bool settle(std::chrono::milliseconds timeout = 5s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            ENetEvent ev{};
            if (enet_host_service(host_, &ev, 10) > 0 && ev.type == ENET_EVENT_TYPE_RECEIVE) {
                enet_packet_destroy(ev.packet);
            }
            if (enet_list_empty(&peer_->sentReliableCommands) &&
                enet_list_empty(&peer_->outgoingCommands)) {
                return true;
            }
        }
        return false;
    }
    // What the client still waits on: each command not yet acknowledged
    // (command number, channel, reliable sequence number, sends, current
    // resend timeout in ms) and each not yet sent, and the peer's state.
    std::string pending() const {
        std::string out = "state " + std::to_string(peer_->state) + " rtt " +
                          std::to_string(peer_->roundTripTime) + " throttle " +
                          std::to_string(peer_->packetThrottle) + " in transit " +
                          std::to_string(peer_->reliableDataInTransit);
        auto list = [&](const char* name, const ENetList& commands) {
            out += std::string("\n") + name + ":";
            for (auto* c = enet_list_begin(&commands); c != enet_list_end(&commands);
                 c = enet_list_next(c)) {
                const auto* o = reinterpret_cast<const ENetOutgoingCommand*>(c);
                out += " [" + std::to_string(o->command.header.command & 0x0F) + " ch " +
                       std::to_string(o->command.header.channelID) + " seq " +
                       std::to_string(o->reliableSequenceNumber) + " sends " +
                       std::to_string(o->sendAttempts) + " rto " +
                       std::to_string(o->roundTripTimeout) + "]";
            }
        };
        list("unacknowledged", peer_->sentReliableCommands);
        list("unsent", peer_->outgoingCommands);
        return out;
    }
    // The next packet the server sends within TIMEOUT.
    std::optional<Bytes> receive(std::chrono::milliseconds timeout = 5s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            ENetEvent ev{};
            if (enet_host_service(host_, &ev, 20) > 0 && ev.type == ENET_EVENT_TYPE_RECEIVE) {
                Bytes out(ev.packet->data, ev.packet->data + ev.packet->dataLength);
                enet_packet_destroy(ev.packet);
                return out;
            }
        }
        return std::nullopt;
    }
    // The connections of one launch share its replay window: a second
    // client counts from elsewhere.
    void start_sequence_at(std::uint32_t seq) { seq_ = seq; }
    // Sends a message sealed under SCHEME with the next sequence number.
    void seal_send(const Bytes& plain, const control::Scheme& scheme,
                   const control::Key& key = test_key()) {
        send(client_seal(plain, key, scheme, seq_++));
    }

  private:
    ENetHost* host_ = nullptr;
    ENetPeer* peer_ = nullptr;
    std::uint32_t seq_ = 0;
};

}  // namespace control_test
