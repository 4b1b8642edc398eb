// Test support for the stream loop: a capture that plays a script over a
// synthetic picture of its output's size, the media sessions of both ends
// over an in-process loopback, and the client's view of what arrived
// (reassembled frames decoded with FFmpeg's HEVC decoder).
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../encode/encode_support.hpp"
#include "capture/synthetic.hpp"
#include "pipeline_support.hpp"
#include "strevalix/session.hpp"
#include "strevalix/transport.hpp"
#include "strevalix1/stream_loop.hpp"

namespace mediatest {

namespace s1 = strevalix_host::strevalix1;
namespace capture = strevalix_host::capture;

// What a try_latest call does.
enum class Shot { New, Repeat, Lose };

// The calls of every capture of a test, in order, and what each does.
struct CaptureScript {
    std::mutex mu;
    // Consumed one per try_latest across all captures; New when empty.
    std::deque<Shot> shots;
    // Runs before each try_latest with its running number (from 1).
    std::function<void(int)> before;
    std::optional<capture::HdrMeta> hdr;
    int calls = 0;
    int captures = 0;

    Shot next(int& number) {
        std::lock_guard lock(mu);
        number = ++calls;
        if (shots.empty()) return Shot::New;
        const Shot s = shots.front();
        shots.pop_front();
        return s;
    }
};

class ScriptedCapture : public capture::Capturer {
  public:
    ScriptedCapture(vd::VirtualOutput output, std::unique_ptr<capture::SyntheticCapturer> source,
                    std::shared_ptr<CaptureScript> script)
        : output_(std::move(output)), source_(std::move(source)), script_(std::move(script)) {}

    sh::Result<capture::CapturedFrame> next_frame() override { return source_->next_frame(); }
    sh::Result<std::optional<capture::CapturedFrame>> try_latest() override {
        int number = 0;
        const Shot shot = script_->next(number);
        if (script_->before) script_->before(number);
        switch (shot) {
            case Shot::Repeat:
                return std::optional<capture::CapturedFrame>();
            case Shot::Lose:
                return sh::err("pipewire stream left streaming (node 41)");
            case Shot::New:
                break;
        }
        auto f = source_->next_frame();
        if (!f) return sh::err(std::move(f.error()));
        return std::optional<capture::CapturedFrame>(std::move(*f));
    }
    std::optional<capture::HdrMeta> hdr_meta() const override { return script_->hdr; }

  private:
    vd::VirtualOutput output_;
    std::unique_ptr<capture::SyntheticCapturer> source_;
    std::shared_ptr<CaptureScript> script_;
};

// The platform's NVENC code with libx265 behind the seam (see
// nvenc_through_seam), capturing through the script.
inline s1::PipelineOps scripted_pipeline(std::shared_ptr<CaptureScript> script) {
    auto ops = nvenc_through_seam();
    ops.capture = [script](vd::VirtualOutput out,
                           bool) -> sh::Result<std::unique_ptr<capture::Capturer>> {
        const auto mode = out.mode.value_or(strevalix::Mode{64, 48, 30});
        auto source = capture::SyntheticCapturer::create(mode.width, mode.height,
                                                         std::max(mode.refresh_hz, 1u));
        if (!source) return sh::err(std::move(source.error()));
        {
            std::lock_guard lock(script->mu);
            ++script->captures;
        }
        return std::unique_ptr<capture::Capturer>(
            std::make_unique<ScriptedCapture>(std::move(out), std::move(*source), script));
    };
    ops.sleep = [](std::chrono::milliseconds) {};
    return ops;
}

inline strevalix::Config media_config(strevalix::Role role) {
    strevalix::Config c;
    for (int i = 0; i < 16; ++i) c.key[i] = static_cast<std::uint8_t>(i + 7);
    c.shard_payload = 1200;
    c.max_frame_bytes = 16u << 20;
    c.nonce_salt = 0x5151;
    c.max_data_per_block = 64;
    c.recovery_pct = 10;
    c.role = role;
    c.encrypt = 1;
    return c;
}

// The host's and the client's media sessions over a loopback pair.
struct MediaPair {
    std::unique_ptr<strevalix::Session> host;
    std::unique_ptr<strevalix::Session> client;

    MediaPair() {
        auto [a, b] = strevalix::loopback_pair(0, 0);
        host = std::move(
            *strevalix::Session::create(media_config(strevalix::Role::Host), std::move(a)));
        client = std::move(
            *strevalix::Session::create(media_config(strevalix::Role::Client), std::move(b)));
    }

    // Every frame that arrived, in order.
    std::vector<strevalix::ReassembledFrame> received() {
        std::vector<strevalix::ReassembledFrame> out;
        for (;;) {
            auto f = client->poll_frame();
            if (!f) break;
            out.push_back(std::move(*f));
        }
        return out;
    }
};

inline std::vector<sxtest::Decoded> decode_frames(
    const std::vector<strevalix::ReassembledFrame>& frames) {
    std::vector<strevalix_host::EncodedFrame> units;
    for (const auto& f : frames) units.push_back({f.data, 0, (f.frame_flags & 4) != 0});
    return sxtest::decode_all(AV_CODEC_ID_HEVC, units);
}

}  // namespace mediatest
