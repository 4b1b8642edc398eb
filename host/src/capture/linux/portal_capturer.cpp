/*
 * Consumes the frames a capture thread sends through a channel and turns silence into errors.
 * next_frame() blocks up to a deadline, while try_latest() empties the channel without waiting and
 * times how long the stream has been out of Streaming. Atomic flags shared with the stream tell
 * the two apart and carry the on/off switch back.
 */
#include "capture/linux/portal_capturer.hpp"

namespace strevalix_host::capture {

PortalCapturer::PortalCapturer(pw::PwStreamHandle stream, std::uint32_t node_id,
                               vdisplay::KeepAlive keepalive, std::function<void()> close,
                               Timing timing)
    : frames_(std::move(stream.frames)),
      active_(std::move(stream.active)),
      format_negotiated_(std::move(stream.format_negotiated)),
      streaming_(std::move(stream.streaming)),
      quit_(std::move(stream.quit)),
      thread_(std::move(stream.thread)),
      close_(std::move(close)),
      keepalive_(std::move(keepalive)),
      node_id_(node_id),
      timing_(std::move(timing)) {}

PortalCapturer::~PortalCapturer() {
    if (quit_) {
        // Must precede the join, which otherwise would wait for a thread that was never asked to
        // end.
        quit_->send();
        quit_.reset();
    }
    if (thread_) {
        if (thread_->joinable()) thread_->join();
        thread_.reset();
    }
    frames_.reset();
    active_.reset();
    format_negotiated_.reset();
    streaming_.reset();
    if (close_) close_();
    keepalive_.reset();
}

Result<CapturedFrame> PortalCapturer::next_frame() {
    const auto deadline = Clock::now() + timing_.frame_wait;
    auto got = frames_.recv_until(deadline);
    if (got) return std::move(*got);
    if (got.error() == chan::RecvError::closed) {
        return errf("PipeWire capture thread ended before a frame (node {})", node_id_);
    }
    // Reached only on timeout; the flag tells a source that went quiet from one that never agreed
    // on a format.
    if (format_negotiated_->load()) {
        return errf(
            "no PipeWire frame within 10s (node {}): format negotiated but no buffers arrived — "
            "the compositor produced no frames (virtual output idle/unmapped, or capture never "
            "started)",
            node_id_);
    }
    return errf(
        "no PipeWire frame within 10s (node {}): format negotiation never completed — the "
        "compositor offered no format this consumer accepts (pixel-format/modifier mismatch) or "
        "the node never emitted a Format param",
        node_id_);
}

Result<std::optional<CapturedFrame>> PortalCapturer::try_latest() {
    std::optional<CapturedFrame> held;
    bool closed = false;
    // With frames A, B and C queued, only C survives the loop, so a slow consumer does not lag
    // behind.
    for (;;) {
        auto got = frames_.try_recv();
        if (!got) {
            closed = got.error() == chan::RecvError::closed;
            break;
        }
        held = std::move(*got);  // the older frame is released here
    }
    // A closed channel wins over a frame drained in the same call; that frame is released and the
    // error returned.
    if (closed) {
        held.reset();
        return err("PipeWire capture thread ended");
    }
    if (!held && !streaming_->load()) {
        const auto now = timing_.now();
        if (!stalled_since_) stalled_since_ = now;
        // If the first empty call comes at 0 ms, one at 1499 ms still returns no frame and one at
        // 1500 ms fails. The reset then gives a caller that carries on a new full period.
        if (now - *stalled_since_ >= kStallAfter) {
            stalled_since_.reset();
            return errf(
                "PipeWire source stalled (node {}): stream left Streaming for >{}ms with no "
                "frames — the compositor/virtual output went away (session switch?)",
                node_id_, kStallAfter.count());
        }
        return std::optional<CapturedFrame>();
    }
    // An idle source that is still Streaming also gets here with held empty, so a static screen
    // never counts as stalled.
    stalled_since_.reset();
    return held;
}

void PortalCapturer::set_active(bool active) {
    active_->store(active);
}

}  // namespace strevalix_host::capture
