// strevalix/1 QUIC datagrams: input, rich controller input and microphone
// audio from the client; audio, rumble, controller feedback and HDR metadata
// from the host. The first byte names the kind; integers are little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "strevalix/error.hpp"
#include "strevalix/input.hpp"

namespace strevalix {

namespace datagram_kind {
inline constexpr std::uint8_t kInput = 0xC8;      // client to host
inline constexpr std::uint8_t kAudio = 0xC9;      // host to client
inline constexpr std::uint8_t kRumble = 0xCA;     // host to client
inline constexpr std::uint8_t kMic = 0xCB;        // client to host
inline constexpr std::uint8_t kRichInput = 0xCC;  // client to host
inline constexpr std::uint8_t kHidOutput = 0xCD;  // host to client
inline constexpr std::uint8_t kHdrMeta = 0xCE;    // host to client
}  // namespace datagram_kind

// ---------------------------------------------------------------------------
// InputDatagram: kind byte, event kind, fields a..d. At least 18 bytes; later
// bytes are ignored.

inline constexpr std::size_t kInputDatagramSize = 18;

std::array<std::uint8_t, kInputDatagramSize> encode_input_datagram(const InputEvent& ev);
// No value unless the datagram is at least 18 bytes, starts with 0xC8 and its
// event kind is below 12.
std::optional<InputEvent> decode_input_datagram(std::span<const std::uint8_t> datagram);

// ---------------------------------------------------------------------------
// RichInput: extended controller input.

struct RichInput {
    // Subtype 1: a touch-surface contact; x, y span 0..65535 across the surface.
    struct Touch {
        static constexpr std::uint8_t kSubtype = 1;
        static constexpr std::size_t kMinSize = 9;
        std::uint8_t pad = 0;
        std::uint8_t finger = 0;  // 0 first contact, any other value second contact
        bool touching = false;
        std::uint16_t x = 0;
        std::uint16_t y = 0;
        bool operator==(const Touch&) const = default;
    };
    // Subtype 2: motion sensors: gyroscope x, y, z then accelerometer x, y, z.
    struct Motion {
        static constexpr std::uint8_t kSubtype = 2;
        static constexpr std::size_t kMinSize = 15;
        std::uint8_t pad = 0;
        std::array<std::int16_t, 6> values{};
        bool operator==(const Motion&) const = default;
    };
    // Subtype 3: a trackpad contact, centred on 0.
    struct Trackpad {
        static constexpr std::uint8_t kSubtype = 3;
        static constexpr std::size_t kMinSize = 12;
        static constexpr std::uint8_t kLeftSide = 1;  // any other side is the right trackpad
        std::uint8_t pad = 0;
        std::uint8_t side = 0;
        std::uint8_t finger = 0;
        bool touching = false;  // flags bit 0
        bool pressed = false;   // flags bit 1 (clicked)
        std::int16_t x = 0;
        std::int16_t y = 0;
        std::uint16_t reserved = 0;
        bool operator==(const Trackpad&) const = default;
    };

    std::variant<Touch, Motion, Trackpad> value;

    // The pad the input is for.
    std::uint8_t pad() const;

    // No value unless byte 0 is 0xCC and the datagram holds its subtype's layout.
    static std::optional<RichInput> decode(std::span<const std::uint8_t> datagram);
    std::vector<std::uint8_t> encode() const;

    bool operator==(const RichInput&) const = default;
};

// ---------------------------------------------------------------------------
// MicDatagram: 0xCB, a 12-byte header the host does not read, one Opus packet.

inline constexpr std::size_t kMicDatagramMinSize = 13;
inline constexpr std::size_t kMicOpusOffset = 13;

// ---------------------------------------------------------------------------
// Classification of a datagram arriving at the host.

// Microphone audio: one Opus packet (a view into the datagram).
struct MicAudio {
    std::span<const std::uint8_t> opus;
};

using HostDatagram = std::variant<MicAudio, RichInput, InputEvent>;

// In order: microphone audio, rich input, input event. No value for anything
// else, which the host drops silently.
std::optional<HostDatagram> classify_host_datagram(std::span<const std::uint8_t> datagram);

// ---------------------------------------------------------------------------
// AudioDatagram: 0xC9, u32 sequence, u64 timestamp (ns since the Unix epoch),
// one Opus packet of at most 4096 bytes.

inline constexpr std::size_t kAudioHeaderSize = 13;
inline constexpr std::size_t kMaxAudioOpus = 4096;

struct AudioDatagram {
    std::uint32_t sequence = 0;
    std::uint64_t timestamp_ns = 0;
    std::span<const std::uint8_t> opus;  // a view: of the caller's packet or the datagram

