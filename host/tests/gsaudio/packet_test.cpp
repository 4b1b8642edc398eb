/*
 * Checks the audio packet helpers byte for byte against expected values worked out in the tests.
 * Sealed payloads go back through cbc_open, an OpenSSL decrypt kept apart from the code under
 * test, and parity goes through the solver in gsaudio_test, so a mistake shared by both directions
 * can't cancel out. The tests share no mutable state and can run in any order; key() returns the
 * same bytes on each call, which lets sealing and opening agree.
 */
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "gamestream/audio/audio_packet.hpp"
#include "rs_solver.hpp"

namespace {

using namespace strevalix_host::gsaudio;

Key key() {
    Key k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 11 + 3);
    return k;
}

Bytes cbc_open(const Bytes& c, const std::array<std::uint8_t, 16>& iv) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    // OpenSSL may write up to one block beyond the input length during an update, hence the 16
    // spare bytes; the resize below trims them.
    Bytes out(c.size() + 16);
    int len = 0, tail = 0;
    EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key().data(), iv.data());
    EVP_DecryptUpdate(ctx.get(), out.data(), &len, c.data(), static_cast<int>(c.size()));
    // The final step checks the padding, so a wrong key or IV normally ends here with an empty
    // result.
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1) return {};
    out.resize(static_cast<std::size_t>(len + tail));
    return out;
}

TEST(AudioPacket, IvFollowsKeyIdAndSequence) {
    using Iv = std::array<std::uint8_t, 16>;
    EXPECT_EQ(audio_iv(0x01020304, 0), (Iv{1, 2, 3, 4}));
    // The sum is stored big-endian in the first four bytes: 0x01020304 + 0xFFFF = 0x01030303.
    EXPECT_EQ(audio_iv(0x01020304, 65535), (Iv{1, 3, 3, 3}));
    const auto after_wrap = static_cast<std::uint16_t>(65535 + 1);
    EXPECT_EQ(audio_iv(0x01020304, after_wrap), audio_iv(0x01020304, 0));
    // A negative key id taken as its 32 bits; the sum wraps at 2^32.
    EXPECT_EQ(audio_iv(static_cast<std::uint32_t>(-1), 0), (Iv{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(audio_iv(static_cast<std::uint32_t>(-1), 2), (Iv{0, 0, 0, 1}));
}

TEST(AudioPacket, CbcPadsToTheNextWholeBlock) {
    for (std::size_t n : {0, 1, 15, 16, 17, 31, 32, 200}) {
        Bytes plain(n);
        for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
        const auto iv = audio_iv(5, static_cast<std::uint16_t>(n));
        const Bytes sealed = cbc_seal(plain, key(), iv);
        // A whole block of padding is added when the input already fills its last one: 15 bytes
        // seal to 16, but 16 seal to 32.
        EXPECT_EQ(sealed.size(), 16 * (n / 16 + 1)) << n;
        EXPECT_EQ(cbc_open(sealed, iv), plain) << n;
    }
}

TEST(AudioPacket, Headers) {
    const Bytes payload{0xAA, 0xBB};
    EXPECT_EQ(data_packet(0x1234, 0x01020304, payload),
              (Bytes{0x80, 97, 0x12, 0x34, 1, 2, 3, 4, 0, 0, 0, 0, 0xAA, 0xBB}));
    // The outer sequence is base + 4 + shard in 16 bits: 0xFFFC + 4 + 1 wraps to 1.
    EXPECT_EQ(fec_packet(1, 0xFFFC, 0x0A0B0C0D, payload),
              (Bytes{0x80, 127,  0x00, 0x01, 0,    0,    0,    0, 0, 0, 0, 0,    1,
                     97,   0xFF, 0xFC, 0x0A, 0x0B, 0x0C, 0x0D, 0, 0, 0, 0, 0xAA, 0xBB}));
}

TEST(AudioPacket, ParityRebuildsAnyOneLostShard) {
    // A lone 1 in shard 0 makes the parity equal that shard's two coefficients.
    EXPECT_EQ(rs_parity({Bytes{1}, Bytes{0}, Bytes{0}, Bytes{0}}),
              (std::array<Bytes, 2>{Bytes{0x77}, Bytes{0xC7}}));
    std::array<Bytes, 4> data;
    for (int i = 0; i < 4; ++i) {
        data[i].resize(48);
        for (std::size_t k = 0; k < 48; ++k)
            data[i][k] = static_cast<std::uint8_t>(k * 31 + i * 77);
    }
    const auto parity = rs_parity(data);
    for (int lost = 0; lost < 4; ++lost) {
        for (int row = 0; row < 2; ++row) {
            EXPECT_EQ(gsaudio_test::rebuild(data, lost, row, parity[row]), data[lost])
                << "lost " << lost << " row " << row;
        }
    }
}

TEST(AudioPacket, GainText) {
    struct Case {
        std::optional<std::string> text;
        float gain;
    };
    const std::vector<Case> cases{
        {std::nullopt, 1.0f}, {"", 1.0f},    {"abc", 1.0f},  {" 2", 1.0f},
        {"2 ", 1.0f},         {"2", 2.0f},   {"1.0", 1.0f},  {"+2", 2.0f},
        {"-0.5", -0.5f},      {".5", 0.5f},  {"1e-1", 0.1f}, {"inf", 1.0f},
        {"nan", 1.0f},        {"+-2", 1.0f}, {"2x", 1.0f},   {"0x2", 1.0f},
    };
    for (const auto& c : cases) {
        // The view points into the case's own string, which outlives the call.
        const auto view = c.text ? std::optional<std::string_view>(*c.text) : std::nullopt;
        EXPECT_FLOAT_EQ(parse_gain(view), c.gain) << (c.text ? *c.text : "(unset)");
    }
}

TEST(AudioPacket, GainScalesAndClips) {
    std::vector<float> s{0.25f, -0.25f, 0.75f, -0.75f, 1.0f};
    apply_gain(s, 2.0f);
    EXPECT_EQ(s, (std::vector<float>{0.5f, -0.5f, 1.0f, -1.0f, 1.0f}));
    // Unity gain leaves samples beyond ±1 unclipped.
    std::vector<float> loud{1.5f, -3.0f};
    apply_gain(loud, 1.0f);
    EXPECT_EQ(loud, (std::vector<float>{1.5f, -3.0f}));
}

}  // namespace
