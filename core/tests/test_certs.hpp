// Self-signed test certificates made with OpenSSL, in the key encodings a
// host identity may use.
#pragma once

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace sxtest {

// The kind also decides how make_identity signs: Ed25519 takes no separate digest, the other kinds
// use SHA-256.
enum class KeyKind { EcP256, EcP384, Rsa2048, Ed25519 };
// Encoding of the private key PEM: PKCS#8 ("PRIVATE KEY") or the key type's
// own structure (PKCS#1 "RSA PRIVATE KEY", SEC1 "EC PRIVATE KEY").
enum class KeyEncoding { Pkcs8, TypeSpecific };

// The certificate and the key come from one key pair. The fingerprint covers the DER bytes, not
// the PEM text.
struct TestIdentity {
    std::string cert_pem;
    std::string key_pem;
    std::string fingerprint;  // lower-case hex SHA-256 of the DER, computed by OpenSSL
};

namespace detail {
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
// Copies the text out, since the pointer belongs to the BIO and dies with it. The length comes
// from OpenSSL because a memory BIO's data need not end in a NUL.
inline std::string bio_string(BIO* b) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    return std::string(data, static_cast<std::size_t>(n));
}
}  // namespace detail

inline TestIdentity make_identity(const std::string& cn, KeyKind kind = KeyKind::EcP256,
                                  KeyEncoding enc = KeyEncoding::Pkcs8) {
    EVP_PKEY* raw = nullptr;
    switch (kind) {
        case KeyKind::EcP256:
            raw = EVP_EC_gen("P-256");
            break;
        case KeyKind::EcP384:
            raw = EVP_EC_gen("P-384");
            break;
        case KeyKind::Rsa2048:
            raw = EVP_RSA_gen(2048);
            break;
        case KeyKind::Ed25519:
            raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
            break;
    }
    if (raw == nullptr) throw std::runtime_error("key generation failed");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);

    std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(x.get(), 2);
    // The mask keeps 31 bits, so the serial is never negative and fits a 32-bit long.
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()),
                     static_cast<long>(std::hash<std::string>{}(cn)&0x7fffffff));
    // Starting an hour in the past keeps the certificate valid for a reader whose clock runs
    // slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600L * 24 * 365);
    X509_set_pubkey(x.get(), key.get());
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // Issuer equals subject because the certificate signs itself. The name is copied here, so the
    // CN must already be in it.
    X509_set_issuer_name(x.get(), name);
    // Ed25519 hashes internally, and X509_sign fails if it is given a digest for such a key.
    const EVP_MD* md = kind == KeyKind::Ed25519 ? nullptr : EVP_sha256();
    if (X509_sign(x.get(), key.get(), md) <= 0) throw std::runtime_error("sign failed");

    TestIdentity id;
    std::unique_ptr<BIO, detail::BioFree> cb(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(cb.get(), x.get());
    id.cert_pem = detail::bio_string(cb.get());

    std::unique_ptr<BIO, detail::BioFree> kb(BIO_new(BIO_s_mem()));
    OSSL_ENCODER_CTX* ectx = OSSL_ENCODER_CTX_new_for_pkey(
        key.get(), EVP_PKEY_KEYPAIR, "PEM",
        enc == KeyEncoding::Pkcs8 ? "PrivateKeyInfo" : "type-specific", nullptr);
    // The context is a raw pointer, so it is freed by hand on both paths. Freeing a null one does
    // nothing.
    if (ectx == nullptr || OSSL_ENCODER_to_bio(ectx, kb.get()) != 1) {
        OSSL_ENCODER_CTX_free(ectx);
        throw std::runtime_error("key encoding failed");
    }
    OSSL_ENCODER_CTX_free(ectx);
    id.key_pem = detail::bio_string(kb.get());

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    X509_digest(x.get(), EVP_sha256(), digest, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    // High nibble first: the byte 0x3a becomes "3a", and 32 digest bytes give 64 characters.
    for (unsigned i = 0; i < len; ++i) {
        id.fingerprint.push_back(kHex[digest[i] >> 4]);
        id.fingerprint.push_back(kHex[digest[i] & 0xf]);
    }
    return id;
}

}  // namespace sxtest
