/*
 * Opens and seals control messages with AES-128-GCM when the client's exact layout is not known
 * beforehand. A Scheme fixes four choices: key byte order, nonce form, tag position and whether
 * the header is authenticated. PeerCipher tries the candidates until one opens a packet, then
 * keeps that scheme for its later packets. HostSealer takes a client's scheme, changes the nonce
 * marker where there is one and numbers its own messages. Both directions share one wrapper: type,
 * length and sequence in little-endian, then tag and ciphertext in either order.
 */
#include "gamestream/control/control_crypto.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "strevalix/log.hpp"
#include "util/free_with.hpp"

namespace strevalix_host::control {

namespace {

constexpr const char* kCryptoLogTarget = "strevalix_host::gamestream::control";

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, FreeWith<EVP_CIPHER_CTX_free>>;

void put_u32(std::uint8_t* out, std::uint32_t v, bool big_endian) {
    for (int i = 0; i < 4; ++i) {
        const int shift = big_endian ? 24 - 8 * i : 8 * i;
        out[i] = static_cast<std::uint8_t>(v >> shift);
    }
}

std::uint32_t get_u32_le(const std::uint8_t* in) {
    return std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]} << 16 |
           std::uint32_t{in[3]} << 24;
}

// Works on a copy, so the caller's key keeps its order while candidates with both orders are
// tried.
Key oriented(const Key& key, bool reversed) {
    Key out = key;
    if (reversed) std::ranges::reverse(out);
    return out;
}

// Sets up CTX for AES-128-GCM with an IV of any length: a 12-byte IV is the
// standard one, others go through GHASH.
bool gcm_init(EVP_CIPHER_CTX* ctx, bool encrypt, const Key& key, const Bytes& iv) {
    const auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    // The order matters: the cipher must be chosen before the IV length can be set, and the length
    // must be set before the IV is read, or OpenSSL would take its default of 12 bytes.
    return init(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) ==
               1 &&
           init(ctx, nullptr, nullptr, key.data(), iv.data()) == 1;
}

// Nine nonce kinds times eight flag rows make 72. The order is the search order, and the first
// scheme that opens a packet wins, so moving entries can change which one is picked.
std::array<Scheme, 72> build_candidates() {
    using V2 = NonceKind::V2;
    const std::array<std::uint8_t, 2> cc{'C', 'C'}, hc{'H', 'C'}, ch{'C', 'H'};
    const std::array<NonceKind, 9> kinds{{
        {NonceKind::LegacyLowByte{}},
        {V2{false, cc}},
        {V2{false, hc}},
        {V2{false, ch}},
        {NonceKind::Legacy16Seq{false}},
        {V2{true, cc}},
        {V2{true, hc}},
        {V2{true, ch}},
        {NonceKind::Legacy16Seq{true}},
    }};
    // (key_rev, tag_first, aad)
    constexpr std::array<std::array<bool, 3>, 8> flags{{
        {false, true, false},
        {false, true, true},
        {false, false, false},
        {false, false, true},
        {true, true, false},
        {true, true, true},
        {true, false, false},
        {true, false, true},
    }};
    std::array<Scheme, 72> out{};
    std::size_t i = 0;
    for (const auto& kind : kinds) {
        // Flags vary fastest: index 9 is the second kind, little-endian V2 with marker CC,
        // combined with the second row, tag first and header authenticated.
        for (const auto& f : flags) out[i++] = Scheme{f[0], kind, f[1], f[2]};
    }
    return out;
}

}  // namespace

// V2 gives 12 bytes: the sequence in 0 to 3, zeros, then the marker in 10 and 11. The other kinds
// give 16 bytes. For sequence 0x102, little-endian forms start 02 01 00 00, while the low-byte
// form holds just 02.
Bytes NonceKind::nonce(std::uint32_t seq) const {
    if (const auto* v2 = std::get_if<V2>(&kind)) {
        Bytes iv(12, 0);
        put_u32(iv.data(), seq, v2->seq_be);
        iv[10] = v2->marker[0];
        iv[11] = v2->marker[1];
        return iv;
    }
    Bytes iv(16, 0);
    if (const auto* l16 = std::get_if<Legacy16Seq>(&kind)) {
        put_u32(iv.data(), seq, l16->seq_be);
    } else {
        iv[0] = static_cast<std::uint8_t>(seq);
    }
    return iv;
}

