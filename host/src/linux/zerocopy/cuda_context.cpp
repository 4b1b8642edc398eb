/*
 * Creates one CUDA context on first use and shares it across the process. context() publishes it
 * through an atomic pointer, and threads bind it with make_current before driver calls that need
 * it. Cleanup paths use make_current_if_created, which never triggers a creation.
 */
#include "linux/zerocopy/cuda_context.hpp"

#include <atomic>
#include <mutex>

namespace strevalix_host::zerocopy::cuda {
namespace {

std::atomic<CUcontext> g_context{nullptr};
std::mutex g_create_mu;

Result<CUcontext> create(const CudaApi& api) {
    if (auto r = check(api.init(0), "cuInit"); !r) return err(std::move(r.error()));
    CUdevice device = 0;
    if (auto r = check(api.device_get(&device, 0), "cuDeviceGet"); !r) {
        return err(std::move(r.error()));
    }
    CUcontext ctx = nullptr;
    // With blocking sync, a thread waiting for the GPU sleeps instead of spinning.
    if (auto r = check(api.ctx_create(&ctx, CU_CTX_SCHED_BLOCKING_SYNC, device), "cuCtxCreate_v2");
        !r) {
        return err(std::move(r.error()));
    }
    return ctx;
}

}  // namespace

Result<CUcontext> context() {
    // The acquire load pairs with the release store below, so later calls skip the mutex.
    if (CUcontext ctx = g_context.load(std::memory_order_acquire)) return ctx;
    const CudaApi* api = cuda_api();
    if (!api) {
        return err("libcuda.so.1 not available — no NVIDIA driver (CUDA zero-copy disabled)",
                   ErrorKind::Unavailable);
    }
    // One creation at a time; a thread that waited here finds the winner's.
    std::lock_guard lock(g_create_mu);
    if (CUcontext ctx = g_context.load(std::memory_order_acquire)) return ctx;
    auto created = create(*api);
    // Nothing is stored on failure, so the next call tries again.
    if (!created) return err(std::move(created.error()));
    g_context.store(*created, std::memory_order_release);
    return *created;
}

CUcontext current_context() {
    return g_context.load(std::memory_order_acquire);
}

Result<void> make_current() {
    auto ctx = context();
    if (!ctx) return err(std::move(ctx.error()));
    const CudaApi* api = cuda_api();
    if (!api) return err(driver_error(kUnknownError, "cuCtxSetCurrent"));
    // CUDA keeps the current context per thread, so each thread has to do this for itself.
    return check(api->ctx_set_current(*ctx), "cuCtxSetCurrent");
}

void make_current_if_created() {
    CUcontext ctx = current_context();
    const CudaApi* api = cuda_api();
    // The result is dropped because cleanup callers have no way to report it.
    if (ctx && api) (void)api->ctx_set_current(ctx);
}

}  // namespace strevalix_host::zerocopy::cuda
