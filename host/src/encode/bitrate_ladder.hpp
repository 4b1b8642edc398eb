// Opening NVENC at the highest bit rate the GPU accepts: when the open is
// refused as an invalid argument the rate steps down by a quarter until it
// is at or below 50 Mbit/s.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <vector>

#include "encode/codec.hpp"
#include "encode/encoder.hpp"
#include "error.hpp"

namespace strevalix_host {

// The rates tried for a requested rate, in order (the requested rate first).
std::vector<std::uint64_t> nvenc_bitrate_ladder(Codec codec, std::uint64_t requested);

// A failed encoder open: the error and FFmpeg's code for the open call (0
// when the failure came from elsewhere).
struct EncoderOpenFailure {
    Error error;
    int av_code = 0;
};

using EncoderOpenResult = std::expected<std::unique_ptr<Encoder>, EncoderOpenFailure>;
// Opens the encoder at one bit rate.
using RungOpener = std::function<EncoderOpenResult(std::uint64_t bitrate)>;

// Tries the ladder's rates in order: an open refused with AVERROR(EINVAL)
// tries the next rate (the last rate's error is returned), any other failure
// is returned at once. Opening below the requested rate logs one WARN.
Result<std::unique_ptr<Encoder>> open_through_ladder(Codec codec, std::uint64_t requested,
                                                     const RungOpener& open);

}  // namespace strevalix_host
