// The stream loop end to end on this machine: a scripted display back-end
// and capture (for what cannot be made to happen on demand: a lost node, a
// session switch, a failing build), the platform's NVENC code with libx265
// behind the encoder seam, the real send thread and media sessions over a
// loopback pair, and the frames decoded by FFmpeg on the client's side. The
// loop's monotonic clock is scripted: frame slots and deadlines are checked
// by order and shape, never by time.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "eis_standin.hpp"
#include "env_guard.hpp"
#include "inject/service.hpp"
#include "log_capture.hpp"
#include "output_workers_end.hpp"
#include "stream_support.hpp"
#include "strevalix1/stream_loop.hpp"
#include "util/async_queue.hpp"
#include "util/child_process.hpp"
#include "vdisplay/linux/gamescope.hpp"

namespace {

using namespace std::chrono_literals;
namespace s1 = strevalix_host::strevalix1;
namespace vd = strevalix_host::vdisplay;
namespace chan = strevalix_host::chan;
using Clock = std::chrono::steady_clock;
using mediatest::Outcome;
using mediatest::ScriptedDisplay;
using mediatest::Shot;

// 20 Hz: a frame slot of exactly 50 ms, so a scripted second holds 20.
constexpr std::uint32_t kHz = 20;
// Must stay 1 s / kHz: the slot checks compare against it, and the frame counts assume 20 slots in
// a second.
constexpr auto kSlot = 50ms;

// Set when a thread has ended.
struct Latch {
    // The flag is kept under the mutex and tested by the wait, so a thread that ends before anyone
    // waits is still seen. A wait that runs out returns false.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    void set() {
        std::lock_guard lock(mu);
        done = true;
        cv.notify_all();
    }
    bool wait(std::chrono::seconds bound) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, bound, [this] { return done; });
    }
};

// Holds both ends of what a stream needs: the media pair, the channels, the stop flag and the
// records the hooks write. A test scripts the display and capture, calls virtual_stream on its own
// thread, and then reads the records and the frames that reached the client.
class StreamLoop : public ::testing::Test {
  protected:
    // Runs before the fixture's members are destroyed, which the send thread may still be using. A
    // test that fails before a sender was started has nothing to wait for.
    void TearDown() override {
        // Nothing of the test may go while a send thread still runs.
        if (sender_started_) {
            EXPECT_TRUE(sender_exited_->wait(10s)) << "the send thread never ended";
        }
    }

    // The test's own ends of the probe channels are kept as members, so they stay held for as long
    // as the stream runs, even in tests that send no probe.
    StreamLoop() {
        auto [ptx, prx] = chan::bounded<strevalix::ProbeRequest>(s1::kProbeRequestQueue);
        probe_tx_ = std::move(ptx);
        probe_rx_ = std::move(prx);
        auto [rtx, rrx] = strevalix_host::async_queue::make<strevalix::ProbeResult>();
        result_tx_ = std::move(rtx);
        result_rx_ = std::move(rrx);
    }

    s1::VirtualStreamStart start(strevalix::Mode mode, std::uint32_t seconds = 1) {
        s1::VirtualStreamStart s;
        // Moves the host's session out of the pair, so a test can call this once.
        s.session = std::move(media_.host);
        s.modes = modes_.receiver;
        s.keyframes = keys_.receiver;
        s.probe_requests = probe_rx_;
        s.probe_results = result_tx_;
        s.client_label = "test client";
        // The same flag is read by the loop and the send thread and, in the watcher tests, by
        // Lockstep; setting it ends the stream for all of them.
        s.stop = stop_;
        s.fec = std::make_shared<std::atomic<std::uint8_t>>(10);
        // Reports each datagram as sent and keeps its bytes, so tests can count and compare the
        // HDR metadata.
        s.datagrams = [this](std::span<const std::uint8_t> d) {
            datagrams_.emplace_back(d.begin(), d.end());
            return true;
        };
        s.mode = mode;
        s.seconds = seconds;
        s.bitrate_kbps = 2000;
        // No software HEVC encoder takes the 4:2:0 path's pictures.
        s.yuv444 = true;
        s.compositor = vd::Compositor::Wlroots;
        return s;
    }

    // The platform's hooks with the scripted pieces and clock.
    s1::StreamHooks hooks() {
        // Begins with the platform's hooks, so whatever is not replaced below is the real thing. A
        // test changes the returned copy further before it passes it on.
        auto h = s1::StreamHooks::platform();
        h.pipeline = mediatest::scripted_pipeline(script_);
        // Each display gets its own copy of the compositor's script and starts it from the
        // beginning. Scripts such as "the first output works, the rest fail" therefore rely on the
        // loop keeping its display while the compositor stays the same. A compositor without a
        // script makes every output.
        h.make_display = [this](vd::Compositor c) -> std::unique_ptr<vd::VirtualDisplay> {
            made_.push_back(c);
            auto it = scripts_.find(c);
            std::vector<Outcome> outcomes =
                it == scripts_.end() ? std::vector<Outcome>{} : it->second;
            return std::make_unique<ScriptedDisplay>(outcomes);
        };
        h.detect_session = [] { return vd::ActiveSession{}; };
        h.apply_session_env = [this](const vd::ActiveSession&) { ++env_applied_; };
        h.apply_input_env = [this](vd::Compositor c) { input_env_.push_back(c); };
        h.settle_desktop_portal = [this](vd::Compositor c) { settled_.push_back(c); };
        h.watch_session = [] { return false; };
        // Pinned here, as are the perf and watcher switches, so that the operator settings of the
        // machine running the tests have no say.
        h.compositor_forced = false;
        h.perf = false;
        // The real send thread, whose end the fixture waits for: after an
        // error the loop leaves it to end by itself.
        h.start_sender = [this, exited = sender_exited_](s1::SendStart s) {
            // Set before the thread exists, so that TearDown waits for it whatever happens next.
            sender_started_ = true;
            return strevalix_host::Result<strevalix_host::NamedThread>(strevalix_host::NamedThread(
                "strevalix-send", [s = std::move(s), exited](std::stop_token) mutable {
                    // The latch is set after the send loop has returned. It is captured as a
                    // shared pointer, so the thread can still set it without going through the
                    // fixture.
                    s1::send_loop(std::move(s));
                    exited->set();
                }));
        };
        h.now = [this] { return now_; };
        // No time passes: the clock jumps to the wanted slot, and does not go back if the slot is
        // already past. A 60 s stream thus costs only its pictures. Each entry also keeps the
        // number of captures so far, which ties a sleep to its iteration.
        h.sleep_until = [this](Clock::time_point t) {
            sleeps_.push_back({script_->calls, t});
            if (t > now_) now_ = t;
        };
        return h;
    }

