#include "gamestream/control/datagram_filter.hpp"

#include <cstddef>
#include <cstring>

namespace strevalix_host::control {

namespace {

constexpr std::size_t kShortHeader = offsetof(ENetProtocolHeader, sentTime);

std::uint16_t wire16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

enum class Keep { No, Yes, AsPing };

// Whether ENet would queue reliable RSEQ on CHANNEL as a message it has not
// seen: not the last one it delivered, not one it holds, and inside its
// window (the test ENet makes before it queues one).
bool enet_takes_as_new(ENetChannel& channel, std::uint16_t rseq) {
    const std::uint16_t incoming = channel.incomingReliableSequenceNumber;
    auto window = static_cast<std::uint16_t>(rseq / ENET_PEER_RELIABLE_WINDOW_SIZE);
    const auto current = static_cast<std::uint16_t>(incoming / ENET_PEER_RELIABLE_WINDOW_SIZE);
    if (rseq < incoming) window += ENET_PEER_RELIABLE_WINDOWS;
    if (window < current || window >= current + ENET_PEER_FREE_RELIABLE_WINDOWS - 1) return false;
    if (rseq == incoming) return false;
    ENetList& held = channel.incomingReliableCommands;
    for (ENetListIterator it = enet_list_begin(&held); it != enet_list_end(&held);
         it = enet_list_next(it)) {
        if (reinterpret_cast<const ENetIncomingCommand*>(it)->reliableSequenceNumber == rseq) {
            return false;
        }
    }
    return true;
}

bool names_command(ENetList& list, std::uint8_t channel, std::uint16_t rseq,
                   std::uint16_t sent_time) {
    for (ENetListIterator it = enet_list_begin(&list); it != enet_list_end(&list);
         it = enet_list_next(it)) {
        const auto* c = reinterpret_cast<const ENetOutgoingCommand*>(it);
        if ((c->command.header.command & ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE) == 0 ||
            c->sendAttempts < 1) {
            continue;
        }
        if (c->reliableSequenceNumber != rseq || c->command.header.channelID != channel) continue;
        // ENet keeps only the latest sending's time, and an acknowledgement
        // of an earlier one (late, or the resend crossed it) is as good:
        // a resent command was first sent at most its doubled-up timeout
        // before, give or take the service loop's pace.
        const auto age = static_cast<std::uint16_t>(c->sentTime - sent_time);
        const std::uint32_t earlier =
            c->sendAttempts > 1 ? c->roundTripTimeout + 100u * c->sendAttempts : 0;
        if (age <= earlier) return true;
    }
    return false;
}

// An acknowledgement of a reliable command the host sent (or is about to
// send again) and has not seen acknowledged.
bool acknowledges_sent(ENetPeer& peer, const std::uint8_t* command) {
    const std::uint8_t channel = command[1];
    const std::uint16_t rseq =
        wire16(command + offsetof(ENetProtocolAcknowledge, receivedReliableSequenceNumber));
    const std::uint16_t sent =
        wire16(command + offsetof(ENetProtocolAcknowledge, receivedSentTime));
    return names_command(peer.sentReliableCommands, channel, rseq, sent) ||
           names_command(peer.outgoingCommands, channel, rseq, sent);
}

// Where a message command's data length lies; 0 for other commands.
std::size_t data_length_at(std::uint8_t number) {
    switch (number) {
        case ENET_PROTOCOL_COMMAND_SEND_RELIABLE:
            return offsetof(ENetProtocolSendReliable, dataLength);
        case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE:
            return offsetof(ENetProtocolSendUnreliable, dataLength);
        case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED:
            return offsetof(ENetProtocolSendUnsequenced, dataLength);
        case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT:
        case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT:
            return offsetof(ENetProtocolSendFragment, dataLength);
        default:
            return 0;
    }
}

Keep judge_send(ENetPeer& peer, std::uint8_t number, const std::uint8_t* command,
                std::span<const std::uint8_t> payload, const SendAdmit& admit) {
    SendCommand send;
    send.channel = command[1];
    send.reliable_seq = wire16(command + 2);
    send.reliable = number == ENET_PROTOCOL_COMMAND_SEND_RELIABLE;
    send.payload = payload;
    if (peer.channels == nullptr || send.channel >= peer.channelCount) return Keep::No;
    if (send.reliable && !enet_takes_as_new(peer.channels[send.channel], send.reliable_seq)) {
        return Keep::Yes;
    }
    return admit(send) ? Keep::Yes : Keep::No;
}

Keep judge(ENetPeer& peer, std::uint8_t number, const std::uint8_t* command,
           std::span<const std::uint8_t> payload, const SendAdmit& admit) {
    switch (number) {
        case ENET_PROTOCOL_COMMAND_ACKNOWLEDGE:
            return acknowledges_sent(peer, command) ? Keep::Yes : Keep::No;
        case ENET_PROTOCOL_COMMAND_PING:
            return Keep::Yes;
        // Acknowledged, as the client's ENet waits for that, but without
        // effect: the host has no bandwidth limit and sends only reliably.
        case ENET_PROTOCOL_COMMAND_DISCONNECT:
        case ENET_PROTOCOL_COMMAND_BANDWIDTH_LIMIT:
        case ENET_PROTOCOL_COMMAND_THROTTLE_CONFIGURE:
            return Keep::AsPing;
        case ENET_PROTOCOL_COMMAND_SEND_RELIABLE:
        case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE:
        case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED:
            return judge_send(peer, number, command, payload, admit);
        default:
            return Keep::No;
    }
}

}  // namespace

ENetPeer* addressed_peer(ENetHost& host) {
    if (host.receivedDataLength < kShortHeader) return nullptr;
    const std::uint16_t word = wire16(host.receivedData);
    const std::uint16_t id =
        word & ~(ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK);
    if (id >= host.peerCount) return nullptr;
    ENetPeer& peer = host.peers[id];
    if (peer.state == ENET_PEER_STATE_DISCONNECTED || peer.state == ENET_PEER_STATE_ZOMBIE) {
        return nullptr;
    }
    if (host.receivedAddress.host != peer.address.host ||
        host.receivedAddress.port != peer.address.port) {
        return nullptr;
    }
    const auto session = static_cast<std::uint8_t>((word & ENET_PROTOCOL_HEADER_SESSION_MASK) >>
                                                   ENET_PROTOCOL_HEADER_SESSION_SHIFT);
    if (peer.outgoingPeerID < ENET_PROTOCOL_MAXIMUM_PEER_ID && session != peer.incomingSessionID) {
        return nullptr;
    }
    return &peer;
}

bool filter_for_peer(ENetHost& host, ENetPeer& peer, const SendAdmit& admit) {
    std::uint8_t* data = host.receivedData;
    const std::size_t size = host.receivedDataLength;
    if (size < kShortHeader) return false;
    const std::uint16_t word = wire16(data);
    // The host has no decompressor: ENet drops such a datagram anyway.
    if (word & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) return false;
    const std::size_t header =
        word & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME ? sizeof(ENetProtocolHeader) : kShortHeader;
    if (size < header) return false;
    std::size_t read = header;
    std::size_t write = header;
    bool kept = false;
    // As ENet reads them: commands one after the other, up to the first
    // that is unknown or cut short, where ENet stops too.
    while (read + sizeof(ENetProtocolCommandHeader) <= size) {
        const std::uint8_t number = data[read] & ENET_PROTOCOL_COMMAND_MASK;
        if (number == ENET_PROTOCOL_COMMAND_NONE || number >= ENET_PROTOCOL_COMMAND_COUNT) break;
        const std::size_t fixed = enet_protocol_command_size(number);
        if (read + fixed > size) break;
        std::size_t total = fixed;
        if (const std::size_t at = data_length_at(number); at != 0) {
            total += wire16(data + read + at);
            if (read + total > size) break;
        }
        const std::span<const std::uint8_t> payload(data + read + fixed, total - fixed);
        switch (judge(peer, number, data + read, payload, admit)) {
            case Keep::Yes:
                std::memmove(data + write, data + read, total);
                write += total;
                kept = true;
                break;
            case Keep::AsPing: {
                const auto flags =
                    static_cast<std::uint8_t>(data[read] & ~ENET_PROTOCOL_COMMAND_MASK);
                std::memmove(data + write, data + read, sizeof(ENetProtocolPing));
                data[write] = static_cast<std::uint8_t>(flags | ENET_PROTOCOL_COMMAND_PING);
                write += sizeof(ENetProtocolPing);
                kept = true;
                break;
            }
            case Keep::No:
                break;
        }
        read += total;
    }
    host.receivedDataLength = write;
    return kept;
}

}  // namespace strevalix_host::control
