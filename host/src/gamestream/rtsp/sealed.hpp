// The sealed form of RTSP a client speaks when its launch answered with
// "rtspenc://": every request and reply is one record, AES-128-GCM under
// the launch key. Record: u32 big-endian 0x80000000 | plaintext length, u32
// big-endian sequence number, the 16-byte tag, the ciphertext. IV (12
// bytes): the sequence number little-endian, six zero bytes, then 'C' 'R'
// for a request and 'H' 'R' for a reply. No additional data.
#pragma once

#include <string.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace strevalix_host::rtsp {

using SealKey = std::array<std::uint8_t, 16>;

// A copy of a launch key, wiped when it goes.
struct WipedKey {
    SealKey key{};
    WipedKey() = default;
    explicit WipedKey(const SealKey& k) : key(k) {}
    WipedKey(const WipedKey& other) : key(other.key) {}
    WipedKey& operator=(const WipedKey&) = default;
    ~WipedKey() { ::explicit_bzero(key.data(), key.size()); }
};

inline constexpr std::size_t SEALED_HEADER = 24;
inline constexpr std::uint32_t SEALED_BIT = 0x80000000;

// Whether a message starting with `first` is a sealed record: plain RTSP
// starts with a letter of its method, a record with the bit above.
inline bool starts_sealed(char first) {
    return (static_cast<unsigned char>(first) & 0x80) != 0;
}

struct OpenedRecord {
    std::uint32_t sequence = 0;
    std::string plaintext;
};

// The record at the start of `buffer`, opened under `key`: nothing while it
// is incomplete; an error when it is no record within `limit` plaintext
// bytes or does not open under the key. Bytes after the record are ignored.
Result<std::optional<OpenedRecord>> take_sealed(std::string_view buffer, const SealKey& key,
                                                std::size_t limit);

// `plaintext` sealed as a reply with sequence number `sequence`.
std::string seal_reply(std::string_view plaintext, const SealKey& key, std::uint32_t sequence);

}  // namespace strevalix_host::rtsp