    // Gives the first matching line, or an empty string, on which the callers' searches then fail.
    std::string line_with(const std::string& needle) {
        for (const auto& l : logs_.lines()) {
            if (l.find(needle) != std::string::npos) return l;
        }
        return {};
    }

    // Returns positions, not a count, so a test can tell which picture was the keyframe. The whole
    // flags value is compared, so a frame with any other combination is not listed.
    std::vector<std::size_t> keyframes(const std::vector<strevalix::ReassembledFrame>& frames) {
        std::vector<std::size_t> keys;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (frames[i].frame_flags == 5) keys.push_back(i);
        }
        return keys;
    }

    sxtest::RecordingSeam seam_{sxtest::always("libx265", mediatest::x265_444_options())};
    // Debug level, so that lines below the default level are caught as well.
    sxtest::LogCapture logs_{strevalix::log::Level::Debug};
    std::shared_ptr<mediatest::CaptureScript> script_ =
        std::make_shared<mediatest::CaptureScript>();
    mediatest::MediaPair media_;
    chan::Pair<strevalix::Mode> modes_ = chan::unbounded<strevalix::Mode>();
    chan::Pair<s1::KeyframeRequest> keys_ = chan::unbounded<s1::KeyframeRequest>();
    chan::Sender<strevalix::ProbeRequest> probe_tx_;
    s1::ProbeRequests probe_rx_;
    s1::ProbeResults result_tx_;
    s1::ProbeResultReceiver result_rx_;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Latch> sender_exited_ = std::make_shared<Latch>();
    bool sender_started_ = false;
    std::vector<std::vector<std::uint8_t>> datagrams_;
    std::map<vd::Compositor, std::vector<Outcome>> scripts_;
    std::vector<vd::Compositor> made_;
    int env_applied_ = 0;
    std::vector<vd::Compositor> input_env_, settled_;
    Clock::time_point now_ = Clock::time_point{} + 1000s;
    // after_call is the number of captures entered when the sleep began; an iteration that runs
    // late has no entry.
    struct Sleep {
        int after_call;
        Clock::time_point until;
    };
    std::vector<Sleep> sleeps_;
};

TEST_F(StreamLoop, StreamsDecodableFramesOfTheModeUntilTheDeadline) {
    script_->shots = {Shot::New, Shot::Repeat, Shot::Repeat, Shot::New};
    // One second at 20 Hz is 20 slots. Repeated pictures are encoded and sent like new ones, so
    // the count does not depend on the mix of shots.
    auto r = s1::virtual_stream(start({160, 120, kHz}, 1), hooks());
    ASSERT_TRUE(r) << r.error().message();
    const auto frames = media_.received();
    EXPECT_EQ(frames.size(), std::size_t{kHz}) << "one picture per slot of a scripted second";
    const auto decoded = mediatest::decode_frames(frames);
    ASSERT_EQ(decoded.size(), frames.size());
    for (const auto& d : decoded) {
        EXPECT_EQ(d.width, 160);
        EXPECT_EQ(d.height, 120);
    }
    EXPECT_EQ(keyframes(frames), std::vector<std::size_t>{0}) << "only the first is a keyframe";
    // Each iteration sleeps to the next slot.
    ASSERT_EQ(sleeps_.size(), std::size_t{kHz});
    for (std::size_t i = 1; i < sleeps_.size(); ++i) {
        EXPECT_EQ(sleeps_[i].until - sleeps_[i - 1].until, kSlot) << i;
    }
    EXPECT_TRUE(logs_.saw("strevalix/1 virtual stream complete sent=20"));
    EXPECT_TRUE(
        logs_.saw("resolved session plan plan=SessionPlan { capture: Portal, topology: "
                  "SingleProcess, encoder: PlatformAuto, bit_depth: 8, hdr: false, "
                  "chroma: Yuv444 }"));
    EXPECT_TRUE(
        logs_.saw("strevalix/1 virtual display compositor=wlroots mode=Mode { width: 160, "
                  "height: 120, refresh_hz: 20 } bitrate_kbps=2000 bit_depth=8"));
    EXPECT_TRUE(datagrams_.empty()) << "no HDR metadata, no datagram";
    EXPECT_FALSE(logs_.saw("capture diag")) << "performance logging is off";
}

// The deadline is already reached when the loop starts, so no capture is called and nothing is
// sent, yet the stream ends as complete and not as an error.
TEST_F(StreamLoop, ZeroSecondsEndsBeforeTheFirstPicture) {
    // The loop raises its thread's priority and gives the level back at the
    // end: the thread is a pooled one.
    errno = 0;
    // getpriority can return -1 as a real level, so an error can be told only by errno, which has
    // to be cleared first. On Linux the 0 stands for the calling thread, the same one that
    // virtual_stream runs on.
    const int nice_before = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    auto r = s1::virtual_stream(start({64, 48, kHz}, 0), hooks());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), nice_before);
    EXPECT_TRUE(media_.received().empty());
    EXPECT_EQ(script_->calls, 0);
    EXPECT_TRUE(logs_.saw("strevalix/1 virtual stream complete sent=0"));
}

