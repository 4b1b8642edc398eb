// CUDA mode of the NVENC encoder: device buffers copied into encoder
// surfaces on the GPU.
#include "encode/linux/nvenc_encoder.hpp"

namespace strevalix_host {

Result<void> NvencEncoder::open_cuda(const ffmpeg::EncoderSettings& settings, bool stand_in) {
    (void)settings;
    (void)stand_in;
    return err(Error("no CUDA driver table in this build").context("shared CUDA context"));
}

Result<void> NvencEncoder::submit_cuda(const capture::CapturedFrame& frame, std::uint64_t index,
                                       bool key) {
    (void)frame;
    (void)index;
    (void)key;
    if (!cuda_frames_) return err("CUDA hw context missing (encoder opened in CPU mode)");
    return err("no CUDA driver table in this build");
}

}  // namespace strevalix_host
