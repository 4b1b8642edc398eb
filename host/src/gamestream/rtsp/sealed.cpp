/*
 * Opens sealed requests and seals replies through OpenSSL's EVP calls. Both directions share one
 * header layout and build the IV from the sequence number and a byte naming the sender, so a
 * request and a reply with the same number still get different IVs. No state is kept here:
 * refusing repeated request numbers and supplying a fresh number for each reply are left to the
 * caller.
 */
#include "gamestream/rtsp/sealed.hpp"

#include <algorithm>
#include <memory>

#include <openssl/evp.h>

#include "util/free_with.hpp"

namespace strevalix_host::rtsp {

namespace {

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, FreeWith<EVP_CIPHER_CTX_free>>;
using Iv = std::array<std::uint8_t, 12>;
constexpr std::size_t TAG_SIZE = 16;

// Needs at least four bytes. The cast to unsigned char stops a byte such as 0x80 from being
// sign-extended over the higher bits.
std::uint32_t get_be32(std::string_view bytes) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[i]);
    return v;
}

void put_be32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
}

Iv iv_of(std::uint32_t sequence, char origin) {
    Iv iv{};
    // Low byte first, unlike the header: sequence 258 (0x102) gives 02 01 00 00.
    for (std::size_t i = 0; i < 4; ++i) iv[i] = static_cast<std::uint8_t>(sequence >> (8 * i));
    iv[10] = static_cast<std::uint8_t>(origin);
    iv[11] = 'R';
    return iv;
}

const unsigned char* bytes_of(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

unsigned char* bytes_of(std::string& s) {
    return reinterpret_cast<unsigned char*>(s.data());
}

// The plaintext of `cipher` under `tag`, or nothing when it does not open.
std::optional<std::string> open(std::string_view cipher, std::string_view tag, const SealKey& key,
                                const Iv& iv) {
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    std::string plain(cipher.size() + TAG_SIZE, '\0');  // room for what the final call writes
    std::array<unsigned char, TAG_SIZE> tag_copy{};
    std::copy(tag.begin(), tag.end(), tag_copy.begin());
    int len = 0, tail = 0;
    // The order matters: the expected tag must be set before the final call, which is what
    // verifies it. Until that succeeds the decrypted bytes are unverified, so a failure returns
    // none of them.
    const bool opened =
        ctx &&
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), iv.data()) == 1 &&
        (cipher.empty() || EVP_DecryptUpdate(ctx.get(), bytes_of(plain), &len, bytes_of(cipher),
                                             static_cast<int>(cipher.size())) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag_copy.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), bytes_of(plain) + len, &tail) == 1;
    if (!opened) return std::nullopt;
    plain.resize(cipher.size());
    return plain;
}

}  // namespace

Result<std::optional<OpenedRecord>> take_sealed(std::string_view buffer, const SealKey& key,
                                                std::size_t limit) {
    if (buffer.size() < SEALED_HEADER) return std::nullopt;
    const std::uint32_t type_and_length = get_be32(buffer);
    if ((type_and_length & SEALED_BIT) == 0) return err("RTSP request is not sealed");
    const std::size_t length = type_and_length & ~SEALED_BIT;
    // Judged before the body is awaited, so an impossible length fails at once instead of leaving
    // the caller waiting for more bytes.
    if (length == 0 || length > limit) return errf("RTSP sealed length {} out of range", length);
    // The subtraction cannot wrap, because the buffer was found above to hold a full header.
    if (buffer.size() - SEALED_HEADER < length) return std::nullopt;
    OpenedRecord record;
    // The number is sent in clear, but it feeds the IV, so an altered one makes the tag check
    // fail.
    record.sequence = get_be32(buffer.substr(4));
    auto plain = open(buffer.substr(SEALED_HEADER, length), buffer.substr(8, TAG_SIZE), key,
                      iv_of(record.sequence, 'C'));
    if (!plain) return err("RTSP request does not open under the launch key");
    record.plaintext = std::move(*plain);
    return record;
}

std::string seal_reply(std::string_view plaintext, const SealKey& key, std::uint32_t sequence) {
    std::string out;
    // The plaintext must be shorter than 2^31 bytes, or its length would run into the seal bit.
    put_be32(out, SEALED_BIT | static_cast<std::uint32_t>(plaintext.size()));
    put_be32(out, sequence);
    out.append(TAG_SIZE, '\0');
    out.append(plaintext.size() + TAG_SIZE, '\0');  // room for what the final call writes
    const Iv iv = iv_of(sequence, 'H');
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    int len = 0, tail = 0;
    // Taken after the last append, since a reallocation would leave the pointer dangling.
    unsigned char* cipher = bytes_of(out) + SEALED_HEADER;
    const bool sealed =
        ctx &&
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), iv.data()) == 1 &&
        (plaintext.empty() || EVP_EncryptUpdate(ctx.get(), cipher, &len, bytes_of(plaintext),
                                                static_cast<int>(plaintext.size())) == 1) &&
        EVP_EncryptFinal_ex(ctx.get(), cipher + len, &tail) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, bytes_of(out) + 8) == 1;
    // AES-GCM with a fresh context does not fail but for want of memory: an
    // empty reply, which the client takes for a failed request.
    if (!sealed) return {};
    // Drops the spare room: for 100 bytes of plaintext, 140 bytes are cut to 124.
    out.resize(SEALED_HEADER + plaintext.size());
    return out;
}

}  // namespace strevalix_host::rtsp
