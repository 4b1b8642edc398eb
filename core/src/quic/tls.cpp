/*
 * Turns PEM text into the GnuTLS objects the QUIC endpoint needs, and derives and compares
 * certificate fingerprints. A small scanner picks one PEM block out of a larger text; certificates
 * are then decoded to DER, which serves both the fingerprint and the import into credentials.
 * Credentials and priorities are built once as owning pointers, and configure_tls() applies them
 * to a session. Failures come back as error values whose prefix tells whether the certificate, the
 * key or the configuration was at fault.
 */
#include "quic/tls.hpp"

#include <gnutls/abstract.h>

#include <cstring>

#include <fmt/format.h>

#include "strevalix/hex.hpp"

namespace strevalix::quic {

namespace {

// Whether gnutls can use the certificate's public key. Checked before the
// key pair goes into credentials, because gnutls_certificate_set_x509_key
// loses its copy of the private key when it fails on the public key.
int check_public_key(gnutls_x509_crt_t crt) {
    gnutls_pubkey_t pub = nullptr;
    if (int rv = gnutls_pubkey_init(&pub); rv < 0) return rv;
    // The key object is only a probe: the import result is kept, the object is freed, and the
    // result decides whether credentials are built at all.
    const int rv = gnutls_pubkey_import_x509(pub, crt, 0);
    gnutls_pubkey_deinit(pub);
    return rv;
}

// Owns memory that GnuTLS allocates for an output datum. It starts out null, so a decode that
// fails before allocating leaves nothing to free.
struct Datum {
    gnutls_datum_t d{nullptr, 0};
    ~Datum() { gnutls_free(d.data); }
};

// The first "-----BEGIN <label>-----" ... "-----END <label>-----" block whose
// label is one of `labels`, as text.
std::string_view find_block(std::string_view pem, std::initializer_list<std::string_view> labels) {
    std::size_t pos = 0;
    while ((pos = pem.find("-----BEGIN ", pos)) != std::string_view::npos) {
        // The begin marker is 11 characters long: five dashes, "BEGIN" and a space.
        const std::size_t label_start = pos + 11;
        const std::size_t label_end = pem.find("-----", label_start);
        if (label_end == std::string_view::npos) break;
        const std::string_view label = pem.substr(label_start, label_end - label_start);
        for (std::string_view want : labels) {
            if (label != want) continue;
            const std::string end_marker = fmt::format("-----END {}-----", label);
            // The end marker must carry the same label as the begin marker. If it is missing, the
            // search gives up with an empty result instead of trying later blocks.
            const std::size_t end = pem.find(end_marker, label_end);
            if (end == std::string_view::npos) return {};
            // The result is a view into `pem` that includes both markers, so it lives only as long
            // as the caller's text.
            return pem.substr(pos, end + end_marker.size() - pos);
        }
        // An unwanted block is skipped by resuming the search after its label. In a key file that
        // starts with "EC PARAMETERS", the scan passes over that block and finds "EC PRIVATE KEY"
        // behind it.
        pos = label_end;
    }
    return {};
}

}  // namespace

std::string fingerprint_of_der(std::span<const std::uint8_t> der) {
    return sha256_hex(der);
}

EndpointResult<std::string> fingerprint_of_pem(std::string_view pem) {
    auto der = detail::first_cert_der(pem);
    if (!der) return std::unexpected(EndpointError("cert pem: " + der.error()));
    return fingerprint_of_der(*der);
}

// Compares hex text without regard to ASCII case: 'A' is 65, and adding 32 gives 97, 'a'.
// Differences are collected with OR and no early exit, so the running time depends on the length
// and not on where the texts differ. Separators are not stripped, so "AB:CD" and "abcd" are
// unequal.
bool fingerprints_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](unsigned char c) -> unsigned {
            return (c >= 'A' && c <= 'Z') ? c + 32u : c;
        };
        diff |= lower(static_cast<unsigned char>(a[i])) ^ lower(static_cast<unsigned char>(b[i]));
    }
    return diff == 0;
}

std::shared_ptr<const TransportConfig> stream_transport() {
    return std::make_shared<const TransportConfig>();
}

namespace detail {

Expected<std::vector<std::uint8_t>, std::string> first_cert_der(std::string_view pem) {
    // Cutting out the first block beforehand means a chain or a combined certificate and key file
    // yields just its first certificate.
    const std::string_view block = find_block(pem, {"CERTIFICATE"});
    if (block.empty()) return std::unexpected(std::string("no CERTIFICATE block found"));
    const gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(block.data())),
                            static_cast<unsigned>(block.size())};
    Datum out;
    const int rv = gnutls_pem_base64_decode2("CERTIFICATE", &in, &out.d);
    if (rv < 0) return std::unexpected(std::string(gnutls_strerror(rv)));
    // The bytes are copied into a vector because `out` frees the GnuTLS buffer on return.
    return std::vector<std::uint8_t>(out.d.data, out.d.data + out.d.size);
}