TEST_F(StreamLoop, SessionStopEndsTheStreamAfterTheCurrentPicture) {
    // The hook runs as a capture begins. The flag set in the third call is read only after that
    // picture, so the count of calls stays at 3 although the deadline is 60 s away.
    script_->before = [this](int call) {
        if (call == 3) stop_->store(true);
    };
    auto r = s1::virtual_stream(start({64, 48, kHz}, 60), hooks());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(script_->calls, 3);
    // The send thread stops on the same flag, so the last picture may or
    // may not have gone out.
    EXPECT_LE(media_.received().size(), 3u);
    EXPECT_TRUE(logs_.saw("strevalix/1 virtual stream complete sent="));
}

TEST_F(StreamLoop, ModeSwitchRebuildsForTheLastModeAndAFailedOneKeepsTheOld) {
    // The first output, the rebuild's, then one that cannot be made.
    scripts_[vd::Compositor::Wlroots] = {Outcome{}, Outcome{},
                                         Outcome{"output configuration was cancelled", {}}};
    // Modes queued during the fifth capture are read by the sixth iteration, so pictures 0 to 4
    // keep the old size and picture 5 is the first at 96x64. The request made in the twelfth
    // fails, and the remaining pictures stay at 96x64.
    script_->before = [this](int call) {
        if (call == 5) {
            // Three modes at once: only the last is built.
            (void)modes_.sender.send({320, 240, kHz});
            (void)modes_.sender.send({128, 96, kHz});
            (void)modes_.sender.send({96, 64, kHz});
        }
        if (call == 12) (void)modes_.sender.send({200, 100, kHz});
    };
    auto r = s1::virtual_stream(start({160, 120, kHz}, 1), hooks());
    ASSERT_TRUE(r) << r.error().message();
    const auto frames = media_.received();
    const auto decoded = mediatest::decode_frames(frames);
    // Still one picture for each slot: neither the rebuild that worked nor the one that failed
    // costs the client a frame.
    ASSERT_EQ(decoded.size(), std::size_t{kHz});
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        const int want_w = i < 5 ? 160 : 96;
        const int want_h = i < 5 ? 120 : 64;
        EXPECT_EQ(decoded[i].width, want_w) << i;
        EXPECT_EQ(decoded[i].height, want_h) << i;
    }
    EXPECT_EQ(keyframes(frames), (std::vector<std::size_t>{0, 5})) << "a new encoder starts anew";
    // One line for the burst of three and one for the later request.
    EXPECT_EQ(logs_.count("rebuilding pipeline for mode switch"), 2u);
    EXPECT_TRUE(logs_.saw("new_mode=Mode { width: 96, height: 64, refresh_hz: 20 }"));
    EXPECT_FALSE(logs_.saw("new_mode=Mode { width: 320"));
    EXPECT_FALSE(logs_.saw("new_mode=Mode { width: 128"));
    const std::string failed =
        line_with("mode-switch rebuild failed — staying on the current mode");
    EXPECT_NE(failed.find("ERROR"), std::string::npos) << failed;
    // The error carries the step's context without the retry wrapper's "after N attempt(s)": a
    // mode switch tries once and then keeps the running pipeline.
    EXPECT_NE(failed.find("error=create virtual output: output configuration was cancelled"),
              std::string::npos)
        << failed;
    EXPECT_NE(failed.find("new_mode=Mode { width: 200, height: 100"), std::string::npos) << failed;
    // The failed switch stopped at its output, so it did not reach capture.
    EXPECT_EQ(script_->captures, 2) << "the first pipeline and one rebuild";
    EXPECT_EQ(made_.size(), 1u) << "a mode switch keeps the back-end";
}

TEST_F(StreamLoop, WaitingKeyframeRequestsCollapseToOne) {
    // Three requests waiting together must give one keyframe. They are sent during capture 10 and
    // read by iteration 11, whose picture has index 10.
    script_->before = [this](int call) {
        if (call == 10) {
            for (int i = 0; i < 3; ++i) (void)keys_.sender.send({});
        }
    };
    auto r = s1::virtual_stream(start({64, 48, kHz}, 1), hooks());
    ASSERT_TRUE(r) << r.error().message();
    const auto frames = media_.received();
    ASSERT_EQ(frames.size(), std::size_t{kHz});
    // Queued during the tenth capture, read by the next iteration.
    EXPECT_EQ(keyframes(frames), (std::vector<std::size_t>{0, 10}));
    EXPECT_EQ(logs_.count("forcing keyframe (client decode recovery)"), 1u);
}

// Iteration 6 starts at its slot T and takes 210 ms. The next slot, T+50, is past, so the loop
// does not sleep and takes T+210 as its new base. Iteration 7 then runs at once and sleeps to
// T+260, which is the distance checked below.
TEST_F(StreamLoop, ALateIterationReAnchorsInsteadOfBursting) {
    script_->before = [this](int call) {
        if (call == 6) now_ += 4 * kSlot + 10ms;  // four slots and a bit late
    };
    auto r = s1::virtual_stream(start({64, 48, kHz}, 1), hooks());
    ASSERT_TRUE(r) << r.error().message();
    // Every iteration but the late one sleeps to its slot.
    std::vector<int> slept_after;
    for (const auto& s : sleeps_) slept_after.push_back(s.after_call);
    EXPECT_EQ(std::count(slept_after.begin(), slept_after.end(), 6), 0);
    // Had the loop tried to make up the lost slots, these iterations would find their slots in the
    // past and would not sleep.
    for (int call = 7; call <= 10; ++call) {
        EXPECT_EQ(std::count(slept_after.begin(), slept_after.end(), call), 1) << call;
    }
    // The slot after the late one is one interval after the re-anchored
    // clock: no catch-up frames in its past.
    const auto at = [this](int call) {
        return std::find_if(sleeps_.begin(), sleeps_.end(),
                            [call](const Sleep& s) { return s.after_call == call; });
    };
    // Both lookups are dereferenced below, so a missing entry has to stop the test here.
    ASSERT_NE(at(5), sleeps_.end());
    ASSERT_NE(at(7), sleeps_.end());
    EXPECT_EQ(at(7)->until - at(5)->until, 4 * kSlot + 10ms + kSlot);
    EXPECT_EQ(at(8)->until - at(7)->until, kSlot);
}