    // No value when the Opus packet is larger than 4096 bytes.
    std::optional<std::vector<std::uint8_t>> encode() const;
    // No value unless byte 0 is 0xC9 and the header is whole.
    static std::optional<AudioDatagram> decode(std::span<const std::uint8_t> datagram);
};

// ---------------------------------------------------------------------------
// RumbleDatagram: 0xCA, u16 pad, u16 low-frequency, u16 high-frequency strength.

struct RumbleDatagram {
    static constexpr std::size_t kSize = 7;
    std::uint16_t pad = 0;
    std::uint16_t low_freq = 0;
    std::uint16_t high_freq = 0;

    std::array<std::uint8_t, kSize> encode() const;
    static std::optional<RumbleDatagram> decode(std::span<const std::uint8_t> datagram);
    bool operator==(const RumbleDatagram&) const = default;
};

// ---------------------------------------------------------------------------
// HidOutput: feedback from a virtual pad to the client's controller.

struct HidOutput {
    // Subtype 1: light-bar colour. 6 bytes.
    struct Led {
        std::uint8_t pad = 0;
        std::uint8_t r = 0;
        std::uint8_t g = 0;
        std::uint8_t b = 0;
        bool operator==(const Led&) const = default;
    };
    // Subtype 2: player indicator lights, one bit each. 4 bytes.
    struct PlayerLeds {
        std::uint8_t pad = 0;
        std::uint8_t bits = 0;
        bool operator==(const PlayerLeds&) const = default;
    };
    // Subtype 3: an adaptive-trigger effect, bytes to the end of the datagram.
    struct Trigger {
        static constexpr std::uint8_t kLeft = 0;
        static constexpr std::uint8_t kRight = 1;
        std::uint8_t pad = 0;
        std::uint8_t which = 0;
        std::vector<std::uint8_t> effect;
        bool operator==(const Trigger&) const = default;
    };
    // Subtype 4: a trackpad haptic pulse train. 10 bytes.
    struct TrackpadHaptic {
        std::uint8_t pad = 0;
        std::uint8_t side = 0;
        std::uint16_t amplitude = 0;
        std::uint16_t period = 0;
        std::uint16_t count = 0;
        bool operator==(const TrackpadHaptic&) const = default;
    };

    std::variant<Led, PlayerLeds, Trigger, TrackpadHaptic> value;

    // 0xCD, the subtype and the fields in order; a Trigger's effect is
    // appended unchanged with no length field.
    std::vector<std::uint8_t> encode() const;
    // No value unless byte 0 is 0xCD, the subtype is known and, for the
    // fixed-size variants, the length is exact.
    static std::optional<HidOutput> decode(std::span<const std::uint8_t> datagram);

    bool operator==(const HidOutput&) const = default;
};

// ---------------------------------------------------------------------------
// HdrMetaDatagram: HDR10 static metadata (SMPTE ST 2086 / CTA-861.3 units).

struct HdrMetadata {
    // Display primaries (x, y) in units of 0.00002, in the order green, blue, red.
    std::array<std::array<std::uint16_t, 2>, 3> primaries{};
    std::array<std::uint16_t, 2> white_point{};
    std::uint32_t max_luminance = 0;                  // 0.0001 cd/m²
    std::uint32_t min_luminance = 0;                  // 0.0001 cd/m²
    std::uint16_t max_content_light_level = 0;        // cd/m²
    std::uint16_t max_frame_average_light_level = 0;  // cd/m²

    // BT.2020 primaries, D65 white, 1000 cd/m² mastering peak.
    static constexpr HdrMetadata baseline() {
        HdrMetadata m;
        m.primaries = {{{8500, 39850}, {6550, 2300}, {35400, 14600}}};
        m.white_point = {15635, 16450};
        m.max_luminance = 10'000'000;
        m.min_luminance = 1;
        m.max_content_light_level = 1000;
        m.max_frame_average_light_level = 400;
        return m;
    }

    bool operator==(const HdrMetadata&) const = default;
};

inline constexpr std::size_t kHdrMetaDatagramSize = 29;

std::array<std::uint8_t, kHdrMetaDatagramSize> encode_hdr_meta_datagram(const HdrMetadata& meta);
// No value unless the datagram is exactly 29 bytes and starts with 0xCE.
std::optional<HdrMetadata> decode_hdr_meta_datagram(std::span<const std::uint8_t> datagram);

}  // namespace strevalix