EndpointResult<Credentials> credentials_with_identity(std::string_view cert_pem,
                                                      std::string_view key_pem) {
    auto der = first_cert_der(cert_pem);
    if (!der) return std::unexpected(EndpointError("cert pem: " + der.error()));
    gnutls_x509_crt_t crt = nullptr;
    gnutls_x509_crt_init(&crt);
    // The guards release the certificate, and further down the key, on every return path,
    // including the successful one.
    std::unique_ptr<gnutls_x509_crt_int, decltype(&gnutls_x509_crt_deinit)> crt_guard(
        crt, gnutls_x509_crt_deinit);
    const gnutls_datum_t der_datum{der->data(), static_cast<unsigned>(der->size())};
    // Importing the DER from first_cert_der() ensures the credentials hold the same certificate
    // that fingerprint_of_pem() would hash for this text.
    if (int rv = gnutls_x509_crt_import(crt, &der_datum, GNUTLS_X509_FMT_DER); rv < 0) {
        return std::unexpected(EndpointError(fmt::format("cert pem: {}", gnutls_strerror(rv))));
    }
    if (int rv = check_public_key(crt); rv < 0) {
        return std::unexpected(EndpointError(fmt::format("cert pem: {}", gnutls_strerror(rv))));
    }

    // The first block with any of these labels wins, in the order of the text and not of this
    // list. Labels must match exactly, so "ENCRYPTED PRIVATE KEY" is not picked up; the import
    // below passes no password.
    const std::string_view key_block =
        find_block(key_pem, {"PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY"});
    if (key_block.empty()) {
        return std::unexpected(
            EndpointError("key pem: no PKCS#1, PKCS#8 or SEC1 private key found"));
    }
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_privkey_init(&key);
    std::unique_ptr<gnutls_x509_privkey_int, decltype(&gnutls_x509_privkey_deinit)> key_guard(
        key, gnutls_x509_privkey_deinit);
    const gnutls_datum_t key_datum{
        reinterpret_cast<unsigned char*>(const_cast<char*>(key_block.data())),
        static_cast<unsigned>(key_block.size())};
    if (int rv = gnutls_x509_privkey_import2(key, &key_datum, GNUTLS_X509_FMT_PEM, nullptr, 0);
        rv < 0) {
        return std::unexpected(EndpointError(fmt::format("key pem: {}", gnutls_strerror(rv))));
    }

    gnutls_certificate_credentials_t raw = nullptr;
    if (int rv = gnutls_certificate_allocate_credentials(&raw); rv < 0) {
        return std::unexpected(
            EndpointError(fmt::format("server config: {}", gnutls_strerror(rv))));
    }
    Credentials cred(raw);
    // GnuTLS keeps its own copies of the certificate and the key, which is why both guards may
    // free theirs afterwards. Success can be a positive number, so only negative values count as
    // errors.
    if (int rv = gnutls_certificate_set_x509_key(cred.get(), &crt, 1, key); rv < 0) {
        return std::unexpected(
            EndpointError(fmt::format("server config: {}", gnutls_strerror(rv))));
    }
    return cred;
}

EndpointResult<Priority> endpoint_priority() {
    gnutls_priority_t raw = nullptr;
    const char* err = nullptr;
    // On a syntax error `err` points at the offending place inside kPriority, so the message
    // quotes the rest of the string from there. It is not allocated and needs no free.
    if (int rv = gnutls_priority_init2(&raw, kPriority, &err, 0); rv < 0) {
        return std::unexpected(EndpointError(
            fmt::format("server config: {} at \"{}\"", gnutls_strerror(rv), err ? err : "")));
    }
    return Priority(raw);
}

namespace {

// Maps a GnuTLS return code to a result. A failure in the ALPN step on the server side reads
// "server config: ALPN: " followed by the library's text.
EndpointResult<void> tls_step(int rv, std::string_view side, std::string_view step) {
    if (rv >= 0) return {};
    return std::unexpected(
        EndpointError(fmt::format("{} config: {}: {}", side, step, gnutls_strerror(rv))));
}

}  // namespace

EndpointResult<void> configure_tls(gnutls_session_t tls, std::string_view side,
                                   gnutls_priority_t priority,
                                   gnutls_certificate_credentials_t cred,
                                   std::span<const gnutls_datum_t> alpn, unsigned alpn_flags) {
    if (auto r = tls_step(gnutls_priority_set(tls, priority), side, "priorities"); !r) return r;
    // The session stores a pointer to the credentials and not a copy, so `cred` must outlive the
    // session.
    if (auto r = tls_step(gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, cred), side,
                          "credentials");
        !r) {
        return r;
    }
    // With no protocols to offer, ALPN is left unset and the session is complete at this point.
    if (alpn.empty()) return {};
    return tls_step(
        gnutls_alpn_set_protocols(tls, alpn.data(), static_cast<unsigned>(alpn.size()), alpn_flags),
        side, "ALPN");
}

}  // namespace detail
}  // namespace strevalix::quic