std::string debug_form(const NonceKind& kind) {
    if (const auto* v2 = std::get_if<NonceKind::V2>(&kind.kind)) {
        // The marker bytes print as numbers, so CC appears as [67, 67].
        return fmt::format("V2 {{ seq_be: {}, marker: [{}, {}] }}", v2->seq_be, v2->marker[0],
                           v2->marker[1]);
    }
    if (const auto* l16 = std::get_if<NonceKind::Legacy16Seq>(&kind.kind)) {
        return fmt::format("Legacy16Seq {{ seq_be: {} }}", l16->seq_be);
    }
    return "LegacyLowByte";
}

std::string debug_form(const Scheme& s) {
    return fmt::format("Scheme {{ key_rev: {}, nonce: {}, tag_first: {}, aad: {} }}", s.key_rev,
                       debug_form(s.nonce), s.tag_first, s.aad);
}

const std::array<Scheme, 72>& candidate_schemes() {
    // Built on the first call and shared afterwards; C++ makes this initialisation thread-safe.
    static const std::array<Scheme, 72> candidates = build_candidates();
    return candidates;
}

bool wrapper_well_formed(std::span<const std::uint8_t> packet) {
    if (packet.size() < kWrapperMin) return false;
    const std::size_t type = packet[0] | std::size_t{packet[1]} << 8;
    const std::size_t length = packet[2] | std::size_t{packet[3]} << 8;
    // The length field leaves out the type and itself, so a 60-byte packet must say 56. Truncated
    // packets and ones with trailing bytes both fail.
    return type == kWrapperType && length == packet.size() - 4;
}

std::uint32_t wrapper_sequence(std::span<const std::uint8_t> packet) {
    // Reads bytes 4 to 7 without a size check, so the caller must have checked the packet's length
    // first. The number is readable without the key but proves nothing until the packet opens.
    return get_u32_le(packet.data() + 4);
}

std::optional<Bytes> decrypt_control(std::span<const std::uint8_t> wrapper, const Key& key,
                                     const Scheme& scheme) {
    // Keeps the subtraction of the tag size below from wrapping around.
    if (wrapper.size() < kWrapperMin) return std::nullopt;
    const auto body = wrapper.subspan(8);
    const std::size_t n = body.size() - kTagSize;
    const auto tag = scheme.tag_first ? body.first(kTagSize) : body.last(kTagSize);
    const auto text = scheme.tag_first ? body.subspan(kTagSize) : body.first(n);

    CtxPtr ctx(EVP_CIPHER_CTX_new());
    const Bytes iv = scheme.nonce.nonce(get_u32_le(wrapper.data() + 4));
    if (!ctx || !gcm_init(ctx.get(), false, oriented(key, scheme.key_rev), iv)) return std::nullopt;
    int len = 0;
    // A null output buffer makes OpenSSL authenticate the four type and length bytes without
    // decrypting them. This has to come before the ciphertext.
    if (scheme.aad && EVP_DecryptUpdate(ctx.get(), nullptr, &len, wrapper.data(), 4) != 1) {
        return std::nullopt;
    }
    Bytes plain(n + kTagSize);  // room for the block the final call may write
    if (n != 0 &&
        EVP_DecryptUpdate(ctx.get(), plain.data(), &len, text.data(), static_cast<int>(n)) != 1) {
        return std::nullopt;
    }
    // OpenSSL takes the tag through a non-const pointer, hence the copy.
    std::array<std::uint8_t, kTagSize> tag_copy{};
    std::ranges::copy(tag, tag_copy.begin());
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag_copy.data()) != 1) {
        return std::nullopt;
    }
    int tail = 0;
    // The tag is verified here. Until this succeeds the decrypted bytes are unproven, so a failure
    // returns none of them.
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &tail) != 1) return std::nullopt;
    plain.resize(n);
    return plain;
}

// Costs up to 72 decryptions for a packet that nothing opens. The attempts count includes the one
// that succeeded, so a match on the first candidate reports 1.
std::optional<SchemeMatch> find_scheme(std::span<const std::uint8_t> wrapper, const Key& key) {
    if (wrapper.size() < kWrapperMin) return std::nullopt;
    std::size_t attempts = 0;
    for (const auto& scheme : candidate_schemes()) {
        ++attempts;
        if (auto plain = decrypt_control(wrapper, key, scheme)) {
            return SchemeMatch{scheme, std::move(*plain), attempts};
        }
    }
    return std::nullopt;
}

