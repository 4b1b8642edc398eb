// Runs against a stand-in driver lacking cuExternalMemoryGetMappedBuffer.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "linux/zerocopy/cuda_context.hpp"
#include "log_capture.hpp"

namespace zerocopy_test {
namespace {

namespace cuda = strevalix_host::zerocopy::cuda;

// Loads a driver library that lacks one needed symbol and checks that it counts as no driver at
// all: a null API, the usual error text and not a single log line.
TEST(CudaPartialDriver, IsTreatedAsNoDriverSilently) {
    sxtest::LogCapture log(strevalix::log::Level::Trace);
    EXPECT_EQ(cuda::cuda_api(), nullptr);
    auto ctx = cuda::context();
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error().message(),
              "libcuda.so.1 not available — no NVIDIA driver (CUDA zero-copy disabled)");
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();

    // The library was there and was closed again.
    EXPECT_EQ(dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD), nullptr);
    // Opening it for real shows that the library can be found, so the null above means that it was
    // closed and not that it is missing.
    void* lib = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << "the partial stand-in is on the library path";
    EXPECT_NE(dlsym(lib, "cuDestroyExternalMemory"), nullptr);
    EXPECT_EQ(dlsym(lib, "cuExternalMemoryGetMappedBuffer"), nullptr);
    dlclose(lib);
}

}  // namespace
}  // namespace zerocopy_test
