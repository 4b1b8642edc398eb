/*
 * Cuts a byte stream into HTTP/2 frames without buffering payloads. feed takes the bytes through
 * three phases, preface, nine-byte frame header and payload, and keeps its place in counters, so
 * input may be split anywhere. frame_started and frame_ended open and close the header block that
 * open_since reports.
 */
#include "http/h2_frames.hpp"

#include <algorithm>

namespace strevalix_host::http {

namespace {

constexpr std::uint8_t kHeaders = 0x1;
constexpr std::uint8_t kPushPromise = 0x5;
constexpr std::uint8_t kContinuation = 0x9;
constexpr std::uint8_t kEndHeaders = 0x4;

}  // namespace

void H2FrameScan::feed(std::span<const std::uint8_t> bytes, Clock::time_point now) {
    while (!bytes.empty()) {
        if (preface_ > 0) {
            const std::size_t n = std::min(preface_, bytes.size());
            preface_ -= n;
            bytes = bytes.subspan(n);
            continue;
        }
        if (have_ < kFrameHeader) {
            if (have_ == 0) frame_since_ = now;
            const std::size_t n = std::min(kFrameHeader - have_, bytes.size());
            std::copy_n(bytes.begin(), n, header_.begin() + static_cast<std::ptrdiff_t>(have_));
            have_ += n;
            bytes = bytes.subspan(n);
            if (have_ == kFrameHeader) frame_started();
            continue;
        }
        const std::size_t n = std::min(payload_left_, bytes.size());
        payload_left_ -= n;
        bytes = bytes.subspan(n);
        if (payload_left_ == 0) frame_ended();
    }
}

void H2FrameScan::frame_started() {
    payload_left_ = (std::size_t{header_[0]} << 16) | (std::size_t{header_[1]} << 8) | header_[2];
    type_ = header_[3];
    flags_ = header_[4];
    // The type is known only with the ninth byte, so the block is dated back to the first, held in
    // frame_since_; a block already open keeps its earlier time.
    if ((type_ == kHeaders || type_ == kPushPromise) && !block_since_) block_since_ = frame_since_;
    // An empty payload ends here, since feed would otherwise notice it only when more bytes
    // arrive.
    if (payload_left_ == 0) frame_ended();
}

void H2FrameScan::frame_ended() {
    have_ = 0;
    const bool block_frame = type_ == kHeaders || type_ == kPushPromise || type_ == kContinuation;
    if (block_frame && block_since_ && (flags_ & kEndHeaders)) {
        block_since_.reset();
        ++ended_;
    }
}

}  // namespace strevalix_host::http
