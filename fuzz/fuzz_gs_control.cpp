// The GameStream control channel's readers of network bytes: a raw ENet
// datagram as the host reads it before ENet does, the sealed wrapper's shape
// and the plaintext control messages; and the replay window fed the input's
// words as sequence numbers.
#include <cstddef>
#include <cstdint>
#include <span>

#include "gamestream/control/control_admission.hpp"
#include "gamestream/control/control_crypto.hpp"
#include "gamestream/control/control_message.hpp"
#include "gamestream/control/replay_window.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace strevalix_host::control;
    const std::span<const std::uint8_t> in(data, size);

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
