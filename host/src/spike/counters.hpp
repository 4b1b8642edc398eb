// What the development pipeline counts on its way from encoder to file.
#pragma once

#include <cstdint>

namespace strevalix_host::spike {

struct SpikeCounters {
    std::uint64_t submitted = 0;  // frames handed to the encoder
    std::uint64_t encoded = 0;    // access units received from it
    std::uint64_t keyframes = 0;  // of those, flagged as keyframes
    std::uint64_t bytes_out = 0;  // bytes written to the file
};

}  // namespace strevalix_host::spike
