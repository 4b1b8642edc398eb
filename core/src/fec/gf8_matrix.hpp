// Dense matrices over GF(2^8).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "fec/gf8_kernels.hpp"
#include "strevalix/expected.hpp"

namespace strevalix::gf8 {

enum class MatrixError { SingularMatrix };

const char* matrix_error_text(MatrixError e);

class Matrix {
  public:
    // A rows x cols matrix of zeros.
    Matrix(std::size_t rows, std::size_t cols);
    static Matrix identity(std::size_t n);

    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }
    std::uint8_t get(std::size_t r, std::size_t c) const { return data_[r * cols_ + c]; }
    void set(std::size_t r, std::size_t c, std::uint8_t v) { data_[r * cols_ + c] = v; }
    std::span<const std::uint8_t> row(std::size_t r) const {
        return {data_.data() + r * cols_, cols_};
    }
    std::span<std::uint8_t> row(std::size_t r) { return {data_.data() + r * cols_, cols_}; }
    const std::uint8_t* data() const { return data_.data(); }

    // Copy of rows [rmin, rmax) and columns [cmin, cmax).
    Matrix sub_matrix(std::size_t rmin, std::size_t cmin, std::size_t rmax, std::size_t cmax) const;
    // Product this * rhs; incompatible dimensions are a programming error that stops the
    // process.
    Matrix multiply(const Matrix& rhs) const;
    // Inverse by Gauss-Jordan elimination, with the row operations done by `kernels`.
    // A non-square matrix is a programming error that stops the process.
    Expected<Matrix, MatrixError> invert(const MulSlice& kernels) const;
    Expected<Matrix, MatrixError> invert() const { return invert(detect_mul_slice()); }

    bool operator==(const Matrix& o) const = default;

  private:
    std::size_t rows_;
    std::size_t cols_;
    std::vector<std::uint8_t> data_;
};

}  // namespace strevalix::gf8
