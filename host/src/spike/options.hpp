// Options of the capture -> encode -> file development pipeline.
#pragma once

#include <cstdint>
#include <string>

#include "encode/codec.hpp"

namespace strevalix_host {

enum class SpikeSource : std::uint8_t { Synthetic = 0, Portal = 1, KwinVirtual = 2 };

struct SpikeOptions {
    std::string out;            // output file path
    std::uint64_t bitrate = 0;  // bits per second
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint32_t seconds = 0;
    bool loopback = true;  // verify every access unit through a loopback session
    SpikeSource source = SpikeSource::Portal;
    Codec codec = Codec::H265;
};

// The output file when none is given: "/tmp/strevalix-spike.<h264|h265|obu>".
std::string default_spike_out(Codec codec);

}  // namespace strevalix_host
