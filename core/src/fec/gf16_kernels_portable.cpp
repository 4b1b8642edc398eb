// Portable chunk kernels: one symbol at a time through the log/exp tables.
// They define the bytes every vector version must reproduce.
#include <cstring>

#include "fec/gf16_field.hpp"

namespace strevalix::gf16 {
namespace {

// Joins symbol k, 0 to 31, from the two planes: with 0x34 in byte k and 0x12 in byte 32 + k the
// symbol is 0x1234.
inline std::uint16_t get(const std::uint8_t* chunk, unsigned k) {
    return static_cast<std::uint16_t>(chunk[k] | (chunk[32 + k] << 8));
}
inline void put(std::uint8_t* chunk, unsigned k, std::uint16_t v) {
    chunk[k] = static_cast<std::uint8_t>(v);
    chunk[32 + k] = static_cast<std::uint8_t>(v >> 8);
}

void fft2(std::uint8_t* x, std::uint8_t* y, std::uint16_t log_m, std::size_t bytes) {
    const Tables& t = tables();
    // This log stands for the factor zero in a butterfly, so x is unchanged and y ^= x is the
    // whole step.
    if (log_m == kModulus) {
        xor_bytes(y, x, bytes);
        return;
    }
    for (std::size_t off = 0; off < bytes; off += kChunk) {
        for (unsigned k = 0; k < 32; ++k) {
            const std::uint16_t yv = get(y + off, k);
            // x is completed first because y takes the new x, not the old one.
            const std::uint16_t xv =
                static_cast<std::uint16_t>(get(x + off, k) ^ mul_log(t, yv, log_m));
            put(x + off, k, xv);
            put(y + off, k, static_cast<std::uint16_t>(yv ^ xv));
        }
    }
}

void ifft2(std::uint8_t* x, std::uint8_t* y, std::uint16_t log_m, std::size_t bytes) {
    const Tables& t = tables();
    // As in fft2, a zero factor leaves y ^= x alone.
    if (log_m == kModulus) {
        xor_bytes(y, x, bytes);
        return;
    }
    for (std::size_t off = 0; off < bytes; off += kChunk) {
        for (unsigned k = 0; k < 32; ++k) {
            const std::uint16_t xv = get(x + off, k);
            // y is restored before the product is formed, since x was changed by that restored y
            // times the factor.
            const std::uint16_t yv = static_cast<std::uint16_t>(get(y + off, k) ^ xv);
            put(y + off, k, yv);
            put(x + off, k, static_cast<std::uint16_t>(xv ^ mul_log(t, yv, log_m)));
        }
    }
}

void fft4(std::uint8_t* s0, std::uint8_t* s1, std::uint8_t* s2, std::uint8_t* s3,
          std::uint16_t log_m01, std::uint16_t log_m23, std::uint16_t log_m02, std::size_t bytes) {
    // The two distance-two butterflies must finish before the neighbour pairs read their results.
    fft2(s0, s2, log_m02, bytes);
    fft2(s1, s3, log_m02, bytes);
    fft2(s0, s1, log_m01, bytes);
    fft2(s2, s3, log_m23, bytes);
}

void ifft4(const std::uint8_t* const* in, std::uint8_t* const* out, std::uint16_t log_m01,
           std::uint16_t log_m23, std::uint16_t log_m02, std::size_t bytes) {
    // The transform runs in place on the output rows, so the inputs are copied there first and
    // stay intact when the rows differ. The pointer test avoids a memcpy of a buffer onto itself,
    // which is undefined.
    for (int j = 0; j < 4; ++j) {
        if (in[j] != out[j]) std::memcpy(out[j], in[j], bytes);
    }
    std::uint8_t* const s0 = out[0];
    std::uint8_t* const s1 = out[1];
    std::uint8_t* const s2 = out[2];
    std::uint8_t* const s3 = out[3];
    ifft2(s0, s1, log_m01, bytes);
    ifft2(s2, s3, log_m23, bytes);
    ifft2(s0, s2, log_m02, bytes);
    ifft2(s1, s3, log_m02, bytes);
}

// x and y serve as work space and hold the transformed rows afterwards.
void ifft2_add(std::uint8_t* x, std::uint8_t* y, std::uint8_t* const* sum, std::uint16_t log_m,
               std::size_t bytes) {
    ifft2(x, y, log_m, bytes);
    xor_bytes(sum[0], x, bytes);
    xor_bytes(sum[1], y, bytes);
}

void ifft4_add(std::uint8_t* const* in, std::uint8_t* const* sum, std::uint16_t log_m01,
               std::uint16_t log_m23, std::uint16_t log_m02, std::size_t bytes) {
    // Passing in as both input and output skips the copies, so the input rows are overwritten.
    ifft4(in, in, log_m01, log_m23, log_m02, bytes);
    for (int j = 0; j < 4; ++j) xor_bytes(sum[j], in[j], bytes);
}

// There is no zero-factor shortcut here: log kModulus goes through mul_log like other logs.
void mul(std::uint8_t* dst, const std::uint8_t* src, std::uint16_t log_m, std::size_t bytes) {
    const Tables& t = tables();
    for (std::size_t off = 0; off < bytes; off += kChunk) {
        for (unsigned k = 0; k < 32; ++k) {
            put(dst + off, k, mul_log(t, get(src + off, k), log_m));
        }
    }
}

// xor_bytes fills the last slot, the one the vector versions fill with add.
constexpr Kernels kPortable{fft2, ifft2, fft4, ifft4, ifft2_add, ifft4_add, mul, xor_bytes};

}  // namespace

const Kernels& portable_kernels() {
    return kPortable;
}

}  // namespace strevalix::gf16