// Only a new picture from capture resets the count; a rebuilt pipeline's first frame does not.
// Call 2 is loss 1 and call 3 resets. Calls 4 to 8 are losses 1 to 5, each rebuilt, and call 9 is
// the sixth, which ends the session with an error.
TEST_F(StreamLoop, CaptureLossRebuildsAndTheSixthInARowEndsTheSession) {
    // A loss, a new frame (the count starts again), then losses only.
    script_->shots = {Shot::New, Shot::Lose, Shot::New};
    for (int i = 0; i < 10; ++i) script_->shots.push_back(Shot::Lose);
    auto r = s1::virtual_stream(start({64, 48, kHz}, 10), hooks());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "capture lost — rebuild attempts exhausted: pipewire stream left streaming (node "
              "41)");
    EXPECT_EQ(script_->calls, 9);
    EXPECT_EQ(logs_.count("capture lost — rebuilding pipeline in place"), 1u + 5u);
    for (int n = 1; n <= 5; ++n) {
        // rebuild=1 is logged twice, for the lone loss and for the start of the run of losses; 2
        // to 5 come once each.
        EXPECT_EQ(logs_.count("rebuild=" + std::to_string(n)), n == 1 ? 2u : 1u) << n;
    }
    const std::string warn = line_with("capture lost — rebuilding pipeline in place");
    EXPECT_NE(warn.find("WARN"), std::string::npos) << warn;
    EXPECT_NE(warn.find("error=pipewire stream left streaming (node 41)"), std::string::npos)
        << warn;
    EXPECT_EQ(logs_.count("capture loss: pipeline rebuilt — stream resumes compositor=wlroots"),
              6u);
    // The first pipeline and one for each of the six rebuilds.
    EXPECT_EQ(script_->captures, 1 + 6);
    // Each rebuilt pipeline's first picture goes out as a keyframe. The
    // loop left the send thread to end by itself.
    ASSERT_TRUE(sender_exited_->wait(10s));
    const auto frames = media_.received();
    // Two new pictures plus the first frame of each of the six rebuilt pipelines. Index 2 is the
    // new picture of call 3, which continues an encoder already started and so is no keyframe.
    EXPECT_EQ(frames.size(), 8u);
    EXPECT_EQ(keyframes(frames), (std::vector<std::size_t>{0, 1, 3, 4, 5, 6, 7}));
}

TEST_F(StreamLoop, CaptureLossRetargetsToTheLiveSessionAndRequestsAKeyframe) {
    script_->shots = {Shot::New, Shot::New, Shot::Lose};
    auto h = hooks();
    // The scan made after a loss finds GNOME, while the stream began on wlroots. The loop must
    // then make a Mutter display and apply the session's environment, the portal and the input
    // environment for it, each once.
    h.detect_session = [] {
        vd::ActiveSession s;
        s.kind = vd::SessionKind::Gnome;
        return s;
    };
    auto r = s1::virtual_stream(start({64, 48, kHz}, 1), std::move(h));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(made_,
              (std::vector<vd::Compositor>{vd::Compositor::Wlroots, vd::Compositor::Mutter}));
    EXPECT_EQ(settled_, std::vector<vd::Compositor>{vd::Compositor::Mutter});
    EXPECT_EQ(env_applied_, 1);
    EXPECT_EQ(input_env_, std::vector<vd::Compositor>{vd::Compositor::Mutter});
    EXPECT_TRUE(
        logs_.saw("capture loss: active session switched compositor — retargeting "
                  "from=wlroots to=mutter"));
    EXPECT_TRUE(logs_.saw("capture loss: pipeline rebuilt — stream resumes compositor=mutter"));
    const auto frames = media_.received();
    // The iteration that lost its capture still sends a picture, the rebuilt pipeline's first, so
    // the second keeps its 20 frames and index 2 is a keyframe.
    ASSERT_EQ(frames.size(), std::size_t{kHz});
    EXPECT_EQ(keyframes(frames), (std::vector<std::size_t>{0, 2}))
        << "the rebuilt pipeline starts with a keyframe";
}

// The watcher is asked for and a scan would find KDE, but a forced compositor outranks both. The
// two scan hooks share one counter, so 0 shows that neither the loss path nor a watcher looked.
TEST_F(StreamLoop, WithTheCompositorForcedLossesNeverRetargetAndNoWatcherStarts) {
    script_->shots = {Shot::New, Shot::Lose};
    auto h = hooks();
    h.compositor_forced = true;
    h.watch_session = [] { return true; };
    int scans = 0;
    h.detect_session = [&scans] {
        ++scans;
        vd::ActiveSession s;
        s.kind = vd::SessionKind::Kde;
        return s;
    };
    h.watcher.detect = [&scans] {
        ++scans;
        return vd::ActiveSession{};
    };
    auto r = s1::virtual_stream(start({64, 48, kHz}, 1), std::move(h));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(scans, 0);
    EXPECT_EQ(made_, std::vector<vd::Compositor>{vd::Compositor::Wlroots});
    EXPECT_EQ(env_applied_, 0);
    EXPECT_FALSE(logs_.saw("session watcher on"));
    EXPECT_TRUE(logs_.saw("capture loss: pipeline rebuilt — stream resumes compositor=wlroots"));
}