NonceKind host_nonce_kind(const NonceKind& client) {
    if (const auto* v2 = std::get_if<NonceKind::V2>(&client.kind)) {
        // Only the first marker byte is replaced: a client using CC gets kHostMarker followed by
        // C. Kinds without a marker pass through unchanged.
        return {NonceKind::V2{v2->seq_be, {kHostMarker, v2->marker[1]}}};
    }
    return client;
}

Bytes seal_control(std::span<const std::uint8_t> plaintext, const Key& key, const Scheme& scheme,
                   std::uint32_t seq) {
    const std::size_t n = plaintext.size();
    Bytes out(8 + kTagSize + n);
    // Counts the sequence, tag and text: with a 16-byte tag, 10 bytes of text give 30 in a 34-byte
    // wrapper.
    const auto length = static_cast<std::uint16_t>(4 + kTagSize + n);
    out[0] = kWrapperType & 0xff;
    out[1] = kWrapperType >> 8;
    out[2] = static_cast<std::uint8_t>(length);
    out[3] = static_cast<std::uint8_t>(length >> 8);
    // The wrapper's sequence is little-endian even when the nonce uses big-endian. The header must
    // be complete before encryption, which may authenticate its first four bytes.
    put_u32(out.data() + 4, seq, false);
    std::uint8_t* tag = scheme.tag_first ? out.data() + 8 : out.data() + 8 + n;
    std::uint8_t* text = scheme.tag_first ? out.data() + 8 + kTagSize : out.data() + 8;

    CtxPtr ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    std::array<std::uint8_t, kTagSize> block{};  // what the final call may write
    // The chain stops at the first failure. The tag can be fetched only after the final call, and
    // it goes straight into its place in the wrapper.
    const bool ok =
        ctx && gcm_init(ctx.get(), true, oriented(key, scheme.key_rev), scheme.nonce.nonce(seq)) &&
        (!scheme.aad || EVP_EncryptUpdate(ctx.get(), nullptr, &len, out.data(), 4) == 1) &&
        (n == 0 ||
         EVP_EncryptUpdate(ctx.get(), text, &len, plaintext.data(), static_cast<int>(n)) == 1) &&
        EVP_EncryptFinal_ex(ctx.get(), block.data(), &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
    // AES-GCM with a fresh context and a valid key and IV does not fail; an
    // OpenSSL that cannot allocate leaves an empty wrapper, which the client
    // drops.
    if (!ok) return {};
    return out;
}

std::optional<Bytes> PeerCipher::open(std::span<const std::uint8_t> packet, const Key& key,
                                      const std::function<bool()>& may_log) {
    std::optional<Bytes> plain;
    // Once a scheme is set, a packet that fails under it does not start a new search. Before that,
    // each failed packet leaves it unset and the next one searches again.
    if (scheme_) {
        plain = decrypt_control(packet, key, *scheme_);
    } else if (auto match = find_scheme(packet, key)) {
        scheme_ = match->scheme;
        SX_INFO(kCryptoLogTarget, "control: GCM scheme locked in",
                strevalix::log::kv("scheme", debug_form(*scheme_)));
        plain = std::move(match->plaintext);
    }
    if (plain) return plain;
    // The failure counter advances on every failure, and may_log is asked only when the counter
    // allows a line. An empty may_log sets no further limit.
    if (failures_.next() && (!may_log || may_log())) {
        SX_WARN(kCryptoLogTarget, "control: GCM decrypt failed",
                strevalix::log::kv("len", packet.size()),
                strevalix::log::kv("fails", failures_.count()));
    }
    return std::nullopt;
}

Bytes HostSealer::seal(std::span<const std::uint8_t> plaintext, const Key& key,
                       const Scheme& client) {
    Scheme host = client;
    host.nonce = host_nonce_kind(client.nonce);
    // The number advances even if sealing returns an empty wrapper, so a later message does not
    // reuse it with the same nonce.
    return seal_control(plaintext, key, host, seq_++);
}

}  // namespace strevalix_host::control
