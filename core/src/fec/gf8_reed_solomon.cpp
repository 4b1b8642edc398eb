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

Expected<void, RsError> ReedSolomon::check_counts(std::size_t data, std::size_t parity) {
    if (data == 0) return std::unexpected(RsError::TooFewDataShards);
    if (parity == 0) return std::unexpected(RsError::TooFewParityShards);
    if (data > MAX_TOTAL_SHARDS || parity > MAX_TOTAL_SHARDS || data + parity > MAX_TOTAL_SHARDS)
        return std::unexpected(RsError::TooManyShards);
    return {};
}

Expected<std::unique_ptr<ReedSolomon>, RsError> ReedSolomon::create(std::size_t data,
                                                                    std::size_t parity) {
    if (auto ok = check_counts(data, parity); !ok) return std::unexpected(ok.error());
    return std::unique_ptr<ReedSolomon>(new ReedSolomon(data, parity));
}

void ReedSolomon::parity_rows(std::size_t data, std::size_t parity, std::uint8_t* out) {
    // Parity row i, column j: 1 / (i XOR (parity + j)), a Cauchy matrix; i < parity <=
    // parity + j keeps the denominator non-zero.
    for (std::size_t i = 0; i < parity; ++i)
        for (std::size_t j = 0; j < data; ++j)
            *out++ = inv(static_cast<std::uint8_t>(i ^ (parity + j)));
}

ReedSolomon::ReedSolomon(std::size_t data, std::size_t parity)
    : data_(data), parity_(parity), matrix_(data + parity, data), kernels_(best_mul_slice()) {
    // The top rows are the Vandermonde matrix (entry i^j) times the inverse of its top
    // square, which is the identity: data shards are sent as they are.
    for (std::size_t i = 0; i < data; ++i) matrix_.set(i, i, 1);
    parity_rows(data, parity, matrix_.row(data).data());
}

void ReedSolomon::encode_parity(std::span<const std::uint8_t* const> data,
                                std::span<std::uint8_t* const> parity, std::size_t len) const {
    mul_rows(kernels_, matrix_.row(data_).data(), data_, parity_, data, parity, len);
}

Expected<Matrix, RsError> ReedSolomon::get_data_decode_matrix(
    std::span<const std::size_t> valid, std::span<const std::size_t> missing) const {
    const std::vector<std::size_t> key(missing.begin(), missing.end());
    {
        std::lock_guard lock(cache_mutex_);
        if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    }
    g_decode_matrices_built.fetch_add(1, std::memory_order_relaxed);
    auto inverted = invert_rows(valid);
    if (!inverted) return std::unexpected(RsError::SingularMatrix);
    std::lock_guard lock(cache_mutex_);
    if (cache_.size() >= DECODE_CACHE_LIMIT) cache_.clear();
    cache_.insert_or_assign(key, *inverted);
    return std::move(*inverted);
}

Expected<Matrix, MatrixError> ReedSolomon::invert_rows(std::span<const std::size_t> valid) const {
    const std::size_t n = data_;
    // Data rows of the coding matrix are unit rows, so only the parity rows need real
    // elimination. With S the chosen rows and x = S^-1 y: a present data row t gives
    // x[valid[t]] = y[t], and the parity rows P give, over the missing data indices M,
    //   C_MM x_M = y_P + C_PD y_D,
    // so the rows of S^-1 for M are C_MM^-1 on the P columns and C_MM^-1 C_PD on the D
    // columns. This is the same inverse as eliminating all of S, found in O(k^2 n) for k
    // missing data shards instead of O(n^3).
    std::vector<std::uint8_t> data_row_at(n, 0);
    std::vector<std::size_t> parity_pos;
    for (std::size_t t = 0; t < n; ++t) {
        if (valid[t] >= n) {
            parity_pos.push_back(t);
        } else if (data_row_at[valid[t]]++ != 0) {
            parity_pos.clear();  // a repeated row: take the general path
            break;
        }
    }
    const std::size_t k = parity_pos.size();
    if (k == 0 || k == n) {
        Matrix sub(n, n);
        for (std::size_t t = 0; t < n; ++t) {
            const auto src = matrix_.row(valid[t]);
            std::copy(src.begin(), src.end(), sub.row(t).begin());
        }
        return sub.invert(kernels_);
    }
    std::vector<std::size_t> missing_data;
    for (std::size_t i = 0; i < n; ++i)
        if (data_row_at[i] == 0) missing_data.push_back(i);

    Matrix c_mm(k, k);
    for (std::size_t a = 0; a < k; ++a)
        for (std::size_t b = 0; b < k; ++b)
            c_mm.set(a, b, matrix_.get(valid[parity_pos[a]], missing_data[b]));
    auto c_inv = c_mm.invert(kernels_);
    if (!c_inv) return std::unexpected(c_inv.error());

    Matrix out(n, n);
    for (std::size_t t = 0; t < n; ++t) {
        if (valid[t] < n) out.set(valid[t], t, 1);
    }
    for (std::size_t b = 0; b < k; ++b) {
        const std::size_t m = missing_data[b];
        for (std::size_t a = 0; a < k; ++a) out.set(m, parity_pos[a], c_inv->get(b, a));
        for (std::size_t t = 0; t < n; ++t) {
            if (valid[t] >= n) continue;
            std::uint8_t acc = 0;
            for (std::size_t a = 0; a < k; ++a)
                acc ^= mul(c_inv->get(b, a), matrix_.get(valid[parity_pos[a]], valid[t]));
            out.set(m, t, acc);
        }
    }
    return out;
}

std::size_t ReedSolomon::cached_decode_matrices() const {
    std::lock_guard lock(cache_mutex_);
    return cache_.size();
}

}  // namespace strevalix::gf8
