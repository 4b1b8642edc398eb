/*
 * Implements dense row-major matrices over GF(2^8), where addition is XOR, and inverts them by
 * Gauss-Jordan elimination. Inversion runs its row operations through the slice kernels passed by
 * the caller, while the plain product works one element at a time. Mismatched dimensions abort the
 * process, but a singular matrix comes back as an error value the caller can handle.
 */
#include "fec/gf8_matrix.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "fec/gf8_field.hpp"

namespace strevalix::gf8 {
namespace {

[[noreturn]] void matrix_fault(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// The length comes from a alone, so b must be at least as long, and the two must not overlap. A
// 600-byte swap goes through the stack buffer as 256, 256 and 88 bytes.
void swap_bytes(std::span<std::uint8_t> a, std::span<std::uint8_t> b) {
    std::uint8_t tmp[256];
    for (std::size_t off = 0; off < a.size(); off += sizeof tmp) {
        const std::size_t len = std::min(sizeof tmp, a.size() - off);
        std::memcpy(tmp, a.data() + off, len);
        std::memcpy(a.data() + off, b.data() + off, len);
        std::memcpy(b.data() + off, tmp, len);
    }
}

}  // namespace

const char* matrix_error_text(MatrixError e) {
    switch (e) {
        case MatrixError::SingularMatrix:
            return "Singular matrix";
    }
    return "?";
}

Matrix::Matrix(std::size_t rows, std::size_t cols)
    : rows_(rows), cols_(cols), data_(rows * cols, 0) {}

Matrix Matrix::identity(std::size_t n) {
    Matrix m(n, n);
    for (std::size_t i = 0; i < n; ++i) m.set(i, i, 1);
    return m;
}

// The upper bounds are exclusive and nothing checks the ranges, so callers must keep rmin <= rmax
// <= rows and cmin <= cmax <= cols.
Matrix Matrix::sub_matrix(std::size_t rmin, std::size_t cmin, std::size_t rmax,
                          std::size_t cmax) const {
    Matrix out(rmax - rmin, cmax - cmin);
    for (std::size_t r = rmin; r < rmax; ++r)
        std::memcpy(out.row(r - rmin).data(), data_.data() + r * cols_ + cmin, cmax - cmin);
    return out;
}

Matrix Matrix::multiply(const Matrix& rhs) const {
    if (cols_ != rhs.rows_) matrix_fault("Matrix dimensions incompatible for multiply");
    Matrix out(rows_, rhs.cols_);
    for (std::size_t r = 0; r < rows_; ++r) {
        for (std::size_t c = 0; c < rhs.cols_; ++c) {
            std::uint8_t acc = 0;
            for (std::size_t k = 0; k < cols_; ++k) acc ^= mul(get(r, k), rhs.get(k, c));
            out.set(r, c, acc);
        }
    }
    return out;
}

Expected<Matrix, MatrixError> Matrix::invert(const MulSlice& kernels) const {
    if (rows_ != cols_) matrix_fault("Cannot invert non-square matrix");
    const std::size_t n = rows_;
    const std::size_t w = 2 * n;
    // Work on [this | I]. Zero entries are skipped, which keeps the common decode pattern
    // (mostly identity rows with a few dense ones) cheap. Left of the pivot column every
    // row below the pivot is already zero, so row operations start at the pivot column.
    Matrix work(n, w);
    std::uint8_t* const base = work.data_.data();
    for (std::size_t r = 0; r < n; ++r) {
        std::memcpy(base + r * w, data_.data() + r * n, n);
        base[r * w + n + r] = 1;
    }
    auto tail = [&](std::size_t r, std::size_t from) {
        return std::span<std::uint8_t>(base + r * w + from, w - from);
    };

    for (std::size_t r = 0; r < n; ++r) {
        if (base[r * w + r] == 0) {
            std::size_t below = r + 1;
            while (below < n && base[below * w + r] == 0) ++below;
            // No row from r down has a nonzero entry in this column, so the rank is below n.
            if (below == n) return std::unexpected(MatrixError::SingularMatrix);
            swap_bytes(tail(r, r), tail(below, r));
        }
        const std::uint8_t pivot = base[r * w + r];
        // Scales the pivot to 1 in place: source and destination are the same span, which the
        // kernel has to allow.
        if (pivot != 1) kernels.mul(inv(pivot), tail(r, r), tail(r, r));
        for (std::size_t other = r + 1; other < n; ++other) {
            const std::uint8_t f = base[other * w + r];
            // With the pivot at 1, the leading byte becomes f ^ f * 1 = 0.
            if (f != 0) kernels.mul_xor(f, tail(r, r), tail(other, r));
        }
    }
    // Going from the last column back, row d is already zero between its pivot and the right half,
    // so adding it leaves cleared columns alone. For n = 3, d = 2 clears column 2 in rows 0 and 1,
    // then d = 1 clears column 1 in row 0.
    for (std::size_t d = n; d-- > 0;) {
        for (std::size_t above = 0; above < d; ++above) {
            const std::uint8_t f = base[above * w + d];
            if (f != 0) kernels.mul_xor(f, tail(d, d), tail(above, d));
        }
    }
    // The left half is now I, so columns n to 2n - 1 hold the inverse.
    return work.sub_matrix(0, n, n, w);
}

}  // namespace strevalix::gf8