TEST_F(StreamLoop, CaptureLossGivesUpAfterTheRebuildBudget) {
    script_->shots = {Shot::New, Shot::Lose};
    // After the first pipeline, every output fails.
    std::vector<Outcome> fails(1, Outcome{});
    for (int i = 0; i < 200; ++i) fails.push_back(Outcome{"portal busy", {}});
    scripts_[vd::Compositor::Wlroots] = fails;
    auto h = hooks();
    std::vector<std::chrono::milliseconds> backoffs;
    // The waits move the scripted clock, so the backoffs alone use up the rebuild budget. Three
    // rounds take 34.5 s, which is within 40 s; the fourth ends at 46 s.
    h.pipeline.sleep = [this, &backoffs](std::chrono::milliseconds d) {
        backoffs.push_back(d);
        now_ += d;
    };
    auto r = s1::virtual_stream(start({64, 48, kHz}, 600), std::move(h));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "capture lost — no compositor came up within the rebuild budget: pipeline build "
              "failed (out of retries) after 8 attempt(s): create virtual output: portal busy");
    // 11.5 s per round of eight attempts: the fourth round ends past 40 s,
    // and the rounds follow each other without a wait of their own.
    EXPECT_EQ(logs_.count("capture lost — new session not up yet, retrying"), 3u);
    EXPECT_EQ(backoffs.size(), 4u * 7u);
    // After an error the send thread is not waited for, so the single picture may or may not have
    // arrived yet.
    EXPECT_TRUE(media_.received().size() <= 1u);
}

TEST_F(StreamLoop, CaptureLossEndsAtOnceWhenTheSessionStopsDuringARebuild) {
    script_->shots = {Shot::New, Shot::Lose};
    std::vector<Outcome> fails(1, Outcome{});
    for (int i = 0; i < 200; ++i) fails.push_back(Outcome{"portal busy", {}});
    scripts_[vd::Compositor::Wlroots] = fails;
    auto h = hooks();
    // Stops the session during the first backoff. The clock does not move, so the rebuild budget
    // cannot be what ends the loop.
    h.pipeline.sleep = [this](std::chrono::milliseconds) { stop_->store(true); };
    auto r = s1::virtual_stream(start({64, 48, kHz}, 600), std::move(h));
    ASSERT_FALSE(r);
    // Searching backwards from position 0 makes this a test of the prefix; the build error after
    // it is left open.
    EXPECT_EQ(r.error().message().rfind(
                  "capture lost — no compositor came up within the rebuild budget: ", 0),
              0u)
        << r.error().message();
    EXPECT_FALSE(logs_.saw("capture lost — new session not up yet, retrying"));
}

// Steps the watcher thread one poll per stream iteration: the watcher's
// sleep returns once the loop has entered the next capture, and the loop
// goes on only after the watcher has finished that poll (and sent what it
// found). Waits are bounded so that a fault fails the test instead of
// hanging it.
struct Lockstep {
    std::mutex mu;
    std::condition_variable cv;
    int granted = 0;     // polls the loop has let the watcher run
    int polls_done = 0;  // sleeps the watcher has entered
    bool stuck = false;
    std::shared_ptr<std::atomic<bool>> stop;

    // Entering the sleep is what marks a poll as finished, so the count goes up before the wait.
    // The stop flag also ends the wait, or the watcher would hang here once the stream has no more
    // captures.
    void watcher_sleeps() {
        std::unique_lock lock(mu);
        ++polls_done;
        cv.notify_all();
        cv.wait_for(lock, 10s, [this] { return granted >= polls_done || stop->load(); });
    }
    void loop_captures() {
        std::unique_lock lock(mu);
        ++granted;
        cv.notify_all();
        // Only noted here, as this runs deep in the loop; the test checks it after the stream has
        // returned.
        if (!cv.wait_for(lock, 10s, [this] { return polls_done > granted; })) stuck = true;
    }
    // The flag is set under the mutex, so a watcher about to wait cannot miss the wake-up. To be
    // called once the stream has returned, since it also stops the session.
    void release() {
        std::lock_guard lock(mu);
        stop->store(true);
        cv.notify_all();
    }
};

