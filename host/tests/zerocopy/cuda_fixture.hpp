// A fixture over the stand-in driver: the process context exists and is
// current on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fake_cuda_controls.hpp"
#include "linux/zerocopy/cuda_context.hpp"

namespace zerocopy_test {

namespace cuda = strevalix_host::zerocopy::cuda;

class CudaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(cuda::cuda_api(), nullptr) << "the stand-in driver did not load";
        auto ctx = cuda::context();
        ASSERT_TRUE(ctx) << ctx.error().message();
        cuda::make_current_if_created();
    }

    // A pitched device plane of `width_bytes` × `rows`, filled with a
    // pattern that differs per row and column.
    CUdeviceptr patterned_plane(std::size_t width_bytes, std::size_t rows, std::size_t& pitch) {
        CUdeviceptr ptr = 0;
        EXPECT_EQ(cuda::cuda_api()->mem_alloc_pitch(&ptr, &pitch, width_bytes, rows, 16),
                  CUDA_SUCCESS);
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t x = 0; x < width_bytes; ++x) host(ptr)[r * pitch + x] = byte_at(r, x);
        }
        return ptr;
    }
    static std::uint8_t byte_at(std::size_t row, std::size_t x) {
        return static_cast<std::uint8_t>(row * 31 + x * 7 + 1);
    }
    // The stand-in's device memory is host memory.
    static std::uint8_t* host(CUdeviceptr ptr) {
        return reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(ptr));
    }

    FakeCuda fake;
};

}  // namespace zerocopy_test
