/*
 * Polls the encoder until it has nothing ready, passing each unit to the file, the counters and
 * the optional loopback; the first error ends the loop.
 */
#include "spike/drain.hpp"

namespace strevalix_host::spike {

Result<void> drain_encoder(Encoder& encoder, OutputFile& out, Loopback* loopback,
                           SpikeCounters& counters) {
    for (;;) {
        auto polled = encoder.poll();
        if (!polled) return err(std::move(polled.error()).context("encoder poll"));
        if (!*polled) return {};
        const EncodedFrame& unit = **polled;
        if (auto r = out.write(unit.data); !r) {
            return err(std::move(r.error()).context("write AU to file"));
        }
        // Counted after the write but before verification, so a unit the loopback rejects is still
        // included.
        ++counters.encoded;
        counters.bytes_out += unit.data.size();
        if (unit.keyframe) ++counters.keyframes;
        if (loopback != nullptr) {
            if (auto r = loopback->verify(unit.data, unit.pts_ns, unit.keyframe); !r) return r;
        }
    }
}

}  // namespace strevalix_host::spike
