// The CUDA driver entry points the zero-copy paths use, loaded at run time
// from the NVIDIA driver library so that the host runs without it. The
// table is either complete or absent: a library lacking any entry point is
// treated as no driver at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// clang-format off
#include <ffnvcodec/dynlink_cuda.h>
// clang-format on

#include "error.hpp"

namespace strevalix_host::zerocopy::cuda {

// Entry points the header above does not declare.
using tcuCtxSetCurrentFn = CUresult CUDAAPI(CUcontext ctx);
using tcuCtxGetStreamPriorityRangeFn = CUresult CUDAAPI(int* least, int* greatest);
using tcuStreamCreateWithPriorityFn = CUresult CUDAAPI(CUstream* stream, unsigned int flags,
                                                       int priority);

// The driver's unknown-error result, reported when the table is absent.
inline constexpr int kUnknownError = 999;
// cuGraphicsGLRegisterImage's read-only registration flag.
inline constexpr unsigned kRegisterReadOnly = 1;

struct CudaApi {
    void* library = nullptr;
    tcuInit* init = nullptr;
    tcuDeviceGet* device_get = nullptr;
    tcuCtxCreate_v2* ctx_create = nullptr;
    tcuCtxSetCurrentFn* ctx_set_current = nullptr;
    tcuMemAllocPitch_v2* mem_alloc_pitch = nullptr;
    tcuMemFree_v2* mem_free = nullptr;
    tcuMemcpy2DAsync_v2* memcpy_2d_async = nullptr;
    tcuStreamSynchronize* stream_synchronize = nullptr;
    tcuCtxGetStreamPriorityRangeFn* ctx_get_stream_priority_range = nullptr;
    tcuStreamCreateWithPriorityFn* stream_create_with_priority = nullptr;
    tcuGraphicsGLRegisterImage* graphics_gl_register_image = nullptr;
    tcuGraphicsMapResources* graphics_map_resources = nullptr;
    tcuGraphicsUnmapResources* graphics_unmap_resources = nullptr;
    tcuGraphicsSubResourceGetMappedArray* graphics_sub_resource_get_mapped_array = nullptr;
    tcuGraphicsUnregisterResource* graphics_unregister_resource = nullptr;
    tcuImportExternalMemory* import_external_memory = nullptr;
    tcuExternalMemoryGetMappedBuffer* external_memory_get_mapped_buffer = nullptr;
    tcuDestroyExternalMemory* destroy_external_memory = nullptr;
};

// The process's table, loaded on first use by any thread; null when the
// driver library or one of its entry points is missing. Never unloaded.
const CudaApi* cuda_api();

// "CUDA driver error {code} in {label}".
Error driver_error(int code, std::string_view label);
// Turns a driver result into a result with that error.
Result<void> check(CUresult code, std::string_view label);

namespace testing {
// Replaces the library names tried in order; call before the first
// cuda_api() of the process.
void set_library_names(std::vector<std::string> names);
}  // namespace testing

}  // namespace strevalix_host::zerocopy::cuda
