/*
 * Opens the CUDA driver library at run time and fills the table of entry points through which the
 * other CUDA code calls it. The first cuda_api() call runs load(), which tries the library names
 * in order and then resolves the symbols; its outcome, a full table or none, is kept for the
 * process. check() and driver_error() turn driver result codes into errors that name the failed
 * step.
 */
#include "linux/zerocopy/cuda_driver.hpp"

#include <dlfcn.h>

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "linux/zerocopy/log_target.hpp"
#include "strevalix/log.hpp"

namespace strevalix_host::zerocopy::cuda {
namespace {

using strevalix::log::kv;

// A function-local static, so the list exists by the time either load() or the test override first
// touches it.
std::vector<std::string>& library_names() {
    static std::vector<std::string> names{"libcuda.so.1", "libcuda.so"};
    return names;
}

// Fn is the function type deduced from the slot, so the cast follows the signature declared for
// that table field.
template <class Fn>
bool resolve(void* library, const char* name, Fn*& slot) {
    slot = reinterpret_cast<Fn*>(dlsym(library, name));
    return slot != nullptr;
}

// Looks the entry points up in the driver's order; false when one is missing.
bool resolve_all(void* lib, CudaApi& api) {
    // dlsym needs the exported symbol name, so the _v2 suffix is spelled out to match the slot's
    // type. The chain stops at the first missing name and leaves later slots null, which is why
    // load() drops the whole table on false.
    return resolve(lib, "cuInit", api.init) && resolve(lib, "cuDeviceGet", api.device_get) &&
           resolve(lib, "cuCtxCreate_v2", api.ctx_create) &&
           resolve(lib, "cuCtxSetCurrent", api.ctx_set_current) &&
           resolve(lib, "cuMemAllocPitch_v2", api.mem_alloc_pitch) &&
           resolve(lib, "cuMemFree_v2", api.mem_free) &&
           resolve(lib, "cuMemcpy2DAsync_v2", api.memcpy_2d_async) &&
           resolve(lib, "cuStreamSynchronize", api.stream_synchronize) &&
           resolve(lib, "cuCtxGetStreamPriorityRange", api.ctx_get_stream_priority_range) &&
           resolve(lib, "cuStreamCreateWithPriority", api.stream_create_with_priority) &&
           resolve(lib, "cuGraphicsGLRegisterImage", api.graphics_gl_register_image) &&
           resolve(lib, "cuGraphicsMapResources", api.graphics_map_resources) &&
           resolve(lib, "cuGraphicsUnmapResources", api.graphics_unmap_resources) &&
           resolve(lib, "cuGraphicsSubResourceGetMappedArray",
                   api.graphics_sub_resource_get_mapped_array) &&
           resolve(lib, "cuGraphicsUnregisterResource", api.graphics_unregister_resource) &&
           resolve(lib, "cuImportExternalMemory", api.import_external_memory) &&
           resolve(lib, "cuExternalMemoryGetMappedBuffer", api.external_memory_get_mapped_buffer) &&
           resolve(lib, "cuDestroyExternalMemory", api.destroy_external_memory);
}

std::optional<CudaApi> load() {
    void* lib = nullptr;
    std::string error;
    for (const auto& name : library_names()) {
        lib = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (lib) break;
        const char* e = dlerror();
        // Overwritten for each name, so the log shows the failure of the last one tried.
        error = e ? e : "unknown loader error";
    }
    if (!lib) {
        SX_DEBUG(kTarget,
                 "libcuda not loadable — CUDA zero-copy unavailable (expected on AMD/Intel)",
                 kv("error", error));
        return std::nullopt;
    }
    CudaApi api;
    api.library = lib;
    if (!resolve_all(lib, api)) {
        // Slots already filled point into this library, so the table is discarded together with
        // the handle.
        dlclose(lib);
        return std::nullopt;
    }
    return api;
}

}  // namespace

const CudaApi* cuda_api() {
    // Static initialisation lets one thread load while others wait. An empty result is stored too,
    // so a missing driver is not looked for again.
    static const std::optional<CudaApi> api = load();
    return api ? &*api : nullptr;
}

Error driver_error(int code, std::string_view label) {
    return Error(fmt::format("CUDA driver error {} in {}", code, label));
}

Result<void> check(CUresult code, std::string_view label) {
    if (code == CUDA_SUCCESS) return {};
    return err(driver_error(static_cast<int>(code), label));
}

namespace testing {
void set_library_names(std::vector<std::string> names) {
    library_names() = std::move(names);
}
}  // namespace testing

}  // namespace strevalix_host::zerocopy::cuda
