/*
 * Runs a SPAKE2 exchange over Ed25519 in which two sides that know the same PIN derive the same
 * key, bound to the client and host certificate fingerprints. start() turns the PIN into a scalar,
 * picks a random secret scalar and builds the message for the peer. finish() consumes that state
 * together with the peer's message and returns two confirmation codes, one per role, for verify()
 * to compare. Secrets are held in wiping wrappers or cleared by wipe(), and a state serves for one
 * finish() only.
 */
#include "strevalix/pake.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace strevalix {

namespace {

using Point = std::array<std::uint8_t, 32>;
using Scalar = std::array<std::uint8_t, 32>;

// Wipes a fixed-size secret when it goes out of scope.
template <class T>
struct Wiped {
    T value{};
    ~Wiped() { sodium_memzero(value.data(), value.size()); }
};

// sodium_init() returns 1 when the library was already initialised, so every non-negative result
// counts as ready. The outcome is remembered, which means a failed first attempt is not retried.
bool sodium_ready() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = sodium_init() >= 0; });
    return ok;
}

pake::Key sha256(std::span<const std::uint8_t> data) {
    pake::Key out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
        len != out.size()) {
        // SHA-256 from the default provider cannot fail on a valid buffer.
        std::abort();
    }
    return out;
}

pake::Key sha256(std::string_view s) {
    return sha256(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// HKDF-SHA256 with an empty salt.
bool hkdf_sha256(std::string_view ikm, std::string_view info, std::span<std::uint8_t> out) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (kdf == nullptr) return false;
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The context holds its own reference to the algorithm, so this one can be dropped right away,
    // before the null check, without a leak on either path.
    EVP_KDF_free(kdf);
    if (ctx == nullptr) return false;
    char digest[] = "SHA256";
    // An empty salt is the same as no salt: HMAC pads either to a block of zeros.
    std::uint8_t empty = 0;
    // A length of 0 for the digest name makes OpenSSL measure the string itself. An empty input
    // key is passed as a valid address with length zero instead of a possibly null pointer.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_KEY,
            ikm.empty() ? static_cast<void*>(&empty) : const_cast<char*>(ikm.data()), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                          info.size()),
        OSSL_PARAM_construct_end(),
    };
    const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(ctx);
    return ok;
}

}  // namespace

namespace pake {

// Both sides must reach the same scalar from the same password, so the info string and the byte
// order are part of the protocol. Expanding to 48 bytes, well beyond the roughly 253-bit group
// order, keeps the bias of the modular reduction negligible.
Result<std::array<std::uint8_t, 32>> password_scalar(std::string_view password) {
    Wiped<std::array<std::uint8_t, 48>> okm;
    if (!hkdf_sha256(password, "SPAKE2 pw", okm.value)) return fail(StrevalixError::crypto());
    // The 48 bytes are one big-endian integer; the reduction takes 64 little-endian bytes.
    Wiped<std::array<std::uint8_t, 64>> wide;
    // Reversal turns big-endian into little-endian: okm[47] lands in wide[0] and okm[0] in
    // wide[47]. Bytes 48 to 63 stay zero, so the integer's value is unchanged.
    std::reverse_copy(okm.value.begin(), okm.value.end(), wide.value.begin());
    std::array<std::uint8_t, 32> w{};
    crypto_core_ed25519_scalar_reduce(w.data(), wide.value.data());
    return w;
}

// The client fingerprint comes first whichever side calls, so both compute identical bytes.
Binding binding(const Fingerprint& client_fp, const Fingerprint& host_fp) {
    Binding b{};
    std::copy(client_fp.begin(), client_fp.end(), b.begin());
    std::copy(host_fp.begin(), host_fp.end(), b.begin() + 32);
    return b;
}

Confirmation confirm(std::span<const std::uint8_t, 32> key, std::string_view label,
                     std::span<const std::uint8_t, 64> binding) {
    // The MAC input is the label followed by the binding. As the binding has a fixed 64 bytes, the
    // boundary between the two parts is unambiguous.
    std::vector<std::uint8_t> msg(label.begin(), label.end());
    msg.insert(msg.end(), binding.begin(), binding.end());
    Confirmation out{};
    unsigned int len = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(),
             out.data(), &len) == nullptr ||
        len != out.size()) {
        std::abort();
    }
    return out;
}

// The comparison takes the same time wherever the first difference lies, so timing does not reveal
// how many leading bytes matched.
bool verify(const Confirmation& a, const Confirmation& b) {
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Computes scalar * B + w * M for side A, or with N for side B, where B is the Ed25519 base point.
// The w term masks the public element with the PIN.
Result<PairingPake> start(bool side_a, std::string_view pin, const Fingerprint& client_fp,
                          const Fingerprint& host_fp) {
    if (!sodium_ready()) return fail(StrevalixError::crypto());
    PairingPake p;
    p.side_a_ = side_a;
    p.client_fp_ = client_fp;
    p.host_fp_ = host_fp;
    p.pw_hash_ = sha256(pin);
    auto w = password_scalar(pin);
    if (!w) return fail(w.error());
    p.w_ = *w;
    // password_scalar() returned its own copy of the scalar, which has to be cleared separately
    // from p.w_.
    sodium_memzero(w->data(), w->size());

    Wiped<std::array<std::uint8_t, 64>> random;
    // Reducing 64 random bytes instead of 32 makes the secret scalar practically uniform modulo
    // the group order.
    randombytes_buf(random.value.data(), random.value.size());
    crypto_core_ed25519_scalar_reduce(p.scalar_.data(), random.value.data());

    Wiped<Point> base_part;
    Wiped<Point> blind_part;
    const auto& blinding = side_a ? kM : kN;
    // The unclamped variants use the reduced scalars as they are, whereas clamping would alter
    // their bits. The multiplications also report failure for a zero scalar or an identity result,
    // so such a state never leaves here.
    if (crypto_scalarmult_ed25519_base_noclamp(base_part.value.data(), p.scalar_.data()) != 0 ||
        crypto_scalarmult_ed25519_noclamp(blind_part.value.data(), p.w_.data(), blinding.data()) !=
            0 ||
        crypto_core_ed25519_add(p.element_.data(), base_part.value.data(),
                                blind_part.value.data()) != 0) {
        return fail(StrevalixError::crypto());
    }
    // The message is one side byte followed by the 32-byte element; the peer's finish() checks
    // that byte.
    p.message_[0] = side_a ? kSideA : kSideB;
    std::copy(p.element_.begin(), p.element_.end(), p.message_.begin() + 1);
    return p;
}

}  // namespace pake

