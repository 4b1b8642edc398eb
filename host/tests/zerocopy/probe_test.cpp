// The zero-copy probe: the importer comes up on the llvmpipe surfaceless
// display with the stand-in driver and the probe logs the context it got;
// an importer that cannot start is the probe's error, with no OK line.
#include <fmt/format.h>

#include "gl_fixture.hpp"
#include "linux/zerocopy/gpu_diagnostics.hpp"
#include "log_capture.hpp"

namespace zerocopy_test {
namespace {

namespace zc = strevalix_host::zerocopy;

constexpr const char* kProbeOk = "zero-copy probe OK — EGL display + CUDA context initialized";

zc::ImporterFactory surfaceless_importer() {
    return []() -> strevalix_host::Result<std::unique_ptr<zc::EglImporter>> {
        auto api = egl::EglApi::load();
        if (!api) return strevalix_host::err(std::move(api.error()));
        SurfacelessGl& gl = SurfacelessGl::instance();
        return zc::testing::importer_on(std::move(*api), gl.display, gl.context);
    };
}

class ProbeTest : public GlTest {};

TEST_F(ProbeTest, LogsTheProcessContextOnce) {
    sxtest::LogCapture log;
    int made = 0;
    auto r = zc::probe([&] {
        ++made;
        return surfaceless_importer()();
    });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(made, 1);
    auto ctx = cuda::context();
    ASSERT_TRUE(ctx);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1U);
    const std::string tail =
        fmt::format(" INFO strevalix_host::zerocopy: {} cuda_ctx={}\n", kProbeOk, fmt::ptr(*ctx));
    ASSERT_GE(lines[0].size(), tail.size());
    EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail) << lines[0];
    // The importer was released with its GL objects; the display's own
    // context stays current for the next user.
    EXPECT_EQ(SurfacelessGl::instance().api.GetCurrentContext(), SurfacelessGl::instance().context);
}

TEST_F(ProbeTest, AnImporterThatCannotStartIsTheError) {
    sxtest::LogCapture log;
    zc::testing::use_surfaceless_display(true);
    auto r = zc::probe();
    zc::testing::use_surfaceless_display(false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "EGL lacks EGL_EXT_image_dma_buf_import");
    EXPECT_EQ(log.count(kProbeOk), 0U);
}

TEST_F(ProbeTest, StartGivesTheImporterAndTheProcessContext) {
    auto started = zc::start_importer(surfaceless_importer());
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_NE(started->importer, nullptr);
    EXPECT_EQ(started->context, cuda::current_context());
    EXPECT_NE(started->context, nullptr);
}

}  // namespace
}  // namespace zerocopy_test
