// The control-message decoders on arbitrary bodies: the host's in-session
// dispatcher, every fixed-length message and the pairing messages. A body a
// decoder accepts re-encodes to the same bytes (where the layout is canonical).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "strevalix/messages.hpp"

namespace {

using Body = std::span<const std::uint8_t>;

// For messages with exactly one valid encoding: a body is either rejected or reproduced in full by
// encode().
template <class Msg>
void canonical(Body body) {
    auto m = Msg::decode(body);
    if (!m) {
        // Malformed input may only be reported as InvalidArg; any other kind counts as a finding.
        if (m.error().kind() != strevalix::StrevalixError::Kind::InvalidArg) __builtin_trap();
        return;
    }
    const auto again = m->encode();
    // Comparing both ranges by their ends also catches a length difference, such as trailing bytes
    // the decoder ignored.
    if (!std::equal(again.begin(), again.end(), body.begin(), body.end())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace strevalix;
    const Body body(data, size);

    // Rejection is fine here. Whichever message type is accepted must re-encode to the whole body.
    if (auto msg = decode_control_message(body)) {
        std::visit(
            [&](const auto& m) {
                const auto again = m.encode();
                if (!std::equal(again.begin(), again.end(), body.begin(), body.end())) {
                    __builtin_trap();
                }
            },
            *msg);
    }
    canonical<Reconfigure>(body);
    canonical<KeyframeRequest>(body);
    canonical<LossReport>(body);
    canonical<ProbeRequest>(body);
    canonical<ProbeResult>(body);
    canonical<ClockProbe>(body);
    canonical<ClockReply>(body);
    canonical<PairProof>(body);
    (void)ReconfigureReply::decode(body);
    (void)PairResult::decode(body);
    (void)Start::decode(body);
    (void)Welcome::decode(body);

    if (auto req = PairRequest::decode(body)) {
        // The decoded name may exceed the limit itself, but by no more than three times.
        if (req->device_name.size() > 3 * PairRequest::kMaxDeviceName) __builtin_trap();
        // At least 8 bytes of the body lie outside spake2. Adding on the left avoids unsigned
        // wrap-around for tiny inputs.
        if (req->spake2.size() + 8 > size) __builtin_trap();
    }
    if (auto ch = PairChallenge::decode(body)) {
        // The remainder is exactly 39 bytes, so a 40-byte body must yield one byte of spake2.
        if (ch->spake2.size() + 39 != size) __builtin_trap();
    }
    return 0;
}