// Moving std::array members copies their bytes, so the source still holds the secrets until it is
// wiped. Marking it used makes a later finish() on it fail instead of computing with zeros.
PairingPake::PairingPake(PairingPake&& o) noexcept
    : side_a_(o.side_a_),
      scalar_(o.scalar_),
      w_(o.w_),
      pw_hash_(o.pw_hash_),
      client_fp_(o.client_fp_),
      host_fp_(o.host_fp_),
      element_(o.element_),
      message_(o.message_),
      used_(o.used_) {
    o.wipe();
    o.used_ = true;
}

PairingPake::~PairingPake() {
    wipe();
}

// Clears the two scalars and the PIN hash. The element and the message stay, since they are what
// the peer is sent anyway.
void PairingPake::wipe() noexcept {
    sodium_memzero(scalar_.data(), scalar_.size());
    sodium_memzero(w_.data(), w_.size());
    sodium_memzero(pw_hash_.data(), pw_hash_.size());
}

Result<PairConfirmations> PairingPake::finish(std::span<const std::uint8_t> peer) && {
    // A state is good for one finish; whatever the outcome, its secrets go.
    struct WipeOnExit {
        PairingPake* p;
        ~WipeOnExit() {
            p->wipe();
            p->used_ = true;
        }
    } wipe_on_exit{this};

    if (used_ || peer.size() != pake::kMessageSize) return fail(StrevalixError::crypto());
    // The message must come from the opposite role, so a side's own message sent back to it is
    // rejected here.
    if (peer[0] != (side_a_ ? pake::kSideB : pake::kSideA)) return fail(StrevalixError::crypto());
    Point peer_element{};
    std::copy(peer.begin() + 1, peer.end(), peer_element.begin());
    // Canonical, on the curve, in the prime-order subgroup and not of small order.
    if (crypto_core_ed25519_is_valid_point(peer_element.data()) != 1) {
        return fail(StrevalixError::crypto());
    }

    // K = own scalar * (peer element - w * peer's blinding element).
    Wiped<Point> unblind;
    Wiped<Point> unblinded;
    Wiped<Point> k;
    // The peer masked its element with the constant this side did not use. For side A the peer
    // sent y * B + w * N; subtracting w * N leaves y * B, and multiplying by x gives x * y * B.
    // Side B reaches the same point from x * B. With different PINs the mask does not cancel and
    // the results differ.
    const auto& peer_blinding = side_a_ ? pake::kN : pake::kM;
    if (crypto_scalarmult_ed25519_noclamp(unblind.value.data(), w_.data(), peer_blinding.data()) !=
            0 ||
        crypto_core_ed25519_sub(unblinded.value.data(), peer_element.data(),
                                unblind.value.data()) != 0 ||
        crypto_scalarmult_ed25519_noclamp(k.value.data(), scalar_.data(), unblinded.value.data()) !=
            0) {
        return fail(StrevalixError::crypto());
    }

    // x is side A's element and y side B's on both ends. Ordering them as own and peer would give
    // the two sides different transcripts.
    const Point& x = side_a_ ? element_ : peer_element;
    const Point& y = side_a_ ? peer_element : element_;
    const pake::Key id_a = sha256(client_fp_);
    const pake::Key id_b = sha256(host_fp_);
    // Six parts of 32 bytes make 192: PIN hash, client and host fingerprint hashes, x, y and K.
    // Their order is part of the protocol, because both sides must hash the same bytes.
    Wiped<std::array<std::uint8_t, 192>> transcript;
    auto out = transcript.value.begin();
    out = std::copy(pw_hash_.begin(), pw_hash_.end(), out);
    out = std::copy(id_a.begin(), id_a.end(), out);
    out = std::copy(id_b.begin(), id_b.end(), out);
    out = std::copy(x.begin(), x.end(), out);
    out = std::copy(y.begin(), y.end(), out);
    std::copy(k.value.begin(), k.value.end(), out);

    Wiped<pake::Key> key;
    key.value = sha256(transcript.value);
    const pake::Binding bind = pake::binding(client_fp_, host_fp_);
    // Each side computes both codes: the one to send and the one to expect. They differ only in
    // the label, so one cannot stand in for the other.
    return PairConfirmations{pake::confirm(key.value, pake::kHostLabel, bind),
                             pake::confirm(key.value, pake::kClientLabel, bind)};
}

}  // namespace strevalix
