// The datagram decoders on arbitrary bytes: the host's classification of an
// arriving datagram and the decoders of the host-to-client kinds. Decoded
// messages re-encode consistently.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "strevalix/datagram.hpp"

// Runs each decoder in turn over the same whole input and traps when a decoded value breaks a
// property that must hold: lengths that add up, fields in range, or bytes that encode back as they
// came. A refused input is passed over, so one input may be tried as several kinds. No state is
// kept between runs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace strevalix;
    const std::span<const std::uint8_t> dg(data, size);

    if (auto c = classify_host_datagram(dg)) {
        if (const auto* mic = std::get_if<MicAudio>(&*c)) {
            if (mic->opus.size() + kMicOpusOffset != size) __builtin_trap();
        } else if (const auto* rich = std::get_if<RichInput>(&*c)) {
            const auto again = rich->encode();
            // Compared as a message and not byte by byte, since the new encoding may be shorter
            // than the input, though never longer.
            if (again.size() > size || RichInput::decode(again) != *rich) __builtin_trap();
        } else {
            const auto& ev = std::get<InputEvent>(*c);
            if (ev.kind >= InputEvent::kKindCount) __builtin_trap();
            const auto again = encode_input_datagram(ev);
            // Only the length of the new encoding is compared, so input bytes after it are let
            // through; the rumble check below compares both lengths.
            if (!std::equal(again.begin(), again.end(), dg.begin())) __builtin_trap();
            if (ev.kind == InputEvent::GamepadAxis) {
                if (auto v = clamp_gamepad_axis(ev.a, ev.b);
                    v && (v->value < -32768 || v->value > 32767)) {
                    __builtin_trap();
                }
            }
            if (auto p = absolute_position(ev)) {
                // Positions count from 0, so a width of 1920 allows x from 0 to 1919.
                if (p->x < 0 || p->y < 0 || p->x >= p->size.width || p->y >= p->size.height) {
                    __builtin_trap();
                }
            }
        }
    }
    if (auto hid = HidOutput::decode(dg)) {
        if (hid->encode() != std::vector<std::uint8_t>(dg.begin(), dg.end())) __builtin_trap();
    }
    if (auto audio = AudioDatagram::decode(dg)) {
        if (audio->opus.size() + kAudioHeaderSize != size) __builtin_trap();
    }
    if (auto rumble = RumbleDatagram::decode(dg)) {
        const auto again = rumble->encode();
        if (!std::equal(again.begin(), again.end(), dg.begin(), dg.end())) __builtin_trap();
    }
    if (auto hdr = decode_hdr_meta_datagram(dg)) {
        const auto again = encode_hdr_meta_datagram(*hdr);
        if (!std::equal(again.begin(), again.end(), dg.begin(), dg.end())) __builtin_trap();
    }
    return 0;
}
