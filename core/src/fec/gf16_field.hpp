// GF(2^16) arithmetic in the Cantor basis and the additive-FFT kernels of the
// GF(2^16) erasure coder.
//
// A shard is processed in 64-byte chunks of 32 symbols: bytes 0..31 hold the
// low bytes and bytes 32..63 the high bytes of the chunk's symbols. Every
// kernel works on whole chunks; lengths passed to them are multiples of 64.
#pragma once

#include <cstddef>
#include <cstdint>

namespace strevalix::gf16 {

inline constexpr unsigned kBits = 16;
inline constexpr std::size_t kOrder = 65536;
inline constexpr unsigned kModulus = 65535;
inline constexpr std::size_t kChunk = 64;

// Field tables, computed once per process on first use.
struct Tables {
    std::uint16_t log[kOrder];
    std::uint16_t exp[kOrder];
    // Logs of the FFT skew factors; entry 65,535 is never read.
    std::uint16_t skew[kOrder];
};
const Tables& tables();

// Nibble product tables for the vector kernels, computed on first use:
// 128 bytes per log value m: rows 0..3 are the low bytes and rows 4..7 the
// high bytes of (x << 4i) * m for x = 0..15, i = 0..3.
const std::uint8_t* nibble_tables();

// Bit matrices for GF2P8AFFINEQB, computed on first use: 4 words per log
// value m, each the 8x8 matrix taking one byte plane of x to one byte plane
// of x * m: [low to low, high to low, low to high, high to high]. Byte 7 - i
// of a word selects the input bits that sum to output bit i.
const std::uint64_t* affine_matrices();

// (a + b) mod 65,535 on logs; 65,535 stands for 0 as well.
inline std::uint16_t add_mod(unsigned a, unsigned b) {
    const unsigned s = a + b;
    return static_cast<std::uint16_t>(s + (s >> kBits));
}
inline std::uint16_t sub_mod(unsigned a, unsigned b) {
    const unsigned d = a - b;
    return static_cast<std::uint16_t>(d + (d >> kBits));
}

// x times the element whose log is log_m (log 65,535 multiplies by 1).
inline std::uint16_t mul_log(const Tables& t, std::uint16_t x, std::uint16_t log_m) {
    return x == 0 ? 0 : t.exp[add_mod(t.log[x], log_m)];
}

// Processor-specific chunk kernels. In the butterflies a log of 65,535 means
// "multiply by zero": only the XOR step runs.
struct Kernels {
    // x ^= y * m; y ^= x
    void (*fft2)(std::uint8_t* x, std::uint8_t* y, std::uint16_t log_m, std::size_t bytes);
    // y ^= x; x ^= y * m
    void (*ifft2)(std::uint8_t* x, std::uint8_t* y, std::uint16_t log_m, std::size_t bytes);
    // Two forward layers on s0..s3 (stride dist): (s0,s2,m02) (s1,s3,m02) (s0,s1,m01) (s2,s3,m23).
    void (*fft4)(std::uint8_t* s0, std::uint8_t* s1, std::uint8_t* s2, std::uint8_t* s3,
                 std::uint16_t log_m01, std::uint16_t log_m23, std::uint16_t log_m02,
                 std::size_t bytes);
    // Two inverse layers: (s0,s1,m01) (s2,s3,m23) (s0,s2,m02) (s1,s3,m02) on the
    // rows read from in[0..3], written to out[0..3]; in may equal out.
    void (*ifft4)(const std::uint8_t* const* in, std::uint8_t* const* out, std::uint16_t log_m01,
                  std::uint16_t log_m23, std::uint16_t log_m02, std::size_t bytes);
    // ifft2 and ifft4 with their results XORed into the rows sum[] instead of
    // written back; the input rows hold unspecified bytes afterwards.
    void (*ifft2_add)(std::uint8_t* x, std::uint8_t* y, std::uint8_t* const* sum,
                      std::uint16_t log_m, std::size_t bytes);
    void (*ifft4_add)(std::uint8_t* const* in, std::uint8_t* const* sum, std::uint16_t log_m01,
                      std::uint16_t log_m23, std::uint16_t log_m02, std::size_t bytes);
    // dst = src * m (log 65,535 multiplies by 1); dst may equal src.
    void (*mul)(std::uint8_t* dst, const std::uint8_t* src, std::uint16_t log_m, std::size_t bytes);
    // dst ^= src
    void (*add)(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes);
};

const Kernels& portable_kernels();
// Null when this build cannot provide them; callers check the processor first.
const Kernels* ssse3_kernels();
const Kernels* avx2_kernels();
const Kernels* gfni_avx2_kernels();
const Kernels* gfni_avx512_kernels();

// dst ^= src over `bytes` bytes.
void xor_bytes(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes);

}  // namespace strevalix::gf16
