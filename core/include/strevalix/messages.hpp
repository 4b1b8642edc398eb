// strevalix/1 control-stream messages: the session handshake (Hello, Welcome,
// Start), the in-session control messages and the PIN pairing messages.
//
// Every body is one framed message of the control stream. Integers are
// little-endian. Decoders either return a whole message or an InvalidArg
// error with a fixed text; they never return a partly decoded message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "strevalix/config.hpp"
#include "strevalix/error.hpp"

namespace strevalix {

using ByteView = std::span<const std::uint8_t>;

// Core ABI version: sent in every Welcome, required in every Hello.
inline constexpr std::uint32_t kAbiVersion = 2;

// Magic of the handshake messages and of the control-message family.
inline constexpr char kSessionMagic[5] = "QVZ1";
inline constexpr char kControlMagic[5] = "QVZc";

// "Mode { width: 1920, height: 1080, refresh_hz: 60 }", the form used in log lines.
std::string to_string(const Mode& mode);

// ---------------------------------------------------------------------------
// Gamepad kind preference.

class GamepadPref {
  public:
    enum Kind : std::uint8_t {
        Auto = 0,
        Xbox360 = 1,
        DualSense = 2,
        XboxOne = 3,
        DualShock4 = 4,
        SteamController = 5,
        SteamDeck = 6,
    };

    constexpr GamepadPref(Kind k = Auto) : kind_(k) {}  // NOLINT(google-explicit-constructor)

    constexpr Kind kind() const { return kind_; }
    constexpr std::uint8_t value() const { return kind_; }
    constexpr bool operator==(const GamepadPref&) const = default;

    // The wire value 0..6; anything else is no value.
    static std::optional<GamepadPref> from_u8(std::uint8_t v);
    // One of the accepted words, after trimming Unicode white space and
    // lower-casing ASCII letters ("PS5 " -> DualSense); anything else is no value.
    static std::optional<GamepadPref> from_name(std::string_view name);

  private:
    Kind kind_;
};

// ---------------------------------------------------------------------------
// Session handshake.

// Compositor wish of a Hello and compositor of a Welcome: 0 none (host decides),
// 1 KWin, 2 wlroots, 3 Mutter, 4 gamescope.
inline constexpr std::uint8_t kCompositorCount = 5;

// Hello::video_caps bits.
inline constexpr std::uint8_t kVideoCaps10Bit = 1u << 0;
inline constexpr std::uint8_t kVideoCaps444 = 1u << 2;

// Client to host: the requested mode, preferences and capabilities.
struct Hello {
    std::uint32_t abi_version = kAbiVersion;
    Mode mode;
    std::uint8_t compositor = 0;  // 0..4, see kCompositorCount
    std::uint8_t gamepad = 0;     // GamepadPref value, 0 = no wish
    std::uint32_t bitrate_kbps = 0;
    std::optional<std::string> device_name;  // 1..64 bytes of UTF-8
    std::optional<std::string> launch_id;    // 1..128 bytes of UTF-8
    std::uint8_t video_caps = 0;
    std::uint8_t audio_channels = 2;  // 2, 6 or 8

    static constexpr std::size_t kMinSize = 20;
    static constexpr std::size_t kMaxDeviceName = 64;
    static constexpr std::size_t kMaxLaunchId = 128;

    // Tolerant decode: only the first 20 bytes are required; out-of-range
    // optional values fall back to their defaults. Error: "bad Hello".
    static Result<Hello> decode(ByteView body);
    // The full layout. Error "bad Hello" when a present text is empty, too
    // long or not UTF-8.
    Result<std::vector<std::uint8_t>> encode() const;

    bool operator==(const Hello&) const = default;
};

// The Welcome's transfer characteristics and chroma format: their ITU-T
// H.273 code points.
enum class Transfer : std::uint8_t { kBt709 = 1, kPq = 16, kHlg = 18 };
enum class ChromaFormat : std::uint8_t { k420 = 1, k444 = 3 };

// Host to client: everything the client needs to receive the stream.
// The key is wiped when the record is destroyed.
struct Welcome {
    static constexpr std::size_t kSize = 66;

