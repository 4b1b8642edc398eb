// Reassembler: arbitrary packets never crash it and no returned frame is
// longer than the configured maximum frame size.
#include <cstdlib>

#include "strevalix/gf8_coder.hpp"
#include "strevalix/packet.hpp"

using namespace strevalix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input is a run of packets, each prefixed by a one-byte length
    // (times 4) so that several packets of one frame can be combined.
    static const Gf8Coder coder;
    Reassembler r(ReassemblerLimits{16, 4, 8, 64, 4096});
    SessionStats stats;
    std::size_t pos = 0;
    while (pos < size) {
        const std::size_t len = std::min<std::size_t>(std::size_t{data[pos]} * 4, size - pos - 1);
        auto frame = r.push(std::span(data + pos + 1, len), coder, stats);
        if (frame && frame->data.size() > 4096) std::abort();
        pos += 1 + len;
    }
    return 0;
}
