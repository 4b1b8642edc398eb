// Follows the frames of an HTTP/2 connection's incoming bytes far enough to
// tell when a header block is open: from the first byte of a HEADERS (or
// PUSH_PROMISE) frame until the end of the frame, that one or a
// CONTINUATION, that carries END_HEADERS. Nothing but CONTINUATIONs may
// come while a block is open, so a peer that leaves one open holds the
// whole connection; the deadline of a request head runs from `open_since`.
// It reads only frame headers and lengths: the frames themselves are
// nghttp2's to judge.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace strevalix_host::http {

class H2FrameScan {
  public:
    using Clock = std::chrono::steady_clock;

    // `preface`: bytes of the client connection preface still to come
    // before the first frame.
    explicit H2FrameScan(std::size_t preface) : preface_(preface) {}

    // Follows `bytes`, received at `now`.
    void feed(std::span<const std::uint8_t> bytes, Clock::time_point now);
    // When the header block open now began, or nothing when none is.
    std::optional<Clock::time_point> open_since() const { return block_since_; }
    // Header blocks ended so far.
    std::uint64_t blocks_ended() const { return ended_; }

  private:
    static constexpr std::size_t kFrameHeader = 9;

    void frame_started();
    void frame_ended();

    std::size_t preface_;
    std::array<std::uint8_t, kFrameHeader> header_{};
    std::size_t have_ = 0;  // bytes of the current frame header
    std::size_t payload_left_ = 0;
    std::uint8_t type_ = 0;
    std::uint8_t flags_ = 0;
    // When the current frame's first byte came.
    Clock::time_point frame_since_{};
    std::optional<Clock::time_point> block_since_;
    std::uint64_t ended_ = 0;
};

}  // namespace strevalix_host::http
