/*
 * Brings up the importer before asking for the CUDA context, so a failure of the importer is the
 * one reported when both would fail. The probe logs only after both have succeeded.
 */
#include "linux/zerocopy/gpu_diagnostics.hpp"

#include <fmt/format.h>

#include "linux/zerocopy/cuda_context.hpp"
#include "linux/zerocopy/log_target.hpp"
#include "strevalix/log.hpp"

namespace strevalix_host::zerocopy {

Result<StartedImporter> start_importer(const ImporterFactory& make) {
    auto importer = make();
    if (!importer) return err(std::move(importer.error()));
    // If this fails, the importer made above is destroyed on return.
    auto ctx = cuda::context();
    if (!ctx) return err(std::move(ctx.error()));
    return StartedImporter{std::move(*importer), *ctx};
}

Result<void> probe(const ImporterFactory& make) {
    auto started = start_importer(make);
    if (!started) return err(std::move(started.error()));
    SX_INFO(kTarget, "zero-copy probe OK — EGL display + CUDA context initialized",
            strevalix::log::kv("cuda_ctx", fmt::format("{}", fmt::ptr(started->context))));
    return {};
}

}  // namespace strevalix_host::zerocopy
