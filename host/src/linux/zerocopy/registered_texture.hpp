// A GL texture registered with CUDA, read through a mapping of its array.
// Releasing it unregisters the resource.
#pragma once

#include <cstddef>
#include <utility>

#include "error.hpp"
#include "linux/zerocopy/cuda_driver.hpp"

namespace strevalix_host::zerocopy::cuda {

class RegisteredTexture {
  public:
    RegisteredTexture() = default;
    // Takes ownership of a registration.
    explicit RegisteredTexture(CUgraphicsResource resource) : resource_(resource) {}
    // Registers a 2D texture for reading; the GL context that owns it must
    // be current, and so must the CUDA context.
    static Result<RegisteredTexture> register_image(GLuint texture);

    RegisteredTexture(const RegisteredTexture&) = delete;
    RegisteredTexture& operator=(const RegisteredTexture&) = delete;
    RegisteredTexture(RegisteredTexture&& other) noexcept
        : resource_(std::exchange(other.resource_, nullptr)) {}
    RegisteredTexture& operator=(RegisteredTexture&& other) noexcept {
        if (this != &other) {
            reset();
            resource_ = std::exchange(other.resource_, nullptr);
        }
        return *this;
    }
    ~RegisteredTexture() { reset(); }

    CUgraphicsResource resource() const { return resource_; }

    // Maps the texture, copies `rows` rows of `width_bytes` from its array
    // into a pitched device plane, and unmaps it again.
    Result<void> copy_mapped_plane(CUdeviceptr dst, std::size_t dst_pitch, std::size_t width_bytes,
                                   std::size_t rows) const;

  private:
    void reset();

    CUgraphicsResource resource_ = nullptr;
};

}  // namespace strevalix_host::zerocopy::cuda
