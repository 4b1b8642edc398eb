/*
 * Packs typed input, audio, rumble, HID and HDR messages into datagrams and parses them back. Byte
 * 0 holds the datagram kind; rich input and HID output add a subtype in byte 1, which selects the
 * layout of the rest. Decoders test length and kind before they read a field and answer nullopt on
 * a mismatch, so a datagram can be offered to one decoder after another, as classify_host_datagram
 * does. Offsets are written out on both sides, so an encoder and its decoder must change together.
 */
#include "strevalix/datagram.hpp"

#include "msg_codec.hpp"

namespace strevalix {

using detail::get_u16;
using detail::get_u32;
using detail::get_u64;
using detail::put_u16;
using detail::put_u32;

namespace {
std::int16_t get_i16(std::span<const std::uint8_t> b, std::size_t at) {
    // The cast keeps the bit pattern, so 0xFFFE on the wire reads as -2.
    return static_cast<std::int16_t>(get_u16(b, at));
}
}  // namespace

// ---------------------------------------------------------------------------
// InputDatagram

std::array<std::uint8_t, kInputDatagramSize> encode_input_datagram(const InputEvent& ev) {
    std::array<std::uint8_t, kInputDatagramSize> b{};
    b[0] = datagram_kind::kInput;
    b[1] = ev.kind;
    // Behind the two kind bytes the four 32-bit fields start at 2, 6, 10 and 14, so the last one
    // ends with byte 17. ev.kind is written unchecked; the decoder refuses values from kKindCount
    // up.
    put_u32(&b[2], ev.a);
    put_u32(&b[6], ev.b);
    put_u32(&b[10], ev.c);
    put_u32(&b[14], ev.d);
    return b;
}

std::optional<InputEvent> decode_input_datagram(std::span<const std::uint8_t> dg) {
    // The length test comes first because the other two index into dg. A longer datagram is
    // accepted and its extra bytes are ignored.
    if (dg.size() < kInputDatagramSize || dg[0] != datagram_kind::kInput ||
        dg[1] >= InputEvent::kKindCount) {
        return std::nullopt;
    }
    return InputEvent{dg[1], get_u32(dg, 2), get_u32(dg, 6), get_u32(dg, 10), get_u32(dg, 14)};
}

// ---------------------------------------------------------------------------
// RichInput

std::uint8_t RichInput::pad() const {
    // The generic lambda is compiled for each alternative of the variant, so a new one needs a pad
    // member too.
    return std::visit([](const auto& v) { return v.pad; }, value);
}

std::optional<RichInput> RichInput::decode(std::span<const std::uint8_t> dg) {
    const std::size_t n = dg.size();
    // Both the kind and the subtype byte must exist before the switch reads dg[1].
    if (n < 2 || dg[0] != datagram_kind::kRichInput) return std::nullopt;
    switch (dg[1]) {
        case Touch::kSubtype: {
            // The subtype sizes are minimums: extra bytes at the end are ignored, unlike in
            // HidOutput::decode, where the fixed layouts need an exact length.
            if (n < Touch::kMinSize) return std::nullopt;
            // A non-zero byte 4 counts as touching, though encode writes only 0 or 1.
            return RichInput{Touch{dg[2], dg[3], dg[4] != 0, get_u16(dg, 5), get_u16(dg, 7)}};
        }
        case Motion::kSubtype: {
            if (n < Motion::kMinSize) return std::nullopt;
            Motion m;
            m.pad = dg[2];
            // The values follow the pad byte without gaps: value 0 at offset 3, value 1 at 5,
            // value 2 at 7 and so on.
            for (std::size_t i = 0; i < m.values.size(); ++i) m.values[i] = get_i16(dg, 3 + 2 * i);
            return RichInput{m};
        }
        case Trackpad::kSubtype: {
            if (n < Trackpad::kMinSize) return std::nullopt;
            Trackpad t;
            t.pad = dg[2];
            t.side = dg[3];
            t.finger = dg[4];
            // Bit 0 is touching and bit 1 pressed, so 0x03 sets both and 0x02 only pressed. The
            // other bits are ignored.
            t.touching = (dg[5] & 0x01) != 0;
            t.pressed = (dg[5] & 0x02) != 0;
            t.x = get_i16(dg, 6);
            t.y = get_i16(dg, 8);
            t.reserved = get_u16(dg, 10);
            return RichInput{t};
        }
        default:
            return std::nullopt;
    }
}

std::vector<std::uint8_t> RichInput::encode() const {
    detail::Writer w(Motion::kMinSize);
    w.u8(datagram_kind::kRichInput);
    if (const auto* t = std::get_if<Touch>(&value)) {
        w.u8(Touch::kSubtype);
        w.u8(t->pad);
        w.u8(t->finger);
        w.u8(t->touching ? 1 : 0);
        w.u16(t->x);
        w.u16(t->y);
    } else if (const auto* m = std::get_if<Motion>(&value)) {
        w.u8(Motion::kSubtype);
        w.u8(m->pad);
        // Going through the unsigned type keeps the bits: -2 is written as 0xFFFE, which get_i16
        // turns back into -2.
        for (std::int16_t v : m->values) w.u16(static_cast<std::uint16_t>(v));
    } else {
        // Takes whatever is neither Touch nor Motion. A further alternative needs its own branch
        // before this one, or std::get throws.
        const auto& p = std::get<Trackpad>(value);
        w.u8(Trackpad::kSubtype);
        w.u8(p.pad);
        w.u8(p.side);
        w.u8(p.finger);
        w.u8(static_cast<std::uint8_t>((p.touching ? 0x01 : 0) | (p.pressed ? 0x02 : 0)));
        w.u16(static_cast<std::uint16_t>(p.x));
        w.u16(static_cast<std::uint16_t>(p.y));
        w.u16(p.reserved);
    }
    return w.take();
}

// ---------------------------------------------------------------------------
// Classification

std::optional<HostDatagram> classify_host_datagram(std::span<const std::uint8_t> dg) {
    // A microphone datagram that is too short falls through to the decoders below, which test for
    // their own kind bytes.
    if (dg.size() >= kMicDatagramMinSize && dg[0] == datagram_kind::kMic) {
        // Hands on only the bytes from kMicOpusOffset. kMicDatagramMinSize must not be smaller
        // than that offset, or subspan would start past the end.
        return MicAudio{dg.subspan(kMicOpusOffset)};
    }
    if (auto rich = RichInput::decode(dg)) return std::move(*rich);
    if (auto ev = decode_input_datagram(dg)) return *ev;
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// AudioDatagram

std::optional<std::vector<std::uint8_t>> AudioDatagram::encode() const {
    // An oversized payload is refused rather than cut, which makes this the one encoder here that
    // can fail.
    if (opus.size() > kMaxAudioOpus) return std::nullopt;
    detail::Writer w(kAudioHeaderSize + opus.size());
    w.u8(datagram_kind::kAudio);
    w.u32(sequence);
    w.u64(timestamp_ns);
    w.bytes(opus);
    return w.take();
}

std::optional<AudioDatagram> AudioDatagram::decode(std::span<const std::uint8_t> dg) {
    if (dg.size() < kAudioHeaderSize || dg[0] != datagram_kind::kAudio) return std::nullopt;
    // The sequence fills bytes 1 to 4 and the timestamp bytes 5 to 12. A datagram that ends with
    // its header decodes to an empty payload, and kMaxAudioOpus is not applied on this side.
    return AudioDatagram{get_u32(dg, 1), get_u64(dg, 5), dg.subspan(kAudioHeaderSize)};
}

// ---------------------------------------------------------------------------
// RumbleDatagram

std::array<std::uint8_t, RumbleDatagram::kSize> RumbleDatagram::encode() const {
    std::array<std::uint8_t, kSize> b{};
    b[0] = datagram_kind::kRumble;
    put_u16(&b[1], pad);
    put_u16(&b[3], low_freq);
    put_u16(&b[5], high_freq);
    return b;
}

std::optional<RumbleDatagram> RumbleDatagram::decode(std::span<const std::uint8_t> dg) {
    // The length must match exactly here. The kind byte and three 16-bit fields at 1, 3 and 5 take
    // 7 bytes.
    if (dg.size() != kSize || dg[0] != datagram_kind::kRumble) return std::nullopt;
    return RumbleDatagram{get_u16(dg, 1), get_u16(dg, 3), get_u16(dg, 5)};
}

// ---------------------------------------------------------------------------
// HidOutput

namespace hid_subtype {
// These numbers go over the wire and are shared by encode and decode below, so changing one breaks
// peers that use the old value.
constexpr std::uint8_t kLed = 1;
constexpr std::uint8_t kPlayerLeds = 2;
constexpr std::uint8_t kTrigger = 3;
constexpr std::uint8_t kTrackpadHaptic = 4;
}  // namespace hid_subtype

std::vector<std::uint8_t> HidOutput::encode() const {
    detail::Writer w(16);
    w.u8(datagram_kind::kHidOutput);
    if (const auto* led = std::get_if<Led>(&value)) {
        w.u8(hid_subtype::kLed);
        w.u8(led->pad);
        w.u8(led->r);
        w.u8(led->g);
        w.u8(led->b);
    } else if (const auto* p = std::get_if<PlayerLeds>(&value)) {
        w.u8(hid_subtype::kPlayerLeds);
        w.u8(p->pad);
        w.u8(p->bits);
    } else if (const auto* t = std::get_if<Trigger>(&value)) {
        w.u8(hid_subtype::kTrigger);
        w.u8(t->pad);
        w.u8(t->which);
        // The effect has no length field: decode takes everything from byte 4 to the end as the
        // effect, so nothing may be written after it.
        w.bytes(t->effect);
    } else {
        const auto& h = std::get<TrackpadHaptic>(value);
        w.u8(hid_subtype::kTrackpadHaptic);
        w.u8(h.pad);
        w.u8(h.side);
        w.u16(h.amplitude);
        w.u16(h.period);
        w.u16(h.count);
    }
    return w.take();
}

std::optional<HidOutput> HidOutput::decode(std::span<const std::uint8_t> dg) {
    const std::size_t n = dg.size();
    if (n < 2 || dg[0] != datagram_kind::kHidOutput) return std::nullopt;
    switch (dg[1]) {
        case hid_subtype::kLed:
            // Kind, subtype, pad and three colour bytes make 6.
            if (n != 6) return std::nullopt;
            return HidOutput{Led{dg[2], dg[3], dg[4], dg[5]}};
        case hid_subtype::kPlayerLeds:
            if (n != 4) return std::nullopt;
            return HidOutput{PlayerLeds{dg[2], dg[3]}};
        case hid_subtype::kTrigger:
            // Exactly 4 bytes is valid and gives a trigger with an empty effect.
            if (n < 4) return std::nullopt;
            return HidOutput{
                Trigger{dg[2], dg[3], std::vector<std::uint8_t>(dg.begin() + 4, dg.end())}};
        case hid_subtype::kTrackpadHaptic:
            // Four single bytes and three 16-bit fields make 10.
            if (n != 10) return std::nullopt;
            return HidOutput{
                TrackpadHaptic{dg[2], dg[3], get_u16(dg, 4), get_u16(dg, 6), get_u16(dg, 8)}};
        default:
            return std::nullopt;
    }
}

// ---------------------------------------------------------------------------
// HdrMetaDatagram

std::array<std::uint8_t, kHdrMetaDatagramSize> encode_hdr_meta_datagram(const HdrMetadata& m) {
    std::array<std::uint8_t, kHdrMetaDatagramSize> b{};
    b[0] = datagram_kind::kHdrMeta;
    for (std::size_t i = 0; i < 3; ++i) {
        // Each primary takes 4 bytes, its two coordinates at 1 + 4i and 3 + 4i. For i = 2 these
        // are 9 and 11, so the primaries end just before the white point at 13.
        put_u16(&b[1 + 4 * i], m.primaries[i][0]);
        put_u16(&b[3 + 4 * i], m.primaries[i][1]);
    }
    put_u16(&b[13], m.white_point[0]);
    put_u16(&b[15], m.white_point[1]);
    put_u32(&b[17], m.max_luminance);
    put_u32(&b[21], m.min_luminance);
    put_u16(&b[25], m.max_content_light_level);
    put_u16(&b[27], m.max_frame_average_light_level);
    return b;
}

std::optional<HdrMetadata> decode_hdr_meta_datagram(std::span<const std::uint8_t> dg) {
    // Another exact length: the last field starts at 27 and is 2 bytes long, so the layout covers
    // 29 bytes.
    if (dg.size() != kHdrMetaDatagramSize || dg[0] != datagram_kind::kHdrMeta) return std::nullopt;
    HdrMetadata m;
    for (std::size_t i = 0; i < 3; ++i) {
        m.primaries[i] = {get_u16(dg, 1 + 4 * i), get_u16(dg, 3 + 4 * i)};
    }
    m.white_point = {get_u16(dg, 13), get_u16(dg, 15)};
    m.max_luminance = get_u32(dg, 17);
    m.min_luminance = get_u32(dg, 21);
    m.max_content_light_level = get_u16(dg, 25);
    m.max_frame_average_light_level = get_u16(dg, 27);
    return m;
}

}  // namespace strevalix
