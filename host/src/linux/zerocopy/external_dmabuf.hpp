// An imported CUDA external-memory object with the device pointer mapped
// from it. Releasing it frees the mapping and destroys the import.
#pragma once

#include <cstddef>
#include <utility>

#include "linux/zerocopy/cuda_driver.hpp"

namespace strevalix_host::zerocopy::cuda {

class ExternalDmabuf {
  public:
    ExternalDmabuf() = default;
    // Takes ownership of an import and its mapped pointer.
    ExternalDmabuf(CUexternalMemory memory, CUdeviceptr ptr, std::size_t size)
        : memory_(memory), ptr_(ptr), size_(size) {}

    ExternalDmabuf(const ExternalDmabuf&) = delete;
    ExternalDmabuf& operator=(const ExternalDmabuf&) = delete;
    ExternalDmabuf(ExternalDmabuf&& other) noexcept { take(other); }
    ExternalDmabuf& operator=(ExternalDmabuf&& other) noexcept {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }
    ~ExternalDmabuf() { reset(); }

    CUexternalMemory memory() const { return memory_; }
    CUdeviceptr ptr() const { return ptr_; }
    std::size_t size() const { return size_; }

  private:
    void reset();
    void take(ExternalDmabuf& other) {
        memory_ = std::exchange(other.memory_, nullptr);
        ptr_ = std::exchange(other.ptr_, 0);
        size_ = std::exchange(other.size_, 0);
    }

    CUexternalMemory memory_ = nullptr;
    CUdeviceptr ptr_ = 0;
    std::size_t size_ = 0;
};

}  // namespace strevalix_host::zerocopy::cuda
