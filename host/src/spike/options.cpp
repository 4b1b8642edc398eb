/*
 * Maps a codec to its default output path; the return after the switch covers values outside the
 * listed cases.
 */
#include "spike/options.hpp"

namespace strevalix_host {

std::string default_spike_out(Codec codec) {
    switch (codec) {
        case Codec::H264:
            return "/tmp/strevalix-spike.h264";
        case Codec::H265:
            return "/tmp/strevalix-spike.h265";
        case Codec::Av1:
            return "/tmp/strevalix-spike.obu";
    }
    return "/tmp/strevalix-spike.h265";
}

}  // namespace strevalix_host
