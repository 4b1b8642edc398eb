// The connect parameters of the capture stream: route choice and the
// serialised format and buffers pods.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/linux/zero_copy_hooks.hpp"
#include "error.hpp"
#include "strevalix/config.hpp"

namespace strevalix_host::capture::pw {

using PodBytes = std::vector<std::uint8_t>;

// Buffer data-type masks (1 << SPA data type).
inline constexpr std::int32_t kBuffersDmaBuf = 8;
inline constexpr std::int32_t kBuffersMappable = 0xe;
inline constexpr std::int32_t kBuffersShmOnly = 6;

// Size and rate offered: the preferred mode, else 1920×1080 at 60.
struct Offer {
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    std::uint32_t rate = 60;
};
Offer offer_for(const std::optional<strevalix::Mode>& mode);

// EXACT_SIZE offers the offer's size alone instead of a range around it.
Result<PodBytes> build_cpu_format(const Offer& offer, bool exact_size = false);
Result<PodBytes> build_fixed_format(std::uint32_t fw, std::uint32_t fh);
Result<PodBytes> build_dmabuf_format(const std::vector<std::uint64_t>& modifiers,
                                     const Offer& offer, bool exact_size = false);
Result<PodBytes> build_dmabuf_buffers();
Result<PodBytes> build_mappable_buffers();
Result<PodBytes> build_shm_only_buffers();

// "STREVALIX_PW_FIXED_POD" as "<w>x<h>" (decimal u32 each, optional leading
// '+'); anything else is nullopt.
struct FixedSize {
    std::uint32_t width;
    std::uint32_t height;
};
std::optional<FixedSize> parse_fixed_pod(const std::string& value);

// A switch value: trimmed, one of "1", "on", "yes", "true".
bool switch_on(const std::optional<std::string>& value);

// Whether BYTES hold one whole pod.
bool whole_pod(const PodBytes& bytes);

// The route decided before the stream exists.
struct RouteChoice {
    std::unique_ptr<FrameImporter> importer;
    bool force_shm = false;
    bool vaapi_linear = false;
    bool cpu_route = true;
    std::vector<std::uint64_t> modifiers;
};

// Decides the route (and logs its start-up line). ZERO_COPY is the stream's
// zero-copy switch; FORCE_SHM the value of "STREVALIX_FORCE_SHM"; NV12 the
// "STREVALIX_NV12" switch (for the log line).
RouteChoice choose_route(bool zero_copy, const std::optional<std::string>& force_shm, bool nv12,
                         const ZeroCopyHooks& hooks);

// The connect pods of a route choice: the format pod and the buffers pod.
// With a mode, the format pod is preceded by the same pod with the size fixed
// at the mode's: PipeWire tries the formats in order, and a producer that
// sizes its output from the negotiated format (a virtual monitor) would
// otherwise keep its own default size inside our range. The ranged pod stays
// as the fallback for producers of another size. The fixed debug pod is
// offered alone.
Result<std::vector<PodBytes>> connect_params(const RouteChoice& route,
                                             const std::optional<strevalix::Mode>& mode,
                                             const std::optional<std::string>& fixed_pod);

}  // namespace strevalix_host::capture::pw
