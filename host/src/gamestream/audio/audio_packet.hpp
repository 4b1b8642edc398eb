// The datagrams of the GameStream audio stream: RTP packets of payload type
// 97 carrying one Opus packet each (AES-128-CBC sealed when the client asked
// for it), and for surround layouts two Reed-Solomon parity packets of
// payload type 127 after every block of four. Integers are big-endian.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace strevalix_host::gsaudio {

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 16>;

inline constexpr std::uint8_t kAudioPayloadType = 97;
inline constexpr std::uint8_t kFecPayloadType = 127;
inline constexpr std::size_t kRtpHeader = 12;
inline constexpr std::size_t kFecHeader = 24;
inline constexpr std::size_t kBlockData = 4;
inline constexpr std::size_t kBlockParity = 2;

// The CBC IV of packet SEQ: key id + sequence (mod 2^32) big-endian, then 12
// zero bytes.
std::array<std::uint8_t, 16> audio_iv(std::uint32_t key_id, std::uint16_t seq);

// AES-128-CBC with PKCS#7 padding: 16 × (n / 16 + 1) bytes.
Bytes cbc_seal(std::span<const std::uint8_t> plain, const Key& key,
               const std::array<std::uint8_t, 16>& iv);

Bytes data_packet(std::uint16_t seq, std::uint32_t timestamp,
                  std::span<const std::uint8_t> payload);

// The two parity shards of four equally long shards over GF(2^8) (0x11D)
// with the fixed coefficient rows GameStream clients expect.
std::array<Bytes, kBlockParity> rs_parity(const std::array<Bytes, kBlockData>& shards);

// Parity packet SHARD (0 or 1) of the block that starts at BASE_SEQ.
Bytes fec_packet(std::uint8_t shard, std::uint16_t base_seq, std::uint32_t base_timestamp,
                 std::span<const std::uint8_t> parity);

// The gain text: a decimal number with an optional sign, fraction and
// exponent and nothing around it; anything else (or nothing) is 1.0.
float parse_gain(std::optional<std::string_view> text);
// Multiplies by GAIN and clamps to [-1, 1]; a gain of exactly 1 changes
// nothing.
void apply_gain(std::span<float> samples, float gain);

}  // namespace strevalix_host::gsaudio
