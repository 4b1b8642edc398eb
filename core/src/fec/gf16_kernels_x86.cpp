// SSSE3 and AVX2 chunk kernels: products through 4-bit shuffle tables.
#include "fec/gf16_field.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

namespace strevalix::gf16 {

namespace avx2 {
// These macros are the parameters of the shared .inc body, which is included once per namespace to
// produce the functions listed in kKernels.
#define SX_TARGET __attribute__((target("avx2")))
#define SX_VEC __m256i
#define SX_LANE 32
#define SX_LOAD _mm256_loadu_si256
#define SX_STORE _mm256_storeu_si256
#define SX_XOR _mm256_xor_si256
#define SX_AND _mm256_and_si256
// The shift works on 64-bit lanes, so bits of a neighbouring byte slide into each byte; a nibble
// index has to be masked afterwards.
#define SX_SHR4(v) _mm256_srli_epi64(v, 4)
#define SX_SHUF _mm256_shuffle_epi8
#define SX_SET1(b) _mm256_set1_epi8(b)
// The byte shuffle looks up within each 128-bit half, so both halves need their own copy of the
// 16-byte table.
#define SX_BCAST(p) \
    _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))
#include "fec/gf16_kernels_x86.inc"
#undef SX_TARGET
#undef SX_VEC
#undef SX_LANE
#undef SX_LOAD
#undef SX_STORE
#undef SX_XOR
#undef SX_AND
#undef SX_SHR4
#undef SX_SHUF
#undef SX_SET1
#undef SX_BCAST
constexpr Kernels kKernels{fft2, ifft2, fft4, ifft4, ifft2_add, ifft4_add, mul, add};
}  // namespace avx2

namespace ssse3 {
#define SX_TARGET __attribute__((target("ssse3")))
#define SX_VEC __m128i
// Must equal the size of SX_VEC in bytes.
#define SX_LANE 16
#define SX_LOAD _mm_loadu_si128
#define SX_STORE _mm_storeu_si128
#define SX_XOR _mm_xor_si128
#define SX_AND _mm_and_si128
#define SX_SHR4(v) _mm_srli_epi64(v, 4)
#define SX_SHUF _mm_shuffle_epi8
#define SX_SET1(b) _mm_set1_epi8(b)
// With a single 128-bit lane a plain load replaces the broadcast.
#define SX_BCAST(p) _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
#include "fec/gf16_kernels_x86.inc"
#undef SX_TARGET
#undef SX_VEC
#undef SX_LANE
#undef SX_LOAD
#undef SX_STORE
#undef SX_XOR
#undef SX_AND
#undef SX_SHR4
#undef SX_SHUF
#undef SX_SET1
#undef SX_BCAST
constexpr Kernels kKernels{fft2, ifft2, fft4, ifft4, ifft2_add, ifft4_add, mul, add};
}  // namespace ssse3

// Makes no processor check; that is up to the caller.
const Kernels* ssse3_kernels() {
    return &ssse3::kKernels;
}
const Kernels* avx2_kernels() {
    return &avx2::kKernels;
}

}  // namespace strevalix::gf16

#else

namespace strevalix::gf16 {
// Null means the set does not exist on this architecture.
const Kernels* ssse3_kernels() {
    return nullptr;
}
const Kernels* avx2_kernels() {
    return nullptr;
}
}  // namespace strevalix::gf16

#endif
