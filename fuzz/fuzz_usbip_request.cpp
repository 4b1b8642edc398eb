// The USB/IP request decoder on arbitrary bytes, decoded request after
// request as a connection would: a decoded request never takes more bytes
// than were given, an incomplete one asks for more than it has and never
// for more than the bounded lengths allow, and a decoded submit's parts add
// up to its size.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "usbip_sim/usbip_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace strevalix_host::usbip;
    constexpr std::size_t kLargest =
        kUrbHeaderSize + kMaxTransferLength + kIsoDescriptorSize * kMaxIsoPackets;
    std::span<const std::uint8_t> rest(data, size);
    while (!rest.empty()) {
        auto step = decode_request(rest);
        if (!step) break;
        if (const auto* need = std::get_if<std::size_t>(&*step)) {
            if (*need <= rest.size() || *need > kLargest) __builtin_trap();
            break;
        }
        const auto& d = std::get<Decoded>(*step);
        if (d.size == 0 || d.size > rest.size()) __builtin_trap();
        if (const auto* s = std::get_if<CmdSubmit>(&d.command)) {
            if (kUrbHeaderSize + s->data.size() + s->iso_packets.size() != d.size) __builtin_trap();
            if (s->header.direction == 1 && !s->data.empty()) __builtin_trap();
        }
        rest = rest.subspan(d.size);
    }
    return 0;
}
