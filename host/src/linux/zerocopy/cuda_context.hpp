// The process's one CUDA context, on device 0. Created on first success and
// never destroyed; a failed creation stores nothing, so a later call tries
// again.
#pragma once

#include "error.hpp"
#include "linux/zerocopy/cuda_driver.hpp"

namespace strevalix_host::zerocopy::cuda {

// The context, created with blocking synchronisation on first success.
Result<CUcontext> context();

// The context when one was created, null otherwise.
CUcontext current_context();

// Makes the context current on this thread when one was created (release
// paths may run on any thread).
void make_current_if_created();

// Makes the context current on this thread, creating it first when needed;
// without the driver table the step fails with code 999.
Result<void> make_current();

}  // namespace strevalix_host::zerocopy::cuda
