// One plane of a dmabuf as the capture hands it to the importers.
#pragma once

#include <cstdint>

namespace strevalix_host::zerocopy {

// The fd is borrowed for the call; offset and stride are in bytes.
struct DmabufPlane {
    std::int32_t fd = -1;
    std::uint32_t offset = 0;
    std::uint32_t stride = 0;
};

}  // namespace strevalix_host::zerocopy
