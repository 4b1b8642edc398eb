// The GameStream control channel's readers of network bytes: a raw ENet
// datagram as the host reads it before ENet does (classified, and filtered
// as one for a connected peer), the sealed wrapper's shape and the plaintext
// control messages; and the replay window fed the input's words as sequence
// numbers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <enet/enet.h>

#include "gamestream/control/control_admission.hpp"
#include "gamestream/control/control_crypto.hpp"
#include "gamestream/control/control_message.hpp"
#include "gamestream/control/datagram_filter.hpp"
#include "gamestream/control/replay_window.hpp"

namespace {

using namespace strevalix_host::control;

// The datagram as one for a connected peer of two channels with nothing
// sent: the filter rewrites it in place, never longer, to what a second
// pass keeps whole.
void filter_twice(std::span<const std::uint8_t> in) {
    std::vector<std::uint8_t> buf(in.begin(), in.end());
    static ENetHost host;
    std::array<ENetChannel, 2> channels{};
    for (auto& c : channels) {
        enet_list_clear(&c.incomingReliableCommands);
        enet_list_clear(&c.incomingUnreliableCommands);
    }
    ENetPeer peer{};
    peer.state = ENET_PEER_STATE_CONNECTED;
    peer.channels = channels.data();
    peer.channelCount = channels.size();
    enet_list_clear(&peer.sentReliableCommands);
    enet_list_clear(&peer.outgoingCommands);
    host.receivedData = buf.data();
    host.receivedDataLength = buf.size();
    const SendAdmit admit = [&](const SendCommand& c) {
        if (c.payload.data() < buf.data() ||
            c.payload.data() + c.payload.size() > buf.data() + buf.size()) {
            __builtin_trap();
        }
        return !c.payload.empty() && c.payload[0] % 2 == 0;
    };
    if (!filter_for_peer(host, peer, admit)) return;
    const std::size_t once = host.receivedDataLength;
    if (once > in.size()) __builtin_trap();
    if (!filter_for_peer(host, peer, admit) || host.receivedDataLength != once) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    filter_twice(in);

    const auto view = classify_datagram(in);
    // A CONNECT is whole: a short header and the 48-byte command at least.
    if (view.kind == DatagramKind::Connect && size < 2 + 48) __builtin_trap();
    if (view.kind != DatagramKind::Connect && view.connect_data != 0) __builtin_trap();

    if (wrapper_well_formed(in)) {
        const std::size_t length = in[2] | std::size_t{in[3]} << 8;
        if (size < kWrapperMin || length + 4 != size) __builtin_trap();
        (void)wrapper_sequence(in);
    }
    (void)parse_control(in);

    ReplayWindow window;
    for (std::size_t at = 0; at + 4 <= size; at += 4) {
        const std::uint32_t seq = in[at] | std::uint32_t{in[at + 1]} << 8 |
                                  std::uint32_t{in[at + 2]} << 16 | std::uint32_t{in[at + 3]} << 24;
        if (!window.fresh(seq)) continue;
        window.accept(seq);
        if (window.fresh(seq)) __builtin_trap();  // taken once only
    }
    return 0;
}
