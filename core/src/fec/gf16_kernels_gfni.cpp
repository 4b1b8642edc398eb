// GFNI chunk kernels. Multiplying a symbol by a constant is a 16x16 bit
// matrix over GF(2); on the split byte planes of a chunk it is four 8x8
// blocks, one GF2P8AFFINEQB each, combined with XOR:
//   low'  = A(low to low) * low  ^ A(high to low) * high
//   high' = A(low to high) * low ^ A(high to high) * high
// A butterfly whose log is 65,535 multiplies by the zero matrix, which leaves
// the same bytes as skipping the product.
#include "fec/gf16_field.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

namespace strevalix::gf16 {
namespace {

// Four consecutive 64-bit words belong to each logarithm, so log 3 starts at word 12. mul also
// looks up log 65,535, which starts at word 262,140, so the table has to reach that far.
const std::uint64_t* matrices_of(std::uint16_t log_m) {
    return affine_matrices() + static_cast<std::size_t>(log_m) * 4;
}

}  // namespace

// 256-bit version: each step takes the 32 low bytes and the 32 high bytes of
// one chunk in two registers.
namespace gfni_avx2 {
namespace {

// The attribute enables these instructions per function, so the surrounding program can be built
// for an older processor. The small helpers carry it as well, because the intrinsics do not
// compile inside a function without a matching target.
#define SX_TARGET __attribute__((target("avx2,gfni")))

// The field names give the output plane first and the input plane second: lo_hi is the block that
// carries the high input bytes into the low output bytes. Swapping lo_hi and hi_lo would still
// compile but give wrong products.
struct Matrix {
    __m256i lo_lo, lo_hi, hi_lo, hi_hi;
};

// A log of 65,535 has two readings. The butterflies pass zero_is_skip = true and take it as the
// factor zero; mul passes false and takes it as the factor one.
SX_TARGET inline Matrix load_matrix(std::uint16_t log_m, bool zero_is_skip) {
    if (zero_is_skip && log_m == kModulus) {
        // With zero matrices the product is zero, so the butterfly loops need no separate branch:
        // x keeps its value and y still gets x XORed in.
        const __m256i z = _mm256_setzero_si256();
        return {z, z, z, z};
    }
    const std::uint64_t* w = matrices_of(log_m);
    // GF2P8AFFINEQB applies the matrix in a 64-bit lane to the eight bytes of that same lane, so
    // each word is repeated across the four lanes.
    return {_mm256_set1_epi64x(static_cast<long long>(w[0])),
            _mm256_set1_epi64x(static_cast<long long>(w[1])),
            _mm256_set1_epi64x(static_cast<long long>(w[2])),
            _mm256_set1_epi64x(static_cast<long long>(w[3]))};
}

// (pl, ph) = (l, h) * a
SX_TARGET inline void mul_vec(const Matrix& a, __m256i l, __m256i h, __m256i& pl, __m256i& ph) {
    // The last argument is a constant XORed onto the result; it is 0 because multiplication by a
    // constant is purely linear.
    pl = _mm256_xor_si256(_mm256_gf2p8affine_epi64_epi8(l, a.lo_lo, 0),
                          _mm256_gf2p8affine_epi64_epi8(h, a.lo_hi, 0));
    ph = _mm256_xor_si256(_mm256_gf2p8affine_epi64_epi8(l, a.hi_lo, 0),
                          _mm256_gf2p8affine_epi64_epi8(h, a.hi_hi, 0));
}

// x ^= y * a; y ^= x
SX_TARGET inline void fwd(const Matrix& a, __m256i& xl, __m256i& xh, __m256i& yl, __m256i& yh) {
    __m256i pl;
    __m256i ph;
    // The product must be formed from y before y changes, and y must then take the new x: x' = x ^
    // y*a, y' = y ^ x'.
    mul_vec(a, yl, yh, pl, ph);
    xl = _mm256_xor_si256(xl, pl);
    xh = _mm256_xor_si256(xh, ph);
    yl = _mm256_xor_si256(yl, xl);
    yh = _mm256_xor_si256(yh, xh);
}

// y ^= x; x ^= y * a
SX_TARGET inline void inv(const Matrix& a, __m256i& xl, __m256i& xh, __m256i& yl, __m256i& yh) {
    // Undoes fwd: y' ^ x' brings back the old y, and with that y the term y*a can be cancelled
    // from x'. Multiplying first would use the wrong y.
    yl = _mm256_xor_si256(yl, xl);
    yh = _mm256_xor_si256(yh, xh);
    __m256i pl;
    __m256i ph;
    mul_vec(a, yl, yh, pl, ph);
    xl = _mm256_xor_si256(xl, pl);
    xh = _mm256_xor_si256(xh, ph);
}

// Unaligned loads and stores are used, so shard buffers need no 32-byte alignment.
SX_TARGET inline __m256i ld(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
SX_TARGET inline void st(std::uint8_t* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// Results stored to p (Acc false) or XORed into it (Acc true).
template <bool Acc>
SX_TARGET inline void put(std::uint8_t* p, __m256i v) {
    // The destination is read only when accumulating; with Acc false it may hold uninitialized
    // bytes.
    if constexpr (Acc) v = _mm256_xor_si256(v, ld(p));
    st(p, v);
}

// One matrix serves the whole pair of rows. bytes has to be a multiple of the 64-byte chunk, since
// a remainder would make the last pass run past the end of both rows.
SX_TARGET void fft2(std::uint8_t* x, std::uint8_t* y, std::uint16_t log_m, std::size_t bytes) {
    const Matrix a = load_matrix(log_m, true);
    for (std::size_t off = 0; off < bytes; off += kChunk) {
        std::uint8_t* xp = x + off;
        std::uint8_t* yp = y + off;
        __m256i xl = ld(xp), xh = ld(xp + 32), yl = ld(yp), yh = ld(yp + 32);
        fwd(a, xl, xh, yl, yh);
        st(xp, xl);
        st(xp + 32, xh);
        st(yp, yl);
        st(yp + 32, yh);
    }
}

// One body for the in-place and the accumulating inverse. A chunk of both rows is loaded before
// anything is stored, which is what lets ifft2 pass the same rows as input and output.
template <bool Acc>
SX_TARGET inline void ifft2_rows(const std::uint8_t* x, const std::uint8_t* y, std::uint8_t* ox,
                                 std::uint8_t* oy, std::uint16_t log_m, std::size_t bytes) {
    const Matrix a = load_matrix(log_m, true);
    for (std::size_t off = 0; off < bytes; off += kChunk) {
        const std::uint8_t* xp = x + off;
        const std::uint8_t* yp = y + off;
        __m256i xl = ld(xp), xh = ld(xp + 32), yl = ld(yp), yh = ld(yp + 32);
        inv(a, xl, xh, yl, yh);
        put<Acc>(ox + off, xl);
        put<Acc>(ox + off + 32, xh);
        put<Acc>(oy + off, yl);
        put<Acc>(oy + off + 32, yh);
    }
}

SX_TARGET void ifft2(std::uint8_t* x, std::uint8_t* y, std::uint16_t log_m, std::size_t bytes) {
    ifft2_rows<false>(x, y, x, y, log_m, bytes);
}

// x and y are only read here, while the portable version leaves the transformed rows in them.
// After the call, callers can rely on sum but not on the contents of x and y.
SX_TARGET void ifft2_add(std::uint8_t* x, std::uint8_t* y, std::uint8_t* const* sum,
                         std::uint16_t log_m, std::size_t bytes) {
    ifft2_rows<true>(x, y, sum[0], sum[1], log_m, bytes);
}

// Runs two butterfly layers in one pass over memory, so each chunk of the four rows is loaded and
// stored once instead of twice.
SX_TARGET void fft4(std::uint8_t* s0, std::uint8_t* s1, std::uint8_t* s2, std::uint8_t* s3,
                    std::uint16_t log_m01, std::uint16_t log_m23, std::uint16_t log_m02,
                    std::size_t bytes) {
    const Matrix a01 = load_matrix(log_m01, true);
    const Matrix a23 = load_matrix(log_m23, true);
    const Matrix a02 = load_matrix(log_m02, true);
    for (std::size_t off = 0; off < bytes; off += kChunk) {
        std::uint8_t* p0 = s0 + off;
        std::uint8_t* p1 = s1 + off;
        std::uint8_t* p2 = s2 + off;
        std::uint8_t* p3 = s3 + off;
        __m256i l0 = ld(p0), h0 = ld(p0 + 32), l1 = ld(p1), h1 = ld(p1 + 32);
        __m256i l2 = ld(p2), h2 = ld(p2 + 32), l3 = ld(p3), h3 = ld(p3 + 32);
        // The layer that pairs rows two apart comes first and its results feed the layer that
        // pairs neighbours. Both butterflies of the first layer share log_m02; the neighbour pairs
        // have a factor each.
        fwd(a02, l0, h0, l2, h2);
        fwd(a02, l1, h1, l3, h3);
        fwd(a01, l0, h0, l1, h1);
        fwd(a23, l2, h2, l3, h3);
        st(p0, l0);
        st(p0 + 32, h0);
        st(p1, l1);
        st(p1 + 32, h1);
        st(p2, l2);
        st(p2 + 32, h2);
        st(p3, l3);
        st(p3 + 32, h3);
    }
}

// Inverse of fft4, with the result either stored to the output rows or XORed into them.
template <bool Acc>
SX_TARGET inline void ifft4_rows(const std::uint8_t* const* in, std::uint8_t* const* out,
                                 std::uint16_t log_m01, std::uint16_t log_m23,
                                 std::uint16_t log_m02, std::size_t bytes) {
    const Matrix a01 = load_matrix(log_m01, true);
    const Matrix a23 = load_matrix(log_m23, true);
    const Matrix a02 = load_matrix(log_m02, true);
    for (std::size_t off = 0; off < bytes; off += kChunk) {
        const std::uint8_t* q0 = in[0] + off;
        const std::uint8_t* q1 = in[1] + off;
        const std::uint8_t* q2 = in[2] + off;
        const std::uint8_t* q3 = in[3] + off;
        // All four input chunks are in registers before the first put, so out[j] may be the same
        // row as in[j].
        __m256i l0 = ld(q0), h0 = ld(q0 + 32), l1 = ld(q1), h1 = ld(q1 + 32);
        __m256i l2 = ld(q2), h2 = ld(q2 + 32), l3 = ld(q3), h3 = ld(q3 + 32);
        std::uint8_t* p0 = out[0] + off;
        std::uint8_t* p1 = out[1] + off;
        std::uint8_t* p2 = out[2] + off;
        std::uint8_t* p3 = out[3] + off;
        // Layers are undone in the reverse of the order fft4 applies them: neighbours first, then
        // the rows two apart.
        inv(a01, l0, h0, l1, h1);
        inv(a23, l2, h2, l3, h3);
        inv(a02, l0, h0, l2, h2);
        inv(a02, l1, h1, l3, h3);
        put<Acc>(p0, l0);
        put<Acc>(p0 + 32, h0);
        put<Acc>(p1, l1);
        put<Acc>(p1 + 32, h1);
        put<Acc>(p2, l2);
        put<Acc>(p2 + 32, h2);
        put<Acc>(p3, l3);
        put<Acc>(p3 + 32, h3);
    }
}

SX_TARGET void ifft4(const std::uint8_t* const* in, std::uint8_t* const* out, std::uint16_t log_m01,
                     std::uint16_t log_m23, std::uint16_t log_m02, std::size_t bytes) {
    ifft4_rows<false>(in, out, log_m01, log_m23, log_m02, bytes);
}

// The transformed values exist only in registers before they are XORed into sum, so the input rows
// keep their contents.
SX_TARGET void ifft4_add(std::uint8_t* const* in, std::uint8_t* const* sum, std::uint16_t log_m01,
                         std::uint16_t log_m23, std::uint16_t log_m02, std::size_t bytes) {
    ifft4_rows<true>(in, sum, log_m01, log_m23, log_m02, bytes);
}

// Both planes of a chunk are read before either is written, so dst may be the same buffer as src.
SX_TARGET void mul(std::uint8_t* dst, const std::uint8_t* src, std::uint16_t log_m,
                   std::size_t bytes) {
    // Here log 65,535 is the element 1, whose matrices are the identity.
    const Matrix a = load_matrix(log_m, false);
    for (std::size_t off = 0; off < bytes; off += kChunk) {
        __m256i pl;
        __m256i ph;
        mul_vec(a, ld(src + off), ld(src + off + 32), pl, ph);
        st(dst + off, pl);
        st(dst + off + 32, ph);
    }
}

// XOR does not mix the planes, so this loop can step by one 32-byte register; a length in whole
// 64-byte chunks is covered exactly.
SX_TARGET void add(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes) {
    for (std::size_t off = 0; off < bytes; off += 32) {
        st(dst + off, _mm256_xor_si256(ld(dst + off), ld(src + off)));
    }
}

#undef SX_TARGET

// Entries are matched by position. fft2 and ifft2 have the same signature, so exchanging them
// would compile and silently run the wrong transform.
constexpr Kernels kKernels{fft2, ifft2, fft4, ifft4, ifft2_add, ifft4_add, mul, add};

}  // namespace
}  // namespace gfni_avx2

// 512-bit version: one register holds a whole chunk, low plane in the lower
// 256 bits and high plane in the upper. One product takes two GF2P8AFFINEQB:
// the chunk itself through [low to low | high to high] and the chunk with its
// halves swapped through [high to low | low to high].
namespace gfni_avx512 {
namespace {

// The macro is defined anew with the wider instruction set; the #undef that closes the 256-bit
// part makes this possible.
#define SX_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,gfni")))

// same holds the blocks that keep a byte in its plane, cross the blocks that move its contribution
// to the other plane.
struct Matrix {
    __m512i same;
    __m512i cross;
};

SX_TARGET inline Matrix load_matrix(std::uint16_t log_m, bool zero_is_skip) {
    if (zero_is_skip && log_m == kModulus) {
        return {_mm512_setzero_si512(), _mm512_setzero_si512()};
    }
    const std::uint64_t* w = matrices_of(log_m);
    const auto q = [w](int i) { return static_cast<long long>(w[i]); };
    // _mm512_set_epi64 lists lanes from highest to lowest. In same, q(3) therefore covers the
    // upper half with the high bytes and q(0) the lower half. In cross, q(2) sits in the upper
    // half, where the swapped chunk has its low bytes, and q(1) in the lower half.
    return {_mm512_set_epi64(q(3), q(3), q(3), q(3), q(0), q(0), q(0), q(0)),
            _mm512_set_epi64(q(2), q(2), q(2), q(2), q(1), q(1), q(1), q(1))};
}

// The selector 0x4E picks 128-bit lanes 2, 3, 0, 1, which exchanges the two halves. Each half of
// the second product then already lies in the plane it contributes to, so a single XOR completes
// all 32 symbols.
SX_TARGET inline __m512i mul_vec(const Matrix& a, __m512i v) {
    // The masked form with every lane set: the plain intrinsic trips a false
    // "maybe uninitialized" warning in this compiler.
    const __m512i swapped = _mm512_maskz_shuffle_i64x2(0xFF, v, v, 0x4E);
    return _mm512_xor_si512(_mm512_gf2p8affine_epi64_epi8(v, a.same, 0),
                            _mm512_gf2p8affine_epi64_epi8(swapped, a.cross, 0));
}

// x ^= y * a; y ^= x
SX_TARGET inline void fwd(const Matrix& a, __m512i& x, __m512i& y) {
    // mul_vec still sees the old y here; the next line needs the new x.
    x = _mm512_xor_si512(x, mul_vec(a, y));
    y = _mm512_xor_si512(y, x);
}

// y ^= x; x ^= y * a
SX_TARGET inline void inv(const Matrix& a, __m512i& x, __m512i& y) {
    // The old y has to be recovered first, because the term to cancel from x is that y times a.
    y = _mm512_xor_si512(y, x);
    x = _mm512_xor_si512(x, mul_vec(a, y));
}

SX_TARGET inline __m512i ld(const std::uint8_t* p) {
    return _mm512_loadu_si512(p);
}
SX_TARGET inline void st(std::uint8_t* p, __m512i v) {
    _mm512_storeu_si512(p, v);
}

// Results stored to p (Acc false) or XORed into it (Acc true).
template <bool Acc>
SX_TARGET inline void put(std::uint8_t* p, __m512i v) {
    if constexpr (Acc) v = _mm512_xor_si512(v, ld(p));
    st(p, v);
}

// Same contract as the 256-bit version: whole 64-byte chunks, updated in place.
SX_TARGET void fft2(std::uint8_t* x, std::uint8_t* y, std::uint16_t log_m, std::size_t bytes) {
    const Matrix a = load_matrix(log_m, true);
    for (std::size_t off = 0; off < bytes; off += kChunk) {
        __m512i xv = ld(x + off), yv = ld(y + off);
        fwd(a, xv, yv);
        st(x + off, xv);
        st(y + off, yv);
    }
}

// Both chunks are loaded before the first put, so the output rows may be the input rows.
template <bool Acc>
SX_TARGET inline void ifft2_rows(const std::uint8_t* x, const std::uint8_t* y, std::uint8_t* ox,
                                 std::uint8_t* oy, std::uint16_t log_m, std::size_t bytes) {
    const Matrix a = load_matrix(log_m, true);
    for (std::size_t off = 0; off < bytes; off += kChunk) {
        __m512i xv = ld(x + off), yv = ld(y + off);
        inv(a, xv, yv);
        put<Acc>(ox + off, xv);
        put<Acc>(oy + off, yv);
    }
}

SX_TARGET void ifft2(std::uint8_t* x, std::uint8_t* y, std::uint16_t log_m, std::size_t bytes) {
    ifft2_rows<false>(x, y, x, y, log_m, bytes);
}

// Leaves x and y unchanged; the result goes into sum[0] and sum[1].
SX_TARGET void ifft2_add(std::uint8_t* x, std::uint8_t* y, std::uint8_t* const* sum,
                         std::uint16_t log_m, std::size_t bytes) {
    ifft2_rows<true>(x, y, sum[0], sum[1], log_m, bytes);
}

SX_TARGET void fft4(std::uint8_t* s0, std::uint8_t* s1, std::uint8_t* s2, std::uint8_t* s3,
                    std::uint16_t log_m01, std::uint16_t log_m23, std::uint16_t log_m02,
                    std::size_t bytes) {
    const Matrix a01 = load_matrix(log_m01, true);
    const Matrix a23 = load_matrix(log_m23, true);
    const Matrix a02 = load_matrix(log_m02, true);
    for (std::size_t off = 0; off < bytes; off += kChunk) {
        __m512i v0 = ld(s0 + off), v1 = ld(s1 + off), v2 = ld(s2 + off), v3 = ld(s3 + off);
        // Rows two apart first, then neighbours, as in the 256-bit fft4; the vector versions must
        // agree on this order to produce the same bytes.
        fwd(a02, v0, v2);
        fwd(a02, v1, v3);
        fwd(a01, v0, v1);
        fwd(a23, v2, v3);
        st(s0 + off, v0);
        st(s1 + off, v1);
        st(s2 + off, v2);
        st(s3 + off, v3);
    }
}

template <bool Acc>
SX_TARGET inline void ifft4_rows(const std::uint8_t* const* in, std::uint8_t* const* out,
                                 std::uint16_t log_m01, std::uint16_t log_m23,
                                 std::uint16_t log_m02, std::size_t bytes) {
    const Matrix a01 = load_matrix(log_m01, true);
    const Matrix a23 = load_matrix(log_m23, true);
    const Matrix a02 = load_matrix(log_m02, true);
    for (std::size_t off = 0; off < bytes; off += kChunk) {
        // Loading all four rows before the puts allows in[j] and out[j] to be the same row.
        __m512i v0 = ld(in[0] + off), v1 = ld(in[1] + off), v2 = ld(in[2] + off),
                v3 = ld(in[3] + off);
        // Neighbours first, then rows two apart, which reverses fft4.
        inv(a01, v0, v1);
        inv(a23, v2, v3);
        inv(a02, v0, v2);
        inv(a02, v1, v3);
        put<Acc>(out[0] + off, v0);
        put<Acc>(out[1] + off, v1);
        put<Acc>(out[2] + off, v2);
        put<Acc>(out[3] + off, v3);
    }
}

SX_TARGET void ifft4(const std::uint8_t* const* in, std::uint8_t* const* out, std::uint16_t log_m01,
                     std::uint16_t log_m23, std::uint16_t log_m02, std::size_t bytes) {
    ifft4_rows<false>(in, out, log_m01, log_m23, log_m02, bytes);
}

SX_TARGET void ifft4_add(std::uint8_t* const* in, std::uint8_t* const* sum, std::uint16_t log_m01,
                         std::uint16_t log_m23, std::uint16_t log_m02, std::size_t bytes) {
    ifft4_rows<true>(in, sum, log_m01, log_m23, log_m02, bytes);
}

// The chunk is fully read before it is stored, so multiplying a buffer in place works.
SX_TARGET void mul(std::uint8_t* dst, const std::uint8_t* src, std::uint16_t log_m,
                   std::size_t bytes) {
    // Here log 65,535 is the element 1, whose matrices are the identity.
    const Matrix a = load_matrix(log_m, false);
    for (std::size_t off = 0; off < bytes; off += kChunk) st(dst + off, mul_vec(a, ld(src + off)));
}

// Steps by a whole chunk, so unlike the 256-bit add it needs a length that is a multiple of 64.
SX_TARGET void add(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes) {
    for (std::size_t off = 0; off < bytes; off += kChunk) {
        st(dst + off, _mm512_xor_si512(ld(dst + off), ld(src + off)));
    }
}

#undef SX_TARGET

// Positional again: the order must match the 256-bit table above.
constexpr Kernels kKernels{fft2, ifft2, fft4, ifft4, ifft2_add, ifft4_add, mul, add};

}  // namespace
}  // namespace gfni_avx512

// Returns the table without looking at the processor. The caller has to know that AVX2 and GFNI
// are present before calling through it.
const Kernels* gfni_avx2_kernels() {
    return &gfni_avx2::kKernels;
}
// Here the processor needs GFNI and the AVX-512 F, BW and VL subsets. The table has static
// lifetime, so the pointer stays valid.
const Kernels* gfni_avx512_kernels() {
    return &gfni_avx512::kKernels;
}

}  // namespace strevalix::gf16

#else

namespace strevalix::gf16 {
// On other architectures a null pointer reports that the set does not exist, so callers must test
// the result before using it.
const Kernels* gfni_avx2_kernels() {
    return nullptr;
}
const Kernels* gfni_avx512_kernels() {
    return nullptr;
}
}  // namespace strevalix::gf16

#endif
