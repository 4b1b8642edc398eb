/*
 * Frees the mapped pointer before destroying the import it came from, then zeroes the fields so
 * that a second reset returns at once.
 */
#include "linux/zerocopy/external_dmabuf.hpp"

#include "linux/zerocopy/cuda_context.hpp"

namespace strevalix_host::zerocopy::cuda {

void ExternalDmabuf::reset() {
    if (!memory_ && !ptr_) return;
    make_current_if_created();
    if (const CudaApi* api = cuda_api()) {
        if (ptr_) (void)api->mem_free(ptr_);
        if (memory_) (void)api->destroy_external_memory(memory_);
    }
    memory_ = nullptr;
    ptr_ = 0;
    size_ = 0;
}

}  // namespace strevalix_host::zerocopy::cuda
