// Test support for the session's pipeline: a display back-end that plays a
// script of outcomes and counts the outputs alive, and pipeline operations
// that capture a synthetic picture of the output's size.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "capture/synthetic.hpp"
#include "encode/linux/stand_in.hpp"
#include "encode/open_video.hpp"
#include "strevalix1/pipeline.hpp"
#include "vdisplay/vdisplay.hpp"

namespace mediatest {

namespace sh = strevalix_host;
namespace vd = strevalix_host::vdisplay;

// Counts the outputs a display made that are still alive.
struct OutputCount {
    std::atomic<int> alive{0};
    std::atomic<int> made{0};
};

class OutputGuard {
  public:
    explicit OutputGuard(std::shared_ptr<OutputCount> count) : count_(std::move(count)) {
        ++count_->alive;
        ++count_->made;
    }
    OutputGuard(OutputGuard&& o) noexcept : count_(std::move(o.count_)) {}
    OutputGuard& operator=(OutputGuard&&) = delete;
    ~OutputGuard() {
        if (count_) --count_->alive;
    }

  private:
    std::shared_ptr<OutputCount> count_;
};

// One create: an error text, or an output whose reported mode is `achieved`
// (none: the requested mode; refresh 0: not reported).
struct Outcome {
    std::optional<std::string> error;
    std::optional<strevalix::Mode> achieved;
};

// Plays its outcomes in order; once they are used up every create
// succeeds with the requested mode.
class ScriptedDisplay : public vd::VirtualDisplay {
  public:
    explicit ScriptedDisplay(std::vector<Outcome> script = {}, std::string name = "wlroots")
        : script_(script.begin(), script.end()), name_(std::move(name)) {}

    std::string_view name() const override { return name_; }
    sh::Result<vd::VirtualOutput> create(const strevalix::Mode& mode) override {
        std::optional<Outcome> next;
        {
            std::lock_guard lock(mu_);
            requested.push_back(mode);
            if (!script_.empty()) {
                next = script_.front();
                script_.pop_front();
            }
        }
        if (next && next->error) return sh::err(*next->error);
        vd::VirtualOutput out;
        out.mode = next && next->achieved ? *next->achieved : mode;
        out.node_id = 40 + static_cast<std::uint32_t>(count->made.load());
        out.keepalive = vd::KeepAlive(OutputGuard(count));
        return out;
    }

    std::shared_ptr<OutputCount> count = std::make_shared<OutputCount>();
    std::vector<strevalix::Mode> requested;

  private:
    std::mutex mu_;
    std::deque<Outcome> script_;
    std::string name_;
};

// A synthetic picture of the output's size that holds the output alive,
// as the PipeWire capture does.
class OutputCapturer : public sh::capture::Capturer {
  public:
    OutputCapturer(vd::VirtualOutput output, std::unique_ptr<sh::capture::SyntheticCapturer> source)
        : output_(std::move(output)), source_(std::move(source)) {}
    sh::Result<sh::capture::CapturedFrame> next_frame() override {
        if (!active_) return sh::err("capture is not active");
        return source_->next_frame();
    }
    void set_active(bool active) override { active_ = active; }

  private:
    vd::VirtualOutput output_;
    std::unique_ptr<sh::capture::SyntheticCapturer> source_;
    bool active_ = false;
};

inline sh::Result<std::unique_ptr<sh::capture::Capturer>> capture_synthetic(
    vd::VirtualOutput output) {
    const auto mode = output.mode.value_or(strevalix::Mode{64, 48, 30});
    auto source = sh::capture::SyntheticCapturer::create(mode.width, mode.height,
                                                         std::max(mode.refresh_hz, 1u));
    if (!source) return sh::err(std::move(source.error()));
    return std::unique_ptr<sh::capture::Capturer>(
        std::make_unique<OutputCapturer>(std::move(output), std::move(*source)));
}

// No software HEVC encoder of FFmpeg takes the NV12 or BGR0 pictures the
// GPU encoders are fed for 4:2:0; the NVENC path's 4:4:4 pictures libx265
// does take. So the tests plan 4:4:4 and open the platform's NVENC code,
// with libx265 in place of the GPU encoder through the seam.
inline strevalix_host::ffmpeg::Options x265_444_options() {
    return {{"preset", "ultrafast"},
            {"tune", "zerolatency"},
            {"forced-idr", "1"},
            {"profile", "main444-8"}};
}

inline sh::strevalix1::SessionPlan plan444() {
    return sh::strevalix1::native_session_plan(8, true);
}

inline sh::strevalix1::PipelineOps nvenc_through_seam() {
    auto ops = sh::strevalix1::PipelineOps::platform();
    ops.open_encoder = [](const sh::VideoRequest& r) {
        return sh::open_video_for(r, "nvenc", false);
    };
    return ops;
}

}  // namespace mediatest
