// GF(2^8) slice kernels: destination = c * source (mul) and destination ^= c * source
// (mul_xor) over whole shards, in one variant per processor feature set.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace strevalix::gf8 {

// Both operations process the first min(source length, destination length) bytes.
using MulSliceFn = void (*)(std::uint8_t c, std::span<const std::uint8_t> src,
                            std::span<std::uint8_t> dst);

// In order of preference.
enum class KernelVariant : std::uint8_t { GfniAvx512, GfniAvx2, Avx2, GfniSse, Ssse3, Scalar };

inline constexpr std::array<KernelVariant, 6> ALL_KERNEL_VARIANTS{
    KernelVariant::GfniAvx512, KernelVariant::GfniAvx2, KernelVariant::Avx2,
    KernelVariant::GfniSse,    KernelVariant::Ssse3,    KernelVariant::Scalar};

struct MulSlice {
    KernelVariant variant;
    MulSliceFn mul;
    MulSliceFn mul_xor;
};

void mul_slice_gfni_avx512(std::uint8_t c, std::span<const std::uint8_t> src,
                           std::span<std::uint8_t> dst);
void mul_slice_xor_gfni_avx512(std::uint8_t c, std::span<const std::uint8_t> src,
                               std::span<std::uint8_t> dst);
void mul_slice_gfni_avx2(std::uint8_t c, std::span<const std::uint8_t> src,
                         std::span<std::uint8_t> dst);
void mul_slice_xor_gfni_avx2(std::uint8_t c, std::span<const std::uint8_t> src,
                             std::span<std::uint8_t> dst);
void mul_slice_avx2(std::uint8_t c, std::span<const std::uint8_t> src, std::span<std::uint8_t> dst);
void mul_slice_xor_avx2(std::uint8_t c, std::span<const std::uint8_t> src,
                        std::span<std::uint8_t> dst);
void mul_slice_gfni_sse(std::uint8_t c, std::span<const std::uint8_t> src,
                        std::span<std::uint8_t> dst);
void mul_slice_xor_gfni_sse(std::uint8_t c, std::span<const std::uint8_t> src,
                            std::span<std::uint8_t> dst);
void mul_slice_ssse3(std::uint8_t c, std::span<const std::uint8_t> src,
                     std::span<std::uint8_t> dst);
void mul_slice_xor_ssse3(std::uint8_t c, std::span<const std::uint8_t> src,
                         std::span<std::uint8_t> dst);
void mul_slice_scalar(std::uint8_t c, std::span<const std::uint8_t> src,
                      std::span<std::uint8_t> dst);
void mul_slice_xor_scalar(std::uint8_t c, std::span<const std::uint8_t> src,
                          std::span<std::uint8_t> dst);

const char* kernel_variant_name(KernelVariant v);
// Whether this processor has the features the variant needs.
bool cpu_supports(KernelVariant v);
// The pair of one variant; only call it where cpu_supports(v) holds.
MulSlice mul_slice_variant(KernelVariant v);
// The best pair this processor runs: GFNI with AVX-512, GFNI with AVX2, AVX2, GFNI, SSSE3,
// scalar.
MulSlice detect_mul_slice();
// detect_mul_slice() of the first call, kept for the life of the process.
const MulSlice& best_mul_slice();

// Matrix-times-shards product:
//   out[i][b] = sum over j of coefs[i * coef_stride + j] * in[j][b]
// for i < rows and b < len, with j over in.size(). Every pointer addresses at least len
// bytes; no output may overlap an input. Several rows are computed per pass over the
// inputs with the vector units of `kernels`; the result is the same for every variant.
void mul_rows(const MulSlice& kernels, const std::uint8_t* coefs, std::size_t coef_stride,
              std::size_t rows, std::span<const std::uint8_t* const> in,
              std::span<std::uint8_t* const> out, std::size_t len);

}  // namespace strevalix::gf8
