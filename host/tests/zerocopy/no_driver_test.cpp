// Runs without a loadable driver library.
#include <gtest/gtest.h>

#include "gl_fixture.hpp"
#include "linux/zerocopy/buffer_pool.hpp"
#include "linux/zerocopy/cuda_context.hpp"
#include "linux/zerocopy/cuda_copy.hpp"
#include "linux/zerocopy/external_dmabuf.hpp"
#include "linux/zerocopy/gpu_diagnostics.hpp"
#include "linux/zerocopy/registered_texture.hpp"
#include "log_capture.hpp"

namespace zerocopy_test {
namespace {

// Points the CUDA loader at library names that cannot be loaded and checks that the calls made
// here then fail with a fixed error text. Context calls give the long text held here, while the
// pool, copy and registration calls give driver error 999 and the name of the step. The second
// test goes through the probe with a surfaceless importer and expects the long text behind a
// prefix. Both tests set the names before their first CUDA call, so that no real driver is picked
// up.
constexpr const char* kNoDriver =
    "libcuda.so.1 not available — no NVIDIA driver (CUDA zero-copy disabled)";

TEST(CudaWithoutDriver, EveryPathReportsItselfUnavailable) {
    // Names no machine has, so that a real driver cannot answer here.
    cuda::testing::set_library_names(
        {"libcuda-missing-for-tests.so.1", "libcuda-missing-for-tests.so"});
    sxtest::LogCapture log(strevalix::log::Level::Debug);

    // Three rounds show that the failure repeats with the same text, while the checks after the
    // loop show that these six calls log it only once.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cuda::cuda_api(), nullptr);
        auto ctx = cuda::context();
        ASSERT_FALSE(ctx);
        EXPECT_EQ(ctx.error().message(), kNoDriver);
    }
    ASSERT_EQ(
        log.count("libcuda not loadable — CUDA zero-copy unavailable (expected on AMD/Intel)"), 1u);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("DEBUG strevalix_host::zerocopy::cuda:"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("error=libcuda-missing-for-tests.so:"), std::string::npos)
        << "the loader's message for the second name: " << lines[0];

    auto current = cuda::make_current();
    ASSERT_FALSE(current);
    EXPECT_EQ(current.error().message(), kNoDriver);
    // From here on the error carries code 999 and the entry or step that was tried, so the label
    // tells the failing calls apart.
    auto pool = cuda::BufferPool::create(16, 16);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().message(), "CUDA driver error 999 in cuMemAllocPitch_v2");
    auto nv12 = cuda::alloc_pitched_nv12(16, 16);
    ASSERT_FALSE(nv12);
    EXPECT_EQ(nv12.error().message(), "CUDA driver error 999 in cuMemAllocPitch_v2(Y)");
    auto read = cuda::read_plane_to_host(0x1000, 64, 1);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "CUDA driver error 999 in cuMemcpy2DAsync_v2(dev->host)");
    // There is no driver to read the descriptor, so a zeroed one will do; the label passed in must
    // come back in the message.
    CUDA_MEMCPY2D copy{};
    auto labelled = cuda::copy_blocking(copy, "my step");
    ASSERT_FALSE(labelled);
    EXPECT_EQ(labelled.error().message(), "CUDA driver error 999 in my step");
    auto tex = cuda::RegisteredTexture::register_image(3);
    ASSERT_FALSE(tex);
    EXPECT_EQ(tex.error().message(), "CUDA driver error 999 in cuGraphicsGLRegisterImage");

    // Releasing what a driver would own needs no driver.
    cuda::cuGraphicsUnmapResources(nullptr);
    { cuda::ExternalDmabuf held(nullptr, 0x2000, 64); }
    // Still the single line from the loop: neither the failed calls nor the two releases may add
    // one.
    EXPECT_EQ(log.lines().size(), 1u);
}

// The probe gets as far as the CUDA context: an importer on a display that
// starts (llvmpipe surfaceless) still needs the driver.
TEST(CudaWithoutDriver, ProbeEndsWithTheContextError) {
    cuda::testing::set_library_names(
        {"libcuda-missing-for-tests.so.1", "libcuda-missing-for-tests.so"});
    sxtest::LogCapture log;
    auto r = strevalix_host::zerocopy::probe(
        []() -> strevalix_host::Result<std::unique_ptr<strevalix_host::zerocopy::EglImporter>> {
            auto api = egl::EglApi::load();
            if (!api) return strevalix_host::err(std::move(api.error()));
            SurfacelessGl& gl = SurfacelessGl::instance();
            return strevalix_host::zerocopy::testing::importer_on(std::move(*api), gl.display,
                                                                  gl.context);
        });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("create CUDA context: ") + kNoDriver);
    // A probe that returns an error must not have logged its success line as well.
    EXPECT_EQ(log.count("zero-copy probe OK"), 0U);
}

}  // namespace
}  // namespace zerocopy_test
