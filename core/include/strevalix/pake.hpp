// SPAKE2 PIN pairing over the Ed25519 group, bound to both TLS certificates.
//
// Side A is the client, side B the host; identity A is the client certificate
// fingerprint, identity B the host's. Each side sends its side letter and a
// compressed group element (33 bytes). The shared key is
//   SHA-256(SHA-256(pin) | SHA-256(idA) | SHA-256(idB) | X | Y | K)
// and each side proves it with an HMAC-SHA256 confirmation over a fixed label
// and the binding client_fp | host_fp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "strevalix/error.hpp"

namespace strevalix {

namespace pake {

using Fingerprint = std::array<std::uint8_t, 32>;
using Confirmation = std::array<std::uint8_t, 32>;
using Key = std::array<std::uint8_t, 32>;
using Binding = std::array<std::uint8_t, 64>;
inline constexpr std::size_t kMessageSize = 33;
using Message = std::array<std::uint8_t, kMessageSize>;

inline constexpr std::uint8_t kSideA = 0x41;  // 'A', the client
inline constexpr std::uint8_t kSideB = 0x42;  // 'B', the host

// Labels of the key confirmations; every host and client uses these texts.
inline constexpr std::string_view kHostLabel = "strevalix-pair host";
inline constexpr std::string_view kClientLabel = "strevalix-pair client";
static_assert(kHostLabel.size() == 19 && kClientLabel.size() == 21);

// Blinding elements (compressed Edwards-y): M for side A, N for side B.
inline constexpr std::array<std::uint8_t, 32> kM = {
    0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f, 0x8c, 0x78, 0x54, 0x96, 0x3b,
    0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6, 0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
inline constexpr std::array<std::uint8_t, 32> kN = {
    0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72, 0xea, 0xf9, 0xc3, 0xc6, 0x32,
    0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65, 0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

}  // namespace pake

class PairingPake;

namespace pake {
// Starts side A (side_a true, the client) or side B (false, the host). The
// password is the PIN's bytes; the fingerprints are passed in the same order
// on both sides. Crypto error only when the random source or group fails.
Result<PairingPake> start(bool side_a, std::string_view pin, const Fingerprint& client_fp,
                          const Fingerprint& host_fp);
}  // namespace pake

// Both key confirmations of one ceremony.
struct PairConfirmations {
    pake::Confirmation host;
    pake::Confirmation client;
};

// One side of a SPAKE2 ceremony between start and finish. Used once: finish
// consumes it. Secrets are wiped when it is destroyed.
class PairingPake {
  public:
    PairingPake(PairingPake&& other) noexcept;
    PairingPake& operator=(PairingPake&&) = delete;
    PairingPake(const PairingPake&) = delete;
    PairingPake& operator=(const PairingPake&) = delete;
    ~PairingPake();

    bool is_side_a() const { return side_a_; }
    // The outbound message: side letter and enc(own element).
    const pake::Message& message() const { return message_; }

    // Completes the exchange with the peer's message and returns both
    // confirmations (host's first). Crypto error when the message is not 33
    // bytes, carries the wrong side letter, or is no acceptable group element.
    Result<PairConfirmations> finish(std::span<const std::uint8_t> peer) &&;

  private:
    friend Result<PairingPake> pake::start(bool, std::string_view, const pake::Fingerprint&,
                                           const pake::Fingerprint&);
    PairingPake() = default;
    void wipe() noexcept;

    bool side_a_ = false;
    std::array<std::uint8_t, 32> scalar_{};  // secret scalar, reduced
    std::array<std::uint8_t, 32> w_{};       // password scalar, reduced
    pake::Key pw_hash_{};                    // SHA-256 of the password
    pake::Fingerprint client_fp_{};
    pake::Fingerprint host_fp_{};
    std::array<std::uint8_t, 32> element_{};  // enc(own element)
    pake::Message message_{};
    bool used_ = false;
};

namespace pake {

// client_fp followed by host_fp.
Binding binding(const Fingerprint& client_fp, const Fingerprint& host_fp);

// HMAC-SHA256(key, label | binding).
Confirmation confirm(std::span<const std::uint8_t, 32> key, std::string_view label,
                     std::span<const std::uint8_t, 64> binding);

// Compares all 32 bytes without an early exit.
bool verify(const Confirmation& a, const Confirmation& b);

// The SPAKE2 password scalar: HKDF-SHA256 (empty salt, info "SPAKE2 pw") of
// the password to 48 bytes, read big-endian and reduced modulo the group
// order; returned little-endian. Crypto error when the KDF is unavailable.
Result<std::array<std::uint8_t, 32>> password_scalar(std::string_view password);

}  // namespace pake

}  // namespace strevalix