TEST_F(StreamLoop, SessionSwitchesFromTheWatcher) {
    // The watcher starts on a KDE desktop, sees the wlroots session the
    // stream is already on (dropped silently), then gaming, which fails to
    // build for good, then a GNOME desktop, which builds. Each kind holds
    // for four polls, a new one's first and three whole seconds.
    std::vector<std::optional<vd::SessionKind>> scans{vd::SessionKind::Kde};
    for (auto k : {vd::SessionKind::Wlroots, vd::SessionKind::Gamescope, vd::SessionKind::Gnome}) {
        for (int i = 0; i < 4; ++i) scans.push_back(k);
    }
    // A permanent phrase, so the gaming build fails at its first attempt and no backoff gets in
    // between the steps.
    scripts_[vd::Compositor::Gamescope] = {Outcome{"Could not detect compositor", {}}};
    auto step = std::make_shared<Lockstep>();
    step->stop = stop_;
    script_->before = [step](int) { step->loop_captures(); };
    auto h = hooks();
    h.watch_session = [] { return true; };
    // Shared and atomic because the detached watcher uses them from its own thread and may still
    // hold them as the test ends. The scans are copied into the hook for the same reason.
    auto scan = std::make_shared<std::atomic<std::size_t>>(0);
    auto watcher_ms = std::make_shared<std::atomic<long>>(0);
    h.watcher.detect = [scan, scans] {
        vd::ActiveSession s;
        const std::size_t i = (*scan)++;
        // Polls past the end of the list go on seeing GNOME.
        s.kind = scans[std::min(i, scans.size() - 1)];
        return s;
    };
    // The watcher's clock moves by its own sleeps and is kept apart from the loop's, which is a
    // plain field used on the stream's thread. The time a kind has held is therefore counted in
    // polls and not in real seconds.
    h.watcher.sleep = [step, watcher_ms](std::chrono::milliseconds d) {
        *watcher_ms += d.count();
        step->watcher_sleeps();
    };
    h.watcher.now = [watcher_ms] {
        return Clock::time_point{} + std::chrono::milliseconds(watcher_ms->load());
    };
    auto r = s1::virtual_stream(start({64, 48, kHz}, 1), std::move(h));
    step->release();  // lets the detached watcher end
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_FALSE(step->stuck) << "the watcher did not keep step";
    EXPECT_TRUE(logs_.saw("session watcher on — following a mid-stream Gaming↔Desktop switch"));
    // A switch to the compositor already streaming must not cause a rebuild.
    EXPECT_FALSE(logs_.saw("rebuilding backend in place from=wlroots to=wlroots"));
    EXPECT_TRUE(
        logs_.saw("session switch — rebuilding backend in place from=wlroots to=gamescope "
                  "kind=Gaming"));
    const std::string failed =
        line_with("session-switch rebuild failed — staying on the current backend");
    EXPECT_NE(failed.find("ERROR"), std::string::npos) << failed;
    EXPECT_NE(failed.find("error=pipeline build failed (permanent) after 1 attempt(s): create "
                          "virtual output: Could not detect compositor"),
              std::string::npos)
        << failed;
    EXPECT_NE(failed.find("kind=permanent"), std::string::npos) << failed;
    EXPECT_TRUE(
        logs_.saw("session switch — rebuilding backend in place from=wlroots to=mutter "
                  "kind=DesktopGnome"));
    EXPECT_TRUE(logs_.saw("session switch — backend rebuilt, stream continues compositor=mutter"));
    EXPECT_EQ(made_,
              (std::vector<vd::Compositor>{vd::Compositor::Wlroots, vd::Compositor::Gamescope,
                                           vd::Compositor::Mutter}));
    EXPECT_EQ(settled_, std::vector<vd::Compositor>{vd::Compositor::Mutter});
    // The input environment is changed for the gaming session too, although its build then fails;
    // the portal is settled for the GNOME desktop alone.
    EXPECT_EQ(input_env_,
              (std::vector<vd::Compositor>{vd::Compositor::Gamescope, vd::Compositor::Mutter}));
    EXPECT_EQ(env_applied_, 2);
    // Four polls per kind: the switch to GNOME is read at the 13th
    // iteration, whose picture comes from the new pipeline.
    const auto frames = media_.received();
    ASSERT_EQ(frames.size(), std::size_t{kHz});
    EXPECT_EQ(keyframes(frames), (std::vector<std::size_t>{0, 12}));
}

// The gamescopes of a session's outputs: scripted EIS servers with the relay
// files their wrappers write, each output kept by a real GamescopeProc
// (around a sleeping child) whose end takes its relay away as a gamescope's
// end does.
struct StandInGamescopes {
    std::filesystem::path dir;
    std::mutex mu;
    std::vector<std::unique_ptr<eistest::StandInGamescope>> made;

    eistest::StandInGamescope& at(std::size_t i) {
        std::lock_guard lock(mu);
        return *made.at(i);
    }
    std::size_t count() {
        std::lock_guard lock(mu);
        return made.size();
    }
};

class StandInGamescopeDisplay : public vd::VirtualDisplay {
  public:
    explicit StandInGamescopeDisplay(std::shared_ptr<StandInGamescopes> all)
        : all_(std::move(all)) {}
    std::string_view name() const override { return "gamescope"; }
    strevalix_host::Result<vd::VirtualOutput> create(const strevalix::Mode& mode) override {
        namespace proc = strevalix_host::proc;
        std::lock_guard lock(all_->mu);
        const std::string session = "stand-in-" + std::to_string(all_->made.size() + 1);
        all_->made.push_back(std::make_unique<eistest::StandInGamescope>(all_->dir, session));
        proc::Command sleeper;
        sleeper.argv = {"/bin/sleep", "600"};
        sleeper.new_process_group = true;
        auto child = proc::spawn(sleeper);
        if (!child) return strevalix_host::err(std::move(child.error()));
        vd::VirtualOutput out;
        out.mode = mode;
        out.node_id = 40 + static_cast<std::uint32_t>(all_->made.size());
        // The relay is what ties an output to its gamescope: the loop hands it on and the input
        // route follows it.
        out.eis_relay = all_->made.back()->relay();
        // The output owns the child process through this. Dropping the output, as a failed build
        // does, ends the process and takes the relay away.
        out.keepalive = vd::KeepAlive(
            vd::GamescopeProc(std::move(*child), vd::gamescope::headless_files(session)));
        return out;
    }

  private:
    std::shared_ptr<StandInGamescopes> all_;
};

// A session whose outputs are gamescopes of its own, typing through its
// route into the host's injector service.
class StreamLoopInput : public StreamLoop {
  protected:
    StreamLoopInput() {
        // The relay files are written in a directory of the test's own, so a gamescope really
        // running for this user plays no part.
        vars_.set("XDG_RUNTIME_DIR", dir_.path().string());
        gamescopes_->dir = dir_.path();
    }

    // Every output after the first cannot be captured (for good: no retry),
    // so each rebuild fails once its gamescope is up.
    s1::StreamHooks input_hooks() {
        auto h = hooks();
        h.make_display = [this](vd::Compositor c) -> std::unique_ptr<vd::VirtualDisplay> {
            made_.push_back(c);
            return std::make_unique<StandInGamescopeDisplay>(gamescopes_);
        };
        // Counts captures over all displays of the stream, as the rebuilds under test may come
        // from a new display.
        auto outputs = std::make_shared<std::atomic<int>>(0);
        // The hook being replaced is copied into inner first; calling it through h would lead back
        // into this function.
        h.pipeline.capture = [inner = h.pipeline.capture, outputs](vd::VirtualOutput out,
                                                                   bool zero_copy)
            -> strevalix_host::Result<std::unique_ptr<strevalix_host::capture::Capturer>> {
            // A permanent phrase in lower case, so there is one attempt without retries. It comes
            // after the gamescope was made, and the output passed by value goes when this returns.
            if (++*outputs > 1) return strevalix_host::err("capture/encoder negotiation mismatch");
            return inner(std::move(out), zero_copy);
        };
        // Called with relays as the loop selects them. A failed rebuild must leave the route on
        // the first output's relay, and this is where a wrong choice would show.
        h.on_eis_relay = [route = route_](const std::filesystem::path& p) {
            route->set_eis_relay(p);
        };
        return h;
    }

