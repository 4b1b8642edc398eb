// Little-endian field access and UTF-8 helpers shared by the message codecs.
#pragma once

#include <algorithm>
#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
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

// Writes little-endian fields in order: into a growing vector
// (BasicWriter<std::vector<std::uint8_t>>, `Writer`) or into storage of a
// fixed size (BasicWriter<std::span<std::uint8_t>>, `SpanWriter`), which it
// must fill exactly. Reader reads the same fields with the same calls, so
// one field list describes both directions of a message.
template <class Out>
class BasicWriter {
  public:
    explicit BasicWriter(
        std::size_t reserve = 0) requires std::same_as<Out, std::vector<std::uint8_t>> {
        out_.reserve(reserve);
    }
    explicit BasicWriter(
        std::span<std::uint8_t> out) requires std::same_as<Out, std::span<std::uint8_t>>
        : out_(out) {}

    void u8(std::uint8_t v) { put(&v, 1); }
    void u16(std::uint16_t v) {
        std::uint8_t b[2];
        put_u16(b, v);
        put(b, 2);
    }
    void u32(std::uint32_t v) {
        std::uint8_t b[4];
        put_u32(b, v);
        put(b, 4);
    }
    void u64(std::uint64_t v) {
        std::uint8_t b[8];
        put_u64(b, v);
        put(b, 8);
    }
    // 1 for true, 0 for false.
    void flag(bool v) { u8(v ? 1 : 0); }
    void bytes(Bytes b) { put(b.data(), b.size()); }
    void text(std::string_view s) {
        put(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    }
    void magic(const char (&m)[5]) {
        std::uint8_t b[4];
        put_magic(b, m);
        put(b, 4);
    }
    std::vector<std::uint8_t> take() requires std::same_as<Out, std::vector<std::uint8_t>> {
        return std::move(out_);
    }
    // For fixed storage: whether every byte was written.
    bool full() const requires std::same_as<Out, std::span<std::uint8_t>> {
        return pos_ == out_.size();
    }

  private:
    void put(const std::uint8_t* p, std::size_t n) {
        if constexpr (std::same_as<Out, std::vector<std::uint8_t>>) {
            out_.insert(out_.end(), p, p + n);
        } else {
            assert(pos_ + n <= out_.size());
            std::copy(p, p + n, out_.begin() + static_cast<std::ptrdiff_t>(pos_));
            pos_ += n;
        }
    }

    Out out_;
    std::size_t pos_ = 0;
};

using Writer = BasicWriter<std::vector<std::uint8_t>>;
using SpanWriter = BasicWriter<std::span<std::uint8_t>>;

// Reads little-endian fields in order from a cursor. A read past the end
// leaves its target unchanged and returns false, and so does every read
// after it.
class Reader {
  public:
    explicit Reader(Bytes b, std::size_t at = 0) : b_(b), pos_(at) {}

    bool u8(std::uint8_t& v) {
        return get(1, [&](Bytes f) { v = f[0]; });
    }
    bool u16(std::uint16_t& v) {
        return get(2, [&](Bytes f) { v = get_u16(f, 0); });
    }
    bool u32(std::uint32_t& v) {
        return get(4, [&](Bytes f) { v = get_u32(f, 0); });
    }
    bool u64(std::uint64_t& v) {
        return get(8, [&](Bytes f) { v = get_u64(f, 0); });
    }
    // Any byte but 0 is true.
    bool flag(bool& v) {
        return get(1, [&](Bytes f) { v = f[0] != 0; });
    }
    // Fills `out` whole.
    bool bytes(std::span<std::uint8_t> out) {
        return get(out.size(), [&](Bytes f) { std::copy(f.begin(), f.end(), out.begin()); });
    }
    // The next `n` bytes as they stand; no value past the end.
    std::optional<Bytes> take(std::size_t n) {
        std::optional<Bytes> out;
        get(n, [&](Bytes f) { out = f; });
        return out;
    }
    // Bytes left after the cursor (0 once a read failed).
    std::size_t remaining() const { return failed_ || pos_ > b_.size() ? 0 : b_.size() - pos_; }

  private:
    template <class Use>
    bool get(std::size_t n, Use use) {
        if (failed_ || pos_ > b_.size() || b_.size() - pos_ < n) {
            failed_ = true;
            return false;
        }
        use(b_.subspan(pos_, n));
        pos_ += n;
        return true;
    }

    Bytes b_;
    std::size_t pos_;
    bool failed_ = false;
};

// Strict UTF-8 validation: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(Bytes b);

// Decodes UTF-8, replacing each maximal invalid subpart with U+FFFD.
std::string utf8_lossy(Bytes b);

}  // namespace strevalix::detail
