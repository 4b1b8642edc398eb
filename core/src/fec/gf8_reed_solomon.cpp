#include "fec/gf8_reed_solomon.hpp"

#include <atomic>

#include "fec/gf8_field.hpp"

namespace strevalix::gf8 {
namespace {

std::atomic<std::uint64_t> g_decode_matrices_built{0};

}  // namespace

std::uint64_t decode_matrices_built() {
    return g_decode_matrices_built.load(std::memory_order_relaxed);
}

std::expected<void, RsError> ReedSolomon::check_counts(std::size_t data, std::size_t parity) {
    if (data == 0) return std::unexpected(RsError::TooFewDataShards);
    if (parity == 0) return std::unexpected(RsError::TooFewParityShards);
    if (data > MAX_TOTAL_SHARDS || parity > MAX_TOTAL_SHARDS || data + parity > MAX_TOTAL_SHARDS)
        return std::unexpected(RsError::TooManyShards);
    return {};
}

std::expected<std::unique_ptr<ReedSolomon>, RsError> ReedSolomon::create(std::size_t data,
                                                                         std::size_t parity) {
    if (auto ok = check_counts(data, parity); !ok) return std::unexpected(ok.error());
    return std::unique_ptr<ReedSolomon>(new ReedSolomon(data, parity));
}

ReedSolomon::ReedSolomon(std::size_t data, std::size_t parity)
    : data_(data), parity_(parity), matrix_(data + parity, data), kernels_(detect_mul_slice()) {
    // The top rows are the Vandermonde matrix (entry i^j) times the inverse of its top
    // square, which is the identity: data shards are sent as they are.
    for (std::size_t i = 0; i < data; ++i) matrix_.set(i, i, 1);
    // Parity row i, column j: 1 / (i XOR (parity + j)), a Cauchy matrix; i < parity <=
    // parity + j keeps the denominator non-zero.
    for (std::size_t i = 0; i < parity; ++i)
        for (std::size_t j = 0; j < data; ++j)
            matrix_.set(data + i, j, inv(static_cast<std::uint8_t>(i ^ (parity + j))));
}

void ReedSolomon::encode_parity(std::span<const std::uint8_t* const> data,
                                std::span<std::uint8_t* const> parity, std::size_t len) const {
    mul_rows(kernels_, matrix_.row(data_).data(), data_, parity_, data, parity, len);
}

std::expected<Matrix, RsError> ReedSolomon::get_data_decode_matrix(
    std::span<const std::size_t> valid, std::span<const std::size_t> missing) const {
    const std::vector<std::size_t> key(missing.begin(), missing.end());
    {
        std::lock_guard lock(cache_mutex_);
        if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    }
    Matrix sub(data_, data_);
    for (std::size_t r = 0; r < data_; ++r) {
        const auto src = matrix_.row(valid[r]);
        std::copy(src.begin(), src.end(), sub.row(r).begin());
    }
    g_decode_matrices_built.fetch_add(1, std::memory_order_relaxed);
    auto inverted = sub.invert(kernels_);
    if (!inverted) return std::unexpected(RsError::SingularMatrix);
    std::lock_guard lock(cache_mutex_);
    if (cache_.size() >= DECODE_CACHE_LIMIT) cache_.clear();
    cache_.insert_or_assign(key, *inverted);
    return std::move(*inverted);
}

std::size_t ReedSolomon::cached_decode_matrices() const {
    std::lock_guard lock(cache_mutex_);
    return cache_.size();
}

}  // namespace strevalix::gf8