    std::uint32_t abi_version = kAbiVersion;
    std::uint16_t udp_port = 0;
    Mode mode;
    std::uint8_t gf16 = 1;
    std::uint8_t recovery_pct = 10;
    std::uint16_t max_data_per_block = 4096;
    std::uint16_t shard_payload = 1452;
    std::uint8_t encrypt = 1;
    std::array<std::uint8_t, 16> key{};
    std::uint32_t nonce_salt = 0;
    std::uint32_t test_frames = 0;
    std::uint8_t compositor = 0;
    std::uint8_t gamepad = 0;
    std::uint32_t bitrate_kbps = 0;
    std::uint8_t bit_depth = 8;
    std::uint8_t color_primaries = 1;
    std::uint8_t transfer = 1;  // a Transfer
    std::uint8_t matrix = 1;
    std::uint8_t full_range = 0;
    std::uint8_t chroma_format = 1;  // a ChromaFormat
    std::uint8_t audio_channels = 2;

    Welcome() = default;
    Welcome(const Welcome&) = default;
    Welcome& operator=(const Welcome&) = default;
    ~Welcome() { secure_wipe(key.data(), key.size()); }

    // Sets bit_depth (8 or 10) and the colour description that goes with it:
    // BT.709 for 8-bit; BT.2020 primaries, PQ transfer, BT.2020 NCL matrix for 10-bit.
    void set_bit_depth(std::uint8_t depth);
    // PQ or HLG: a high dynamic range stream.
    bool hdr_transfer() const {
        return transfer == std::to_underlying(Transfer::kPq) ||
               transfer == std::to_underlying(Transfer::kHlg);
    }
    bool yuv444() const { return chroma_format == std::to_underlying(ChromaFormat::k444); }

    // The media session configuration both ends build from these values.
    Config to_config(Role role) const;

    // The 66-byte body; it holds the session key, so wipe it after sending.
    std::array<std::uint8_t, kSize> encode() const;
    // Exactly 66 bytes with the magic. Error: "bad Welcome".
    static Result<Welcome> decode(ByteView body);

    bool operator==(const Welcome&) const = default;
};

// Maximum frame size of a session configured from a Welcome.
inline constexpr std::size_t kWelcomeMaxFrameBytes = 64u * 1024u * 1024u;

// Client to host: the client's UDP port for the media data plane.
struct Start {
    static constexpr std::size_t kSize = 6;
    std::uint16_t udp_port = 0;

