/*
 * Wraps OpenSSL's digest, cipher, signature and certificate calls for the pairing handshake.
 * Set-up and cipher failures throw, while verify_signature answers false and
 * read_client_certificate returns an error, since those two judge what a client sent. The key that
 * read_client_certificate hands out is the kind verify_signature expects. OpenSSL objects sit in
 * owning pointers, so each early return or throw frees them.
 */
#include "gamestream/state/pair_crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <stdexcept>

#include <fmt/format.h>

#include "gamestream/identity/cert.hpp"
#include "util/free_with.hpp"

namespace strevalix_host::pairing {

namespace {

// Serves both as the AES block size and as the AES-128 key length, which are the same 16 bytes.
constexpr std::size_t kBlock = 16;

using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, FreeWith<EVP_CIPHER_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, FreeWith<EVP_MD_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, FreeWith<X509_free>>;

// Shared by both directions. Data shorter than one block gives an empty result without touching
// the cipher, but a key of the wrong length throws even then.
Bytes ecb(ByteView key, ByteView data, bool encrypt) {
    if (key.size() != kBlock) throw std::invalid_argument("AES-128 needs a 16-byte key");
    // Integer division rounds down to whole blocks: 37 bytes give 37 / 16 * 16 = 32, and the last
    // 5 are ignored.
    const std::size_t whole = data.size() / kBlock * kBlock;
    Bytes out(whole);
    if (whole == 0) return out;
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // Padding is switched off before the update, because with it on OpenSSL would hold back the
    // last block when decrypting. With whole blocks and no padding the single update yields
    // everything, so no final call is needed and len must equal the input size.
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr,
                          encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &len, data.data(), static_cast<int>(whole)) != 1 ||
        static_cast<std::size_t>(len) != whole) {
        throw std::runtime_error("AES-128-ECB failed");
    }
    return out;
}

}  // namespace

// OPENSSL_cleanse is used because a plain memset on memory about to be dropped may be optimised
// away. It must run before clear(), which sets the size to zero.
template <class T>
void Wiped<T>::wipe(T& value) noexcept {
    OPENSSL_cleanse(value.data(), value.size());
    value.clear();
}
// The definition of wipe lives here and not in the header, so a Wiped of another type would fail
// to link until it is instantiated here too.
template class Wiped<Bytes>;
template class Wiped<std::string>;

Bytes sha256(std::initializer_list<ByteView> parts) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 set-up failed");
    // Feeding the parts one after another gives the digest of their concatenation without building
    // a joined copy; the boundaries between parts leave no trace in the result.
    for (const ByteView part : parts) {
        if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1)
            throw std::runtime_error("SHA-256 failed");
    }
    Bytes digest(32);
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1 || len != digest.size())
        throw std::runtime_error("SHA-256 failed");
    return digest;
}

Bytes ecb_encrypt(ByteView key, ByteView data) {
    return ecb(key, data, true);
}

Bytes ecb_decrypt(ByteView key, ByteView data) {
    return ecb(key, data, false);
}

Bytes random_bytes(std::size_t n) {
    Bytes out(n);
    if (n != 0 && RAND_priv_bytes(out.data(), static_cast<int>(n)) != 1)
        throw std::runtime_error("secure random generator failed");
    return out;
}

bool verify_signature(EVP_PKEY* key, ByteView message, ByteView signature) {
    // An RSA signature is exactly as long as the modulus, 256 bytes for a 2048-bit key, so other
    // lengths are refused before any OpenSSL work.
    if (key == nullptr || signature.size() != static_cast<std::size_t>(EVP_PKEY_get_size(key)))
        return false;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    // The chain stops at the first failure, so pctx is used only once the init call has set it. It
    // belongs to ctx and must not be freed separately.
    const bool ok = ctx &&
                    EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                                     message.size()) == 1;
    // A rejected signature leaves entries in the thread's OpenSSL error queue, which a later call
    // could mistake for its own.
    ERR_clear_error();
    return ok;
}

bool same_bytes(ByteView a, ByteView b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<ClientCertificate> read_client_certificate(std::string_view pem) {
    auto block = first_pem_block(pem);
    if (!block) return errf("client cert pem: {}", block.error().message());
    // d2i_X509 moves p past what it parsed, so the distance from p to the block's end is the
    // surplus: a 900-byte block with an 896-byte certificate leaves 4.
    const unsigned char* p = block->der.data();
    ERR_clear_error();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block->der.size())));
    if (!cert) return err(Error(openssl_reason("not a certificate")).context("parse client x509"));
    // Its fingerprint would cover the extra bytes, and no TLS handshake
    // could ever present it: pairing it would report a trust never given.
    if (const auto extra = static_cast<std::size_t>(block->der.data() + block->der.size() - p);
        extra != 0) {
        return err(Error(fmt::format("{} bytes after the certificate", extra))
                       .context("parse client x509"));
    }
    ClientCertificate out;
    out.der.assign(block->der.begin(), block->der.end());
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, cert.get());
    if (sig != nullptr) out.signature.assign(sig->data, sig->data + sig->length);
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    if (key == nullptr) {
        return err(Error(openssl_reason("unreadable public key")).context("client rsa pubkey"));
    }
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        return err(Error("not an RSA key").context("client rsa pubkey"));
    }
    // X509_get0_pubkey only lends the key, and cert frees its own reference on return. The extra
    // reference is the one the shared_ptr releases.
    EVP_PKEY_up_ref(key);
    out.key = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
    return out;
}

}  // namespace strevalix_host::pairing
