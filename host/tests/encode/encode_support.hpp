// Test support for the encoders: a recording seam that opens software
// encoders in place of the hardware ones, frame builders, and a decoder
// that checks what came out.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
}

#include "capture/frame.hpp"
#include "encode/encoder.hpp"
#include "encode/linux/stand_in.hpp"

namespace sxtest {

using strevalix_host::EncodedFrame;
using strevalix_host::Encoder;
using strevalix_host::capture::CapturedFrame;
using strevalix_host::capture::PixelFormat;
namespace ffm = strevalix_host::ffmpeg;

// Records every open and answers with a stand-in chosen by a function (none:
// keep the hardware encoder).
class RecordingSeam : public ffm::EncoderSeam {
  public:
    using Chooser = std::function<std::optional<ffm::StandIn>(const ffm::EncoderSettings&)>;
    explicit RecordingSeam(Chooser choose = {}) : choose_(std::move(choose)) {
        ffm::set_encoder_seam(this);
    }
    ~RecordingSeam() override { ffm::set_encoder_seam(nullptr); }
    RecordingSeam(const RecordingSeam&) = delete;
    RecordingSeam& operator=(const RecordingSeam&) = delete;

    std::optional<ffm::StandIn> opening(const ffm::EncoderSettings& s) override {
        opens.push_back(s);
        return choose_ ? choose_(s) : std::nullopt;
    }

    std::vector<ffm::EncoderSettings> opens;

  private:
    Chooser choose_;
};

// Low-latency options of the x264/x265 stand-ins.
inline ffm::Options x26x_options() {
    return {{"preset", "ultrafast"}, {"tune", "zerolatency"}, {"forced-idr", "1"}};
}

inline RecordingSeam::Chooser always(std::string encoder, ffm::Options options = {}) {
    return [encoder, options](const ffm::EncoderSettings&) {
        return std::optional<ffm::StandIn>(ffm::StandIn{encoder, options});
    };
}

inline std::string option(const ffm::EncoderSettings& s, const std::string& key) {
    for (const auto& [k, v] : s.options) {
        if (k == key) return v;
    }
    return "<unset>";
}

inline CapturedFrame cpu_frame(std::uint32_t w, std::uint32_t h, PixelFormat f,
                               std::span<const std::uint8_t> bytes) {
    CapturedFrame frame;
    frame.payload = strevalix_host::capture::FrameBytes(bytes);
    frame.width = w;
    frame.height = h;
    frame.format = f;
    return frame;
}

// A moving test picture of packed pixels, `bpp` bytes each.
inline std::vector<std::uint8_t> pattern(std::uint32_t w, std::uint32_t h, unsigned bpp,
                                         unsigned index) {
    std::vector<std::uint8_t> px(std::size_t(w) * h * bpp);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(std::size_t(y) * w + x) * bpp];
            p[0] = static_cast<std::uint8_t>(x * 3 + index * 5);
            p[1] = static_cast<std::uint8_t>(y * 2 + index);
            p[2] = static_cast<std::uint8_t>((x + y) ^ index);
            if (bpp == 4) p[3] = 0;
        }
    }
    return px;
}

// Polls until none.
inline std::vector<EncodedFrame> drain(Encoder& enc) {
    std::vector<EncodedFrame> out;
    for (int guard = 0; guard < 10000; ++guard) {
        auto polled = enc.poll();
        EXPECT_TRUE(polled.has_value()) << (polled ? "" : polled.error().message());
        if (!polled || !*polled) break;
        out.push_back(std::move(**polled));
    }
    return out;
}

// Submits one frame and returns the single packet it made.
inline std::vector<std::uint8_t> one_packet(Encoder& enc, const CapturedFrame& frame) {
    auto sent = enc.submit(frame);
    EXPECT_TRUE(sent.has_value()) << (sent ? "" : sent.error().message());
    auto units = drain(enc);
    EXPECT_EQ(units.size(), 1u);
    return units.empty() ? std::vector<std::uint8_t>{} : units[0].data;
}

struct Decoded {
    int width = 0;
    int height = 0;
    bool key = false;
    AVPictureType pict_type = AV_PICTURE_TYPE_NONE;
    std::uint64_t luma_hash = 0;  // FNV-1a of the first plane's visible bytes
};

inline std::uint64_t plane_hash(const AVFrame& f) {
    std::uint64_t h = 1469598103934665603ull;
    for (int y = 0; y < f.height; ++y) {
        const std::uint8_t* row = f.data[0] + static_cast<std::ptrdiff_t>(y) * f.linesize[0];
        for (int x = 0; x < f.width; ++x) h = (h ^ row[x]) * 1099511628211ull;
    }
    return h;
}

// Decodes access units with libavcodec's own decoder; every unit must
// decode into exactly one picture.
inline std::vector<Decoded> decode_all(AVCodecID id, const std::vector<EncodedFrame>& units) {
    std::vector<Decoded> out;
    const AVCodec* codec = avcodec_find_decoder(id);
    EXPECT_NE(codec, nullptr);
    if (codec == nullptr) return out;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto take = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            out.push_back({frame->width, frame->height, frame->key_frame != 0, frame->pict_type,
                           plane_hash(*frame)});
            av_frame_unref(frame);
        }
    };
    for (const auto& unit : units) {
        EXPECT_FALSE(unit.data.empty());
        av_new_packet(pkt, static_cast<int>(unit.data.size()));
        std::memcpy(pkt->data, unit.data.data(), unit.data.size());
        EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0);
        av_packet_unref(pkt);
        take();
    }
    avcodec_send_packet(ctx, nullptr);
    take();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return out;
}

// A memfd holding `bytes` (a dmabuf stand-in the CPU can map).
inline int memfd_with(std::span<const std::uint8_t> bytes) {
    int fd = ::memfd_create("sxtest-dmabuf", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return fd;
}

}  // namespace sxtest
