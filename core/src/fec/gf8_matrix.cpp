#include "fec/gf8_matrix.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "fec/gf8_field.hpp"

namespace strevalix::gf8 {
namespace {

[[noreturn]] void matrix_fault(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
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

Matrix Matrix::sub_matrix(std::size_t rmin, std::size_t cmin, std::size_t rmax,
                          std::size_t cmax) const {
    Matrix out(rmax - rmin, cmax - cmin);
    for (std::size_t r = rmin; r < rmax; ++r)
        for (std::size_t c = cmin; c < cmax; ++c) out.set(r - rmin, c - cmin, get(r, c));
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

std::expected<Matrix, MatrixError> Matrix::invert(const MulSlice& kernels) const {
    if (rows_ != cols_) matrix_fault("Cannot invert non-square matrix");
    const std::size_t n = rows_;
    // Work on [this | I]; zero entries are skipped, which keeps the common decode pattern
    // (mostly identity rows with a few dense ones) cheap.
    Matrix work(n, 2 * n);
    for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t c = 0; c < n; ++c) work.set(r, c, get(r, c));
        work.set(r, n + r, 1);
    }
    auto row_tail = [&](std::size_t r, std::size_t from) { return work.row(r).subspan(from); };

    for (std::size_t r = 0; r < n; ++r) {
        if (work.get(r, r) == 0) {
            std::size_t below = r + 1;
            while (below < n && work.get(below, r) == 0) ++below;
            if (below == n) return std::unexpected(MatrixError::SingularMatrix);
            std::swap_ranges(work.row(r).begin(), work.row(r).end(), work.row(below).begin());
        }
        const std::uint8_t pivot = work.get(r, r);
        if (pivot != 1) {
            const auto tail = row_tail(r, r);
            kernels.mul(inv(pivot), tail, tail);
        }
        for (std::size_t other = r + 1; other < n; ++other) {
            const std::uint8_t f = work.get(other, r);
            if (f != 0) kernels.mul_xor(f, row_tail(r, r), row_tail(other, r));
        }
    }
    for (std::size_t d = n; d-- > 0;) {
        for (std::size_t above = 0; above < d; ++above) {
            const std::uint8_t f = work.get(above, d);
            if (f != 0) kernels.mul_xor(f, row_tail(d, d), row_tail(above, d));
        }
    }
    return work.sub_matrix(0, n, n, 2 * n);
}

}  // namespace strevalix::gf8
