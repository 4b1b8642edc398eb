// One captured picture, moved by value from the producing thread to the
// consumer. Releasing the frame releases its payload: CPU bytes go back to
// their pool or are freed, a CUDA buffer goes back to its pool, a dmabuf
// frame closes the duplicated descriptor it owns. Frames are never copied.
#pragma once

#include <cstdint>
#include <variant>

#include "capture/frame_bytes.hpp"
#include "capture/pixel_format.hpp"
#include "linux/zerocopy/device_buffer.hpp"
#include "util/unique_fd.hpp"

namespace strevalix_host::capture {

// One dmabuf plane handed on without touching its pixels.
struct DmabufDescriptor {
    std::uint64_t modifier = 0;  // DRM format modifier negotiated for the stream
    std::uint32_t fourcc = 0;    // DRM fourcc
    std::uint32_t offset = 0;    // byte offset of the plane
    std::uint32_t stride = 0;    // row pitch in bytes
    UniqueFd fd;                 // close-on-exec duplicate owned by the frame
};

// Cpu: packed rows of width × bytes-per-pixel, no padding.
// Cuda: a pitched device allocation (packed plane, or NV12 luma + chroma).
// Dmabuf: a descriptor of the producer's buffer.
using FramePayload = std::variant<FrameBytes, zerocopy::DeviceBuffer, DmabufDescriptor>;

enum class PayloadKind : std::uint8_t { Cpu = 0, Cuda = 1, Dmabuf = 2 };

struct CapturedFrame {
    FramePayload payload;
    // PipeWire frames: wall-clock ns since the Unix epoch when the frame was
    // taken from the buffer; FastSyntheticCapturer: 0; SyntheticCapturer:
    // frame index × 10^9 / fps.
    std::uint64_t capture_ns = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PixelFormat format = PixelFormat::Bgrx;

    PayloadKind kind() const { return static_cast<PayloadKind>(payload.index()); }
    const FrameBytes* cpu() const { return std::get_if<FrameBytes>(&payload); }
    const zerocopy::DeviceBuffer* cuda() const {
        return std::get_if<zerocopy::DeviceBuffer>(&payload);
    }
    const DmabufDescriptor* dmabuf() const { return std::get_if<DmabufDescriptor>(&payload); }
};

}  // namespace strevalix_host::capture