    // Once the log holds FAILED: the session types a key, which must reach
    // the gamescope of its first output, still streamed, and no other.
    void after_failure_type(const std::string& failed) {
        // Called at every capture, but acts once, at the first capture after the failure has been
        // logged. The stream is still running then, so its first output is alive.
        if (typed_ || !logs_.saw(failed)) return;
        typed_ = true;
        const auto input = service_.sender().for_route(route_);
        (void)input.send({strevalix::InputEvent::MouseMove, 0, 1, 1, 0});  // opens
        // The order matters: the mouse event makes the injector connect, serving accepts that
        // connection, and only then can the key arrive and be read back.
        served_ = gamescopes_->at(0).serve(logs_, 0);
        (void)input.send({strevalix::InputEvent::KeyDown, 0x41, 0, 0, 0});
        keys_ = gamescopes_->at(0).keys_pressed();
        // Starts at 1, as index 0 is the streamed output. A wait of 0 ms asks only whether a
        // connection has already come.
        for (std::size_t i = 1; i < gamescopes_->count(); ++i) {
            knocked_elsewhere_ = knocked_elsewhere_ || gamescopes_->at(i).knocked_within(0ms);
        }
    }

    void expect_keys_on_the_streamed_output() {
        ASSERT_TRUE(typed_) << "the rebuild never failed";
        // Without a second gamescope the check that no other one was contacted would pass without
        // proving anything.
        EXPECT_GE(gamescopes_->count(), 2u) << "no second gamescope was made";
        EXPECT_TRUE(served_) << "the session's input did not reach the output it streams";
        EXPECT_EQ(keys_, std::vector<std::uint32_t>{30});  // A
        EXPECT_FALSE(knocked_elsewhere_) << "an injector connected to a failed output";
    }

    sxtest::TempDir dir_;
    sxtest::EnvGuard vars_;
    std::shared_ptr<StandInGamescopes> gamescopes_ = std::make_shared<StandInGamescopes>();
    std::shared_ptr<strevalix_host::inject::InputRoute> route_ =
        std::make_shared<strevalix_host::inject::InputRoute>();
    // The back-end is fixed, so no desktop is looked for. Members are destroyed in reverse order,
    // so the service goes before the route, the gamescopes and the directory it works with.
    strevalix_host::inject::InjectorService service_ = [] {
        strevalix_host::inject::ServiceHooks h;
        h.choose = [] { return strevalix_host::inject::Backend::GamescopeEi; };
        return strevalix_host::inject::InjectorService::start_with(std::move(h));
    }();
    bool typed_ = false;
    bool served_ = false;
    bool knocked_elsewhere_ = false;
    std::vector<std::uint32_t> keys_;
};

TEST_F(StreamLoopInput, AFailedModeSwitchLeavesTheInputWithTheStreamedOutput) {
    script_->before = [this](int call) {
        // Sent during the third capture, so the rebuild fails at the start of the fourth iteration
        // and the key is typed from a later capture hook, with the old pipeline still streaming.
        if (call == 3) (void)modes_.sender.send({96, 64, kHz});
        after_failure_type("mode-switch rebuild failed — staying on the current mode");
    };
    auto r = s1::virtual_stream(start({64, 48, kHz}, 1), input_hooks());
    ASSERT_TRUE(r) << r.error().message();
    expect_keys_on_the_streamed_output();
}

TEST_F(StreamLoopInput, AFailedSessionSwitchLeavesTheInputWithTheStreamedOutput) {
    // The watcher starts on the session streamed, then sees gaming for good.
    auto step = std::make_shared<Lockstep>();
    step->stop = stop_;
    script_->before = [this, step](int) {
        // The poll comes first, so the watcher is back in its sleep while the key is typed and
        // cannot report a further switch in the middle of it.
        step->loop_captures();
        after_failure_type("session-switch rebuild failed — staying on the current backend");
    };
    auto h = input_hooks();
    h.watch_session = [] { return true; };
    auto scan = std::make_shared<std::atomic<int>>(0);
    auto watcher_ms = std::make_shared<std::atomic<long>>(0);
    h.watcher.detect = [scan] {
        vd::ActiveSession s;
        // One scan of the streamed session and then gaming throughout, so the switch is reported
        // once it has held long enough, and its build fails at capture.
        s.kind = (*scan)++ == 0 ? vd::SessionKind::Wlroots : vd::SessionKind::Gamescope;
        return s;
    };
    h.watcher.sleep = [step, watcher_ms](std::chrono::milliseconds d) {
        *watcher_ms += d.count();
        step->watcher_sleeps();
    };
    h.watcher.now = [watcher_ms] {
        return Clock::time_point{} + std::chrono::milliseconds(watcher_ms->load());
    };
    auto r = s1::virtual_stream(start({64, 48, kHz}, 1), std::move(h));
    step->release();  // lets the detached watcher end
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_FALSE(step->stuck) << "the watcher did not keep step";
    expect_keys_on_the_streamed_output();
}

