// Every video source of the host: an owned object behind this interface
// that hands out captured frames. A capturer is driven by one thread at a
// time but may be moved between threads.
#pragma once

#include <optional>

#include "capture/frame.hpp"
#include "error.hpp"
#include "strevalix/datagram.hpp"

namespace strevalix_host::capture {

// HDR10 static metadata as the core library carries it.
using HdrMeta = strevalix::HdrMetadata;

class Capturer {
  public:
    virtual ~Capturer() = default;

    // Waits until the source has a frame; fails when the source is lost or
    // stalls.
    virtual Result<CapturedFrame> next_frame() = 0;

    // Returns without waiting when the source can tell that no new picture
    // arrived. The default takes next_frame() and passes its error through.
    virtual Result<std::optional<CapturedFrame>> try_latest() {
        auto frame = next_frame();
        if (!frame) return std::unexpected(std::move(frame.error()));
        return std::optional<CapturedFrame>(std::move(*frame));
    }

    // Whether frames are being consumed. The default ignores it.
    virtual void set_active(bool active) { (void)active; }

    // The source's HDR static metadata when known; none by default.
    virtual std::optional<HdrMeta> hdr_meta() const { return std::nullopt; }

    // How many frames the source may have in flight at once (callers treat
    // 0 as 1).
    virtual unsigned pipeline_depth() const { return 1; }
};

}  // namespace strevalix_host::capture
