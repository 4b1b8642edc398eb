// A seam for machines without the GPU: lets a test see what a hardware
// encoder would be opened with and open a software encoder in its place,
// through the same code. Never installed by the program itself.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace strevalix_host::ffmpeg {

using Options = std::vector<std::pair<std::string, std::string>>;

// What an encoder is opened with: the hardware encoder's name, the encoder
// context's fields and the private options in the order given.
struct EncoderSettings {
    std::string encoder;
    AVPixelFormat pix_fmt = AV_PIX_FMT_NONE;
    // The software format of the hardware frames context (hardware input).
    AVPixelFormat sw_format = AV_PIX_FMT_NONE;
    int width = 0;
    int height = 0;
    AVRational time_base{0, 1};
    AVRational framerate{0, 1};
    std::int64_t bit_rate = 0;
    std::int64_t rc_max_rate = 0;
    int rc_buffer_size = 0;
    int max_b_frames = 0;
    int gop_size = 0;
    bool bt709_limited = false;
    Options options;

    // Copies the fields into a context.
    void apply(AVCodecContext* ctx) const;
};

// The encoder opened in place of a hardware one, with its own options.
// Its input is `pix_fmt`, or the settings' software format for hardware
// input; frames that would live on the device reach it in host memory.
struct StandIn {
    std::string encoder;
    Options options;
};

class EncoderSeam {
  public:
    virtual ~EncoderSeam() = default;
    // Called before every open with what the hardware encoder gets; nothing
    // keeps the hardware encoder, with its device steps.
    virtual std::optional<StandIn> opening(const EncoderSettings& settings) = 0;
};

// Installs (or, with null, removes) the seam for the whole process.
void set_encoder_seam(EncoderSeam* seam);
EncoderSeam* encoder_seam();

}  // namespace strevalix_host::ffmpeg
