/*
 * Builds a falling list of bit rates and walks it, opening an encoder through the caller's
 * callback until a rate is accepted. The whole list is computed before the first open, and the
 * FFmpeg code returned with a failure decides whether the walk goes on. Nothing is kept between
 * calls.
 */
#include "encode/bitrate_ladder.hpp"

#include <cerrno>

#include "strevalix/log.hpp"

namespace strevalix_host {

namespace {

constexpr const char* kLadderTarget = "strevalix_host::encode";

// FFmpeg's AVERROR(EINVAL), without FFmpeg's headers.
constexpr int kAvErrorInvalid = -EINVAL;

std::uint64_t three_quarters(std::uint64_t v) {
    // Equals v * 3 / 4 rounded down, without the overflow of multiplying a large v first: 7 gives
    // 3 + 2 = 5.
    return v / 4 * 3 + (v % 4) * 3 / 4;
}

}  // namespace

std::vector<std::uint64_t> nvenc_bitrate_ladder(Codec codec, std::uint64_t requested) {
    const std::uint64_t ceiling = nvenc_bitrate_ceiling(codec);
    std::vector<std::uint64_t> ladder{requested};
    std::uint64_t start = requested;
    // The requested rate is still tried first; H264 at 1000 Mbit/s gives 1000, 480, 360 and so on.
    if (ceiling < requested) {
        ladder.push_back(ceiling);
        start = ceiling;
    } else if (requested <= 50'000'000) {
        return ladder;
    }
    for (;;) {
        const std::uint64_t next = three_quarters(start);
        ladder.push_back(next);
        // From 66'666'667 down, three quarters is at most 50'000'000, so the rate just added is
        // the last: 100 Mbit/s gives 100, 75, 56.25, 42.1875.
        if (start <= 66'666'667) break;
        start = next;
    }
    return ladder;
}

Result<std::unique_ptr<Encoder>> open_through_ladder(Codec codec, std::uint64_t requested,
                                                     const RungOpener& open) {
    const auto ladder = nvenc_bitrate_ladder(codec, requested);
    for (std::size_t i = 0; i < ladder.size(); ++i) {
        auto opened = open(ladder[i]);
        if (opened) {
            if (i != 0) {
                SX_WARN(kLadderTarget,
                        "this GPU's NVENC refused the requested bitrate (EINVAL) — opened at the "
                        "highest rate it accepts; request AV1 or a lower bitrate for more",
                        strevalix::log::kv("requested_mbps", requested / 1'000'000),
                        strevalix::log::kv("opened_mbps", ladder[i] / 1'000'000),
                        strevalix::log::kv("codec", nvenc_encoder_name(codec)));
            }
            return std::move(*opened);
        }
        if (opened.error().av_code != kAvErrorInvalid || i + 1 == ladder.size()) {
            return err(std::move(opened.error().error));
        }
    }
    return err("empty bit-rate ladder");
}

}  // namespace strevalix_host
