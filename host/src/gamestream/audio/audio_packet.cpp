/*
 * Builds the datagrams of the audio stream and reads and applies its gain. For each frame the
 * sender scales the samples with apply_gain, encodes them, seals the result with cbc_seal under
 * the IV from audio_iv when encryption is on, and wraps it with data_packet. For surround layouts
 * it gathers four payloads, which rs_parity and fec_packet turn into two parity packets. Parity
 * covers the payloads as sent, sealed if they were, without their RTP headers. Sequence numbers
 * and timestamps come from the caller; the only state kept here is the multiplication table.
 */
#include "gamestream/audio/audio_packet.hpp"
#include "util/free_with.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <memory>

#include <openssl/evp.h>

namespace strevalix_host::gsaudio {

namespace {

void put16(std::uint8_t* out, std::uint16_t v) {
    out[0] = static_cast<std::uint8_t>(v >> 8);
    out[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out + 2, static_cast<std::uint16_t>(v));
}

// Fills the 12 bytes of kRtpHeader, so the buffer must hold at least that many; the last four, the
// SSRC, stay zero.
void put_rtp(std::uint8_t* out, std::uint8_t type, std::uint16_t seq, std::uint32_t ts) {
    out[0] = 0x80;
    out[1] = type;
    put16(out + 2, seq);
    put32(out + 4, ts);
    put32(out + 8, 0);
}

// Shift-and-add multiplication in which addition is XOR. A product that outgrows eight bits is
// reduced at once: 0x80 times 2 gives 0x100, which becomes 0x1D.
std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
    unsigned product = 0, x = a;
    for (; b; b >>= 1) {
        if (b & 1) product ^= x;
        x <<= 1;
        if (x & 0x100) x ^= 0x11D;
    }
    return static_cast<std::uint8_t>(product);
}

constexpr std::array<std::array<std::uint8_t, kBlockData>, kBlockParity> kCoefficients{{
    {0x77, 0x40, 0x38, 0x0E},
    {0xC7, 0xA7, 0x0D, 0x6C},
}};

// One 256-byte product table per coefficient.
using MulTables = std::array<std::array<std::array<std::uint8_t, 256>, kBlockData>, kBlockParity>;

MulTables build_tables() {
    MulTables t{};
    for (std::size_t j = 0; j < kBlockParity; ++j) {
        for (std::size_t i = 0; i < kBlockData; ++i) {
            for (unsigned v = 0; v < 256; ++v) {
                t[j][i][v] = gf_mul(kCoefficients[j][i], static_cast<std::uint8_t>(v));
            }
        }
    }
    return t;
}

}  // namespace

std::array<std::uint8_t, 16> audio_iv(std::uint32_t key_id, std::uint16_t seq) {
    std::array<std::uint8_t, 16> iv{};
    // The sum wraps in 32 bits: key id 0xFFFFFFFF with sequence 1 gives 0.
    put32(iv.data(), key_id + seq);
    return iv;
}

Bytes cbc_seal(std::span<const std::uint8_t> plain, const Key& key,
               const std::array<std::uint8_t, 16>& iv) {
    // Padding is always added, so 20 bytes become 32 and 16 bytes also become 32.
    Bytes out(16 * (plain.size() / 16 + 1));
    std::unique_ptr<EVP_CIPHER_CTX, FreeWith<EVP_CIPHER_CTX_free>> ctx(EVP_CIPHER_CTX_new());
    int len = 0, tail = 0;
    const bool ok =
        ctx &&
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) == 1 &&
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(),
                          static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) == 1;
    // AES-CBC with a fresh context does not fail; without memory for one the
    // packet goes out empty and the client drops it.
    if (!ok) return {};
    out.resize(static_cast<std::size_t>(len + tail));
    return out;
}

Bytes data_packet(std::uint16_t seq, std::uint32_t timestamp,
                  std::span<const std::uint8_t> payload) {
    Bytes out(kRtpHeader + payload.size());
    put_rtp(out.data(), kAudioPayloadType, seq, timestamp);
    std::ranges::copy(payload, out.begin() + kRtpHeader);
    return out;
}

std::array<Bytes, kBlockParity> rs_parity(const std::array<Bytes, kBlockData>& shards) {
    // Built on the first call and shared by later ones.
    static const MulTables tables = build_tables();
    const std::size_t n = shards[0].size();
    std::array<Bytes, kBlockParity> parity{Bytes(n), Bytes(n)};
    for (std::size_t j = 0; j < kBlockParity; ++j) {
        for (std::size_t i = 0; i < kBlockData; ++i) {
            const auto& table = tables[j][i];
            // The length comes from the first shard alone, so a shorter one would be read past its
            // end; callers must check that the sizes match. Parity starts as zeros and gathers
            // each product by XOR.
            for (std::size_t k = 0; k < n; ++k) parity[j][k] ^= table[shards[i][k]];
        }
    }
    return parity;
}

Bytes fec_packet(std::uint8_t shard, std::uint16_t base_seq, std::uint32_t base_timestamp,
                 std::span<const std::uint8_t> parity) {
    Bytes out(kFecHeader + parity.size());
    // Parity is numbered after its block's data: base 8 and shard 1 give 13, wrapping at 16 bits.
    put_rtp(out.data(), kFecPayloadType, static_cast<std::uint16_t>(base_seq + kBlockData + shard),
            0);
    out[12] = shard;
    out[13] = kAudioPayloadType;
    put16(out.data() + 14, base_seq);
    put32(out.data() + 16, base_timestamp);
    put32(out.data() + 20, 0);
    std::ranges::copy(parity, out.begin() + kFecHeader);
    return out;
}

float parse_gain(std::optional<std::string_view> text) {
    if (!text || text->empty()) return 1.0f;
    std::string_view t = *text;
    // from_chars takes no plus sign.
    if (t.front() == '+') {
        t.remove_prefix(1);
        // Without this check "+-2" would pass as -2 once the plus is gone.
        if (t.empty() || t.front() == '+' || t.front() == '-') return 1.0f;
    }
    const std::string_view digits = t.front() == '-' ? t.substr(1) : t;
    if (digits.empty() ||
        !(std::isdigit(static_cast<unsigned char>(digits.front())) || digits.front() == '.')) {
        return 1.0f;  // inf, nan, blanks
    }
    float gain = 1.0f;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), gain);
    // Trailing text such as "1.5x" and values too large for a float such as "1e99" fall back to
    // 1.0.
    if (ec != std::errc{} || end != t.data() + t.size() || !std::isfinite(gain)) return 1.0f;
    return gain;
}

void apply_gain(std::span<float> samples, float gain) {
    // Samples beyond the range also pass unclamped here.
    if (gain == 1.0f) return;
    for (float& s : samples) s = std::clamp(s * gain, -1.0f, 1.0f);
}

}  // namespace strevalix_host::gsaudio
