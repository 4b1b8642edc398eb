// Little-endian field access and UTF-8 helpers shared by the message codecs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace strevalix::detail {

using Bytes = std::span<const std::uint8_t>;

inline std::uint16_t get_u16(Bytes b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

inline std::uint32_t get_u32(Bytes b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

inline std::uint64_t get_u64(Bytes b, std::size_t at) {
    return static_cast<std::uint64_t>(get_u32(b, at)) |
           (static_cast<std::uint64_t>(get_u32(b, at + 4)) << 32);
}

inline void put_u16(std::uint8_t* out, std::uint16_t v) {
    out[0] = static_cast<std::uint8_t>(v);
    out[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void put_u32(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void put_u64(std::uint8_t* out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// True when the first four bytes of b equal magic (b must hold at least four).
inline bool has_magic(Bytes b, const char (&magic)[5]) {
    for (int i = 0; i < 4; ++i) {
        if (b[i] != static_cast<std::uint8_t>(magic[i])) return false;
    }
    return true;
}

inline void put_magic(std::uint8_t* out, const char (&magic)[5]) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(magic[i]);
}

// Appends bytes to a growing buffer.
class Writer {
  public:
    explicit Writer(std::size_t reserve = 0) { buf_.reserve(reserve); }
    void u8(std::uint8_t v) { buf_.push_back(v); }
    void u16(std::uint16_t v) {
        std::uint8_t b[2];
        put_u16(b, v);
        buf_.insert(buf_.end(), b, b + 2);
    }
    void u32(std::uint32_t v) {
        std::uint8_t b[4];
        put_u32(b, v);
        buf_.insert(buf_.end(), b, b + 4);
    }
    void u64(std::uint64_t v) {
        std::uint8_t b[8];
        put_u64(b, v);
        buf_.insert(buf_.end(), b, b + 8);
    }
    void bytes(Bytes b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
    void text(std::string_view s) {
        buf_.insert(buf_.end(), reinterpret_cast<const std::uint8_t*>(s.data()),
                    reinterpret_cast<const std::uint8_t*>(s.data()) + s.size());
    }
    void magic(const char (&m)[5]) {
        for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<std::uint8_t>(m[i]));
    }
    std::vector<std::uint8_t> take() { return std::move(buf_); }

  private:
    std::vector<std::uint8_t> buf_;
};

// Strict UTF-8 validation: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(Bytes b);

// Decodes UTF-8, replacing each maximal invalid subpart with U+FFFD.
std::string utf8_lossy(Bytes b);

}  // namespace strevalix::detail
