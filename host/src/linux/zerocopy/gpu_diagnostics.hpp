// The GPU diagnostics' common start (the dmabuf importer, then the process
// CUDA context) and the zero-copy probe built on it: both paths of the
// zero-copy capture must come up, and the probe says so in the log.
#pragma once

#include <functional>
#include <memory>

#include "error.hpp"
#include "linux/zerocopy/cuda_driver.hpp"
#include "linux/zerocopy/egl_importer.hpp"

namespace strevalix_host::zerocopy {

using ImporterFactory = std::function<Result<std::unique_ptr<EglImporter>>()>;

struct StartedImporter {
    std::unique_ptr<EglImporter> importer;
    CUcontext context = nullptr;
};

// Makes the importer with `make`, then gets the process CUDA context; the
// first failure is returned as it is.
Result<StartedImporter> start_importer(const ImporterFactory& make = &EglImporter::create);

// Starts both, logs that they did with the context handle, and releases the
// importer.
Result<void> probe(const ImporterFactory& make = &EglImporter::create);

}  // namespace strevalix_host::zerocopy
