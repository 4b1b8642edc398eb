// The Capturer behind every PipeWire screen source: the consuming side of
// the capture thread. It takes frames from the bounded channel, words the
// errors that tell the owner the source is gone, switches frame production
// and stops the thread when released.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "capture/capturer.hpp"
#include "capture/linux/pw_stream.hpp"
#include "vdisplay/vdisplay.hpp"

namespace strevalix_host::capture {

// Test seams of PortalCapturer: the monotonic clock of the stall detection
// and the wait of next_frame.
struct PortalTiming {
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    std::chrono::milliseconds frame_wait{10000};
};

class PortalCapturer : public Capturer {
  public:
    using Clock = std::chrono::steady_clock;

    using Timing = PortalTiming;

    static constexpr std::chrono::milliseconds kStallAfter{1500};

    // KEEPALIVE is released last, after the capture thread has ended. CLOSE,
    // when set, runs after the thread was joined and before the keep-alive
    // guard goes (the portal session's close).
    PortalCapturer(pw::PwStreamHandle stream, std::uint32_t node_id,
                   vdisplay::KeepAlive keepalive = {}, std::function<void()> close = {},
                   PortalTiming timing = PortalTiming());
    PortalCapturer(const PortalCapturer&) = delete;
    PortalCapturer& operator=(const PortalCapturer&) = delete;
    ~PortalCapturer() override;

    Result<CapturedFrame> next_frame() override;
    Result<std::optional<CapturedFrame>> try_latest() override;
    void set_active(bool active) override;

    std::uint32_t node_id() const { return node_id_; }

  private:
    chan::Receiver<CapturedFrame> frames_;
    std::optional<Clock::time_point> stalled_since_;
    pw::Flag active_;
    pw::Flag format_negotiated_;
    pw::Flag streaming_;
    std::optional<pw::QuitSender> quit_;
    std::optional<std::thread> thread_;
    std::function<void()> close_;
    vdisplay::KeepAlive keepalive_;
    std::uint32_t node_id_;
    Timing timing_;
};

}  // namespace strevalix_host::capture