    std::array<std::uint8_t, kSize> encode() const;
    // At least 6 bytes with the magic; later bytes are ignored. Error: "bad Start".
    static Result<Start> decode(ByteView body);
};

// ---------------------------------------------------------------------------
// Control messages (magic "QVZc" and a type byte; each has one fixed length).

namespace control_type {
inline constexpr std::uint8_t kReconfigure = 0x01;
inline constexpr std::uint8_t kReconfigureReply = 0x02;
inline constexpr std::uint8_t kKeyframeRequest = 0x03;
inline constexpr std::uint8_t kLossReport = 0x04;
inline constexpr std::uint8_t kPairRequest = 0x10;
inline constexpr std::uint8_t kPairChallenge = 0x11;
inline constexpr std::uint8_t kPairProof = 0x12;
inline constexpr std::uint8_t kPairResult = 0x13;
inline constexpr std::uint8_t kProbeRequest = 0x20;
inline constexpr std::uint8_t kProbeResult = 0x21;
inline constexpr std::uint8_t kClockProbe = 0x30;
inline constexpr std::uint8_t kClockReply = 0x31;
}  // namespace control_type

// Client to host: switch to another display mode. Error: "bad Reconfigure".
struct Reconfigure {
    static constexpr std::size_t kSize = 17;
    Mode mode;
    std::array<std::uint8_t, kSize> encode() const;
    static Result<Reconfigure> decode(ByteView body);
    bool operator==(const Reconfigure&) const = default;
};

// Host to client: whether the mode was taken, and the mode in force.
// Error: "bad ReconfigureReply".
struct ReconfigureReply {
    static constexpr std::size_t kSize = 18;
    bool accepted = false;
    Mode mode;
    std::array<std::uint8_t, kSize> encode() const;
    static Result<ReconfigureReply> decode(ByteView body);
    bool operator==(const ReconfigureReply&) const = default;
};

// Client to host: produce a keyframe. Error: "bad KeyframeRequest".
struct KeyframeRequest {
    static constexpr std::size_t kSize = 5;
    std::array<std::uint8_t, kSize> encode() const;
    static Result<KeyframeRequest> decode(ByteView body);
    bool operator==(const KeyframeRequest&) const = default;
};

// Client to host: measured packet loss in parts per million. Error: "bad LossReport".
struct LossReport {
    static constexpr std::size_t kSize = 9;
    std::uint32_t loss_ppm = 0;
    std::array<std::uint8_t, kSize> encode() const;
    static Result<LossReport> decode(ByteView body);
    bool operator==(const LossReport&) const = default;
};

// Client to host: run a bandwidth probe burst. Error: "bad ProbeRequest".
struct ProbeRequest {
    static constexpr std::size_t kSize = 13;
    std::uint32_t target_kbps = 0;
    std::uint32_t duration_ms = 0;
    std::array<std::uint8_t, kSize> encode() const;
    static Result<ProbeRequest> decode(ByteView body);
    bool operator==(const ProbeRequest&) const = default;
};

// Host to client: what one probe burst sent. Error: "bad ProbeResult".
struct ProbeResult {
    static constexpr std::size_t kSize = 29;
    std::uint64_t bytes_sent = 0;
    std::uint32_t au_count = 0;
    std::uint32_t duration_ms = 0;
    std::uint32_t wire_packets_sent = 0;
    std::uint32_t send_dropped = 0;
    std::array<std::uint8_t, kSize> encode() const;
    static Result<ProbeResult> decode(ByteView body);
    bool operator==(const ProbeResult&) const = default;
};

// Client to host: a clock-offset probe. Error: "bad ClockProbe".
struct ClockProbe {
    static constexpr std::size_t kSize = 13;
    std::uint64_t client_value = 0;
    std::array<std::uint8_t, kSize> encode() const;
    static Result<ClockProbe> decode(ByteView body);
    bool operator==(const ClockProbe&) const = default;
};

// Host to client: the echoed probe value and the host's receive and send
// times (ns since the Unix epoch). Error: "bad ClockReply".
struct ClockReply {
    static constexpr std::size_t kSize = 29;
    std::uint64_t client_value = 0;
    std::uint64_t host_recv_ns = 0;
    std::uint64_t host_send_ns = 0;
    std::array<std::uint8_t, kSize> encode() const;
    static Result<ClockReply> decode(ByteView body);
    bool operator==(const ClockReply&) const = default;
};

// A control message the host accepts from a client during a session.
using ClientControlMessage =
    std::variant<Reconfigure, KeyframeRequest, LossReport, ProbeRequest, ClockProbe>;

// The host's in-session decoder. No value for every other body (another
// length, magic or type, a pairing message): the caller logs and skips it.
std::optional<ClientControlMessage> decode_control_message(ByteView body);

// ---------------------------------------------------------------------------
// PIN pairing messages.

// A SPAKE2 key confirmation (HMAC-SHA256).
using PairConfirmation = std::array<std::uint8_t, 32>;

// Client to host: the device name and the client's SPAKE2 message.
// Errors: "bad PairRequest", "bad PairRequest name", "truncated field",
// "field overruns message", "trailing bytes".
struct PairRequest {
    static constexpr std::size_t kMaxDeviceName = 64;
    std::string device_name;  // decoded with U+FFFD for invalid UTF-8; may be empty
    std::vector<std::uint8_t> spake2;

    static Result<PairRequest> decode(ByteView body);
    // Error "bad PairRequest name" for a name over 64 bytes, "bad PairRequest"
    // for a SPAKE2 message over 65,535 bytes.
    Result<std::vector<std::uint8_t>> encode() const;
    bool operator==(const PairRequest&) const = default;
};

// Host to client: the host's SPAKE2 message and its key confirmation.
// Error: "bad PairChallenge".
struct PairChallenge {
    std::vector<std::uint8_t> spake2;
    PairConfirmation host_confirmation{};

    // The body for a SPAKE2 message of the usual 33 bytes: 72 bytes.
    static std::vector<std::uint8_t> encode(std::span<const std::uint8_t, 33> spake2,
                                            const PairConfirmation& host_confirmation);
    static Result<PairChallenge> decode(ByteView body);
    bool operator==(const PairChallenge&) const = default;
};

// Client to host: the client's key confirmation. Error: "bad PairProof".
struct PairProof {
    static constexpr std::size_t kSize = 37;
    PairConfirmation client_confirmation{};
    std::array<std::uint8_t, kSize> encode() const;
    static Result<PairProof> decode(ByteView body);
    bool operator==(const PairProof&) const = default;
};

// Host to client: 1 = paired, 0 = rejected. Error: "bad PairResult".
struct PairResult {
    static constexpr std::size_t kSize = 6;
    bool paired = false;
    std::array<std::uint8_t, kSize> encode() const;
    static Result<PairResult> decode(ByteView body);
    bool operator==(const PairResult&) const = default;
};

}  // namespace strevalix
