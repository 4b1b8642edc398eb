/*
 * Gives CUDA read access to a GL texture: registration happens once, and each copy then maps the
 * resource, fetches its array and unmaps it again. The resource handle is the only state, and null
 * means nothing is registered.
 */
#include "linux/zerocopy/registered_texture.hpp"

#include "linux/zerocopy/cuda_copy.hpp"

namespace strevalix_host::zerocopy::cuda {
namespace {
constexpr GLenum kTexture2D = 0x0DE1;
}  // namespace

// Registered read-only, so CUDA code must not write to the texture through this handle. Ownership
// passes to the returned object only after the driver reports success.
Result<RegisteredTexture> RegisteredTexture::register_image(GLuint texture) {
    const CudaApi* api = cuda_api();
    if (!api) return err(driver_error(kUnknownError, "cuGraphicsGLRegisterImage"));
    CUgraphicsResource resource = nullptr;
    if (auto r = check(
            api->graphics_gl_register_image(&resource, texture, kTexture2D, kRegisterReadOnly),
            "cuGraphicsGLRegisterImage");
        !r) {
        return err(std::move(r.error()));
    }
    return RegisteredTexture(resource);
}

Result<void> RegisteredTexture::copy_mapped_plane(CUdeviceptr dst, std::size_t dst_pitch,
                                                  std::size_t width_bytes, std::size_t rows) const {
    const CudaApi* api = cuda_api();
    if (!api) return err(driver_error(kUnknownError, "cuGraphicsMapResources"));
    // The driver takes a pointer to an array of handles; in a const method the member can't be
    // passed as a mutable pointer, so a local copy stands in.
    CUgraphicsResource resource = resource_;
    if (auto r =
            check(api->graphics_map_resources(1, &resource, nullptr), "cuGraphicsMapResources");
        !r) {
        return r;
    }
    CUarray array = nullptr;
    // The array can be fetched only while the resource is mapped, and from here every exit must
    // unmap it.
    if (api->graphics_sub_resource_get_mapped_array(&array, resource, 0, 0) != CUDA_SUCCESS) {
        cuGraphicsUnmapResources(resource);
        return err("cuGraphicsSubResourceGetMappedArray failed");
    }
    CUDA_MEMCPY2D copy{};
    copy.srcMemoryType = CU_MEMORYTYPE_ARRAY;
    copy.srcArray = array;
    copy.dstMemoryType = CU_MEMORYTYPE_DEVICE;
    copy.dstDevice = dst;
    copy.dstPitch = dst_pitch;
    copy.WidthInBytes = width_bytes;
    copy.Height = rows;
    auto copied = copy_blocking(copy, "cuMemcpy2DAsync_v2(plane)");
    // Unmapped before the copy's result is returned, so a failed copy releases the mapping too.
    cuGraphicsUnmapResources(resource);
    return copied;
}

// Clears the handle even when the driver table is unavailable, so a second call does nothing.
void RegisteredTexture::reset() {
    if (!resource_) return;
    if (const CudaApi* api = cuda_api()) (void)api->graphics_unregister_resource(resource_);
    resource_ = nullptr;
}

}  // namespace strevalix_host::zerocopy::cuda
