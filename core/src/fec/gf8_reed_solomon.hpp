// Systematic Reed-Solomon code over GF(2^8): the identity on the data shards and a Cauchy
// matrix for the parity shards. The coding matrix is part of the wire format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "fec/gf8_kernels.hpp"
#include "fec/gf8_matrix.hpp"
#include "strevalix/expected.hpp"

namespace strevalix::gf8 {

enum class RsError { TooFewDataShards, TooFewParityShards, TooManyShards, SingularMatrix };

inline constexpr std::size_t MAX_TOTAL_SHARDS = 256;
// The decode-matrix cache is emptied when it reaches this many entries.
inline constexpr std::size_t DECODE_CACHE_LIMIT = 254;

class ReedSolomon {
  public:
    // The count rules of create() without building anything.
    static Expected<void, RsError> check_counts(std::size_t data, std::size_t parity);
    static Expected<std::unique_ptr<ReedSolomon>, RsError> create(std::size_t data,
                                                                  std::size_t parity);
    // The parity rows of the coding matrix, row after row (parity x data bytes at `out`).
    static void parity_rows(std::size_t data, std::size_t parity, std::uint8_t* out);
    // Builds the coder in place; the counts must pass check_counts().
    ReedSolomon(std::size_t data, std::size_t parity);

    std::size_t data_shard_count() const { return data_; }
    std::size_t parity_shard_count() const { return parity_; }
    std::size_t total_shard_count() const { return data_ + parity_; }
    // (data + parity) x data.
    const Matrix& matrix() const { return matrix_; }
    const MulSlice& kernels() const { return kernels_; }

    // parity[i] = sum over j of matrix row (data + i)[j] * data[j], `len` bytes each.
    void encode_parity(std::span<const std::uint8_t* const> data,
                       std::span<std::uint8_t* const> parity, std::size_t len) const;

    // Inverse of the data x data matrix made of the coding-matrix rows at `valid` (the first
    // `data` present shard indices), cached under `missing` (every absent shard index).
    Expected<Matrix, RsError> get_data_decode_matrix(std::span<const std::size_t> valid,
                                                     std::span<const std::size_t> missing) const;

    std::size_t cached_decode_matrices() const;

  private:
    // Inverse of the data x data matrix made of the coding-matrix rows at `valid`.
    Expected<Matrix, MatrixError> invert_rows(std::span<const std::size_t> valid) const;

    std::size_t data_;
    std::size_t parity_;
    Matrix matrix_;
    MulSlice kernels_;
    mutable std::mutex cache_mutex_;
    mutable std::map<std::vector<std::size_t>, Matrix> cache_;
};

// How many decode matrices this process has inverted (cache misses); lets tests see that a
// repair path did or did not build one.
std::uint64_t decode_matrices_built();

}  // namespace strevalix::gf8
