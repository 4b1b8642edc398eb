// The sealed wrapper of GameStream control messages: AES-128-GCM under the
// launch session's key, in one of several ways of building the IV, placing
// the tag, ordering the key and authenticating the header. The host finds a
// client's way by trial on its first packet that opens and seals its own
// messages the same way with its own IV marker.
//
// Wrapper, integers little-endian: u16 type 0x0001, u16 length of the rest
// (4 + 16 + plaintext), u32 sender sequence, then tag and ciphertext in the
// order the scheme says.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "util/log_throttle.hpp"

namespace strevalix_host::control {

using Key = std::array<std::uint8_t, 16>;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kWrapperType = 0x0001;
inline constexpr std::size_t kTagSize = 16;
// Header (8 bytes) and tag.
inline constexpr std::size_t kWrapperMin = 8 + kTagSize;
inline constexpr std::uint8_t kClientMarker = 'C';
inline constexpr std::uint8_t kHostMarker = 'H';

// How the IV is built from a 32-bit sequence number.
struct NonceKind {
    // 12 bytes: the sequence (4), six zero bytes, the 2-byte marker.
    struct V2 {
        bool seq_be;
        std::array<std::uint8_t, 2> marker;
        bool operator==(const V2&) const = default;
    };
    // 16 bytes: the sequence's low byte, then zeros.
    struct LegacyLowByte {
        bool operator==(const LegacyLowByte&) const = default;
    };
    // 16 bytes: the sequence (4), then zeros.
    struct Legacy16Seq {
        bool seq_be;
        bool operator==(const Legacy16Seq&) const = default;
    };

    std::variant<V2, LegacyLowByte, Legacy16Seq> kind;

    // 12 or 16 IV bytes for SEQ.
    Bytes nonce(std::uint32_t seq) const;
    bool operator==(const NonceKind&) const = default;
};

struct Scheme {
    bool key_rev = false;  // the key bytes in reverse order
    NonceKind nonce;
    bool tag_first = false;  // tag before the ciphertext
    bool aad = false;        // the wrapper's type and length are authenticated
    bool operator==(const Scheme&) const = default;
};

// "Scheme { key_rev: false, nonce: V2 { seq_be: false, marker: [67, 67] }, ... }"
std::string debug_form(const NonceKind& kind);
std::string debug_form(const Scheme& scheme);

// Every scheme the host tries on a client's first packet, in trial order:
// nine IV kinds, each with eight combinations of key order, tag place and
// authenticated header.
const std::array<Scheme, 72>& candidate_schemes();

// Whether PACKET is a wrapper at all: type 1, room for the sequence and the
// tag, and a length field equal to the bytes after it. Nothing else is opened.
bool wrapper_well_formed(std::span<const std::uint8_t> packet);
// The sender's sequence number of a well-formed wrapper.
std::uint32_t wrapper_sequence(std::span<const std::uint8_t> packet);

// One attempt: the plaintext, or nothing when WRAPPER is shorter than
// kWrapperMin or does not open under KEY and SCHEME.
std::optional<Bytes> decrypt_control(std::span<const std::uint8_t> wrapper, const Key& key,
                                     const Scheme& scheme);

struct SchemeMatch {
    Scheme scheme;
    Bytes plaintext;
    std::size_t attempts = 0;  // candidates tried, the match included
};
// The first candidate that opens WRAPPER.
std::optional<SchemeMatch> find_scheme(std::span<const std::uint8_t> wrapper, const Key& key);

// The host's IV kind for a client's: a V2 kind keeps its byte order and takes
// 'H' followed by the second byte of the client's marker; legacy kinds stay.
NonceKind host_nonce_kind(const NonceKind& client);

// Seals PLAINTEXT into a wrapper with SEQ exactly as SCHEME says (no marker
// change): the host seals with a scheme whose IV kind is host_nonce_kind's.
Bytes seal_control(std::span<const std::uint8_t> plaintext, const Key& key, const Scheme& scheme,
                   std::uint32_t seq);

// What one connection has learnt of its client's sealing: the locked scheme
// and the failed openings.
class PeerCipher {
  public:
    // Opens a received wrapper (its type already checked): with the locked
    // scheme, or by searching and locking one (logged). A failure is counted
    // and logged at power-of-two counts, when `may_log` (if given) agrees.
    std::optional<Bytes> open(std::span<const std::uint8_t> packet, const Key& key,
                              const std::function<bool()>& may_log = {});

    const std::optional<Scheme>& scheme() const { return scheme_; }
    std::uint64_t failures() const { return failures_.count(); }

  private:
    std::optional<Scheme> scheme_;
    DoublingCount failures_;
};

// The host's own sealing: one counter for the life of the control thread.
class HostSealer {
  public:
    // The wrapper of PLAINTEXT for a client that sealed with CLIENT; advances
    // the counter.
    Bytes seal(std::span<const std::uint8_t> plaintext, const Key& key, const Scheme& client);
    std::uint32_t next_sequence() const { return seq_; }

  private:
    std::uint32_t seq_ = 0;
};

}  // namespace strevalix_host::control