TEST_F(StreamLoop, HdrMetadataGoesWithTheFirstFrameAndEveryKeyframe) {
    script_->hdr = strevalix::HdrMetadata::baseline();
    script_->before = [this](int call) {
        // Each request gives a keyframe in the next iteration, and the metadata goes with it
        // again: one datagram for the first frame and two for these, although the values have not
        // changed.
        if (call == 5 || call == 12) (void)keys_.sender.send({});
    };
    auto r = s1::virtual_stream(start({64, 48, kHz}, 1), hooks());
    ASSERT_TRUE(r) << r.error().message();
    const auto want = strevalix::encode_hdr_meta_datagram(strevalix::HdrMetadata::baseline());
    ASSERT_EQ(datagrams_.size(), 3u) << "first frame and two keyframes";
    for (const auto& d : datagrams_) {
        EXPECT_EQ(d, std::vector<std::uint8_t>(want.begin(), want.end()));
    }
}

TEST_F(StreamLoop, ChangedHdrMetadataGoesWithTheNextFrame) {
    auto changed = strevalix::HdrMetadata::baseline();
    changed.max_content_light_level += 100;
    script_->hdr = strevalix::HdrMetadata::baseline();
    script_->before = [this, changed](int call) {
        if (call == 7) {
            // The capture side reads the metadata as well, so a change made while the stream runs
            // takes the script's lock; setting it before the start needs none.
            std::lock_guard lock(script_->mu);
            script_->hdr = changed;
        }
    };
    auto r = s1::virtual_stream(start({64, 48, kHz}, 1), hooks());
    ASSERT_TRUE(r) << r.error().message();
    const auto first = strevalix::encode_hdr_meta_datagram(strevalix::HdrMetadata::baseline());
    const auto second = strevalix::encode_hdr_meta_datagram(changed);
    // No keyframe was requested, so the second datagram comes from the change alone, and frames
    // with unchanged metadata send none.
    ASSERT_EQ(datagrams_.size(), 2u);
    EXPECT_EQ(datagrams_[0], std::vector<std::uint8_t>(first.begin(), first.end()));
    EXPECT_EQ(datagrams_[1], std::vector<std::uint8_t>(second.begin(), second.end()));
}

TEST_F(StreamLoop, PerformanceLoggingReportsEveryTwoSeconds) {
    script_->shots = {Shot::New, Shot::New, Shot::Repeat, Shot::Repeat};
    // The fourth capture lands exactly two seconds after the start.
    script_->before = [this](int call) {
        // Capture 4 would begin three slots, or 150 ms, after the start; adding 1850 ms puts it at
        // exactly 2 s. The window then holds two new and two repeated pictures, which over 2 s
        // makes 1 per second of each.
        if (call == 4) now_ += 2s - 3 * kSlot;
    };
    auto h = hooks();
    h.perf = true;
    auto r = s1::virtual_stream(start({64, 48, kHz}, 3), std::move(h));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(logs_.count("capture diag: NEW frames from the source vs REPEATS (low new_fps at "
                          "high send rate ⇒ the source isn't producing frames, not an encode "
                          "stall) new_fps=1 repeat_fps=1"),
              1u);
    EXPECT_EQ(logs_.count("capture diag"), 1u) << "the next report would be past the deadline";
    const std::string perf = line_with(
        "stage perf (µs/call): cap=try_latest(ring+convert) "
        "submit=encode_picture wait=lock_bitstream(sched+ASIC)");
    // The timings are of real work and differ between runs, so only the presence of each field is
    // checked.
    for (const char* field : {"cap_us_p50=", "cap_us_p99=", "submit_us_p50=", "submit_us_p99=",
                              "wait_us_p50=", "wait_us_p99=", "wait_us_max="}) {
        EXPECT_NE(perf.find(field), std::string::npos) << field << " in " << perf;
    }
}

TEST_F(StreamLoop, AFailedFirstBuildStartsNothing) {
    // A permanent phrase, so the error comes back after one attempt.
    scripts_[vd::Compositor::Wlroots] = {Outcome{"Could not find output", {}}};
    auto h = hooks();
    bool sender_started = false;
    // Takes the place of the fixture's sender hook, so TearDown waits for no thread; none may be
    // started when the first pipeline cannot be built.
    h.start_sender = [&](s1::SendStart s) {
        sender_started = true;
        return s1::start_send_thread(std::move(s));
    };
    auto r = s1::virtual_stream(start({64, 48, kHz}, 1), std::move(h));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "pipeline build failed (permanent) after 1 attempt(s): create virtual output: Could "
              "not find output");
    EXPECT_FALSE(sender_started);
    EXPECT_FALSE(logs_.saw("virtual stream complete"));
}

// A data-plane socket that breaks: the send thread fails and ends.
class BrokenTransport : public strevalix::Transport {
  public:
    strevalix::Result<bool> send(strevalix::Datagram) override {
        return std::unexpected(
            strevalix::StrevalixError::io(strevalix::IoError::from_errno(EPERM)));
    }
    // Having nothing to read is not an error, so the failure comes from sending alone.
    strevalix::Result<std::optional<std::vector<std::uint8_t>>> recv() override {
        return std::optional<std::vector<std::uint8_t>>();
    }
};

TEST_F(StreamLoop, WhenTheSendThreadIsGoneTheLoopEndsInOrder) {
    auto s = start({64, 48, kHz}, 60);
    // The broken session uses the host's usual media configuration, so the transport is the one
    // difference from the other tests.
    s.session = std::move(*strevalix::Session::create(
        mediatest::media_config(strevalix::Role::Host), std::make_unique<BrokenTransport>()));
    auto r = s1::virtual_stream(std::move(s), hooks());
    // A send thread that has gone ends the stream as complete; the failure itself shows in the log
    // and not in the result.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(logs_.saw("send failed — stopping stream"));
    EXPECT_TRUE(logs_.saw("strevalix/1 virtual stream complete"));
    // How many pictures fit in before the loop notices depends on the two threads, so the bound is
    // the full 60 s, or 1200 pictures.
    EXPECT_LT(script_->calls, 60 * static_cast<int>(kHz)) << "ended long before the deadline";
}

}  // namespace
