// Building a session's pipeline: the effective refresh, the zero-copy and
// chroma rules, the contexts of failed steps (which leave nothing behind),
// and the retry schedule with its permanent failures. The encoder is the
// platform's, opened through the encoder seam with libx265 in place of the
// GPU encoder; the compositor's failures are scripted.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../encode/encode_support.hpp"
#include "log_capture.hpp"
#include "pipeline_support.hpp"
#include "strevalix1/pipeline.hpp"

namespace {

using namespace std::chrono_literals;
namespace s1 = strevalix_host::strevalix1;
using mediatest::Outcome;
using mediatest::ScriptedDisplay;

// The plan for tests that stop before a real encoder opens, that replace the opener, or that look
// only at what capture was asked. Tests that need libx265 to take the pictures use plan444
// instead.
s1::SessionPlan plan420() {
    return s1::native_session_plan(8, false);
}

// test_ops keeps a reference to this, so it must outlive each set of ops made from it; the fixture
// holds it in rec_. Entries pile up over a test, so a table test clears the list it reads between
// cases.
struct Recorded {
    std::vector<std::chrono::milliseconds> sleeps;
    std::vector<bool> zero_copy;
};

// The platform's encoder (through the seam), a synthetic capture of the
// output's size, and a sleep that only records.
s1::PipelineOps test_ops(Recorded& rec, bool vaapi = true) {
    auto ops = mediatest::nvenc_through_seam();
    ops.capture = [&rec](strevalix_host::vdisplay::VirtualOutput out, bool zero_copy) {
        // Recorded before the capture is made, so the flag is there to check even when a later
        // step of the build fails.
        rec.zero_copy.push_back(zero_copy);
        return mediatest::capture_synthetic(std::move(out));
    };
    ops.zero_copy_is_vaapi = [vaapi] { return vaapi; };
    // Returns at once, so a retry schedule of many seconds runs without waiting while its lengths
    // can still be compared.
    ops.sleep = [&rec](std::chrono::milliseconds d) { rec.sleeps.push_back(d); };
    return ops;
}

class PipelineBuild : public ::testing::Test {
  protected:
    // Whatever encoder name is asked for, libx265 is opened; the recorded open keeps the name that
    // was requested, which is how a test can still expect hevc_nvenc.
    sxtest::RecordingSeam seam_{sxtest::always("libx265", mediatest::x265_444_options())};
    sxtest::LogCapture logs_;
    Recorded rec_;
};

TEST_F(PipelineBuild, EncodesTheFirstFrameAtTheCapturedSize) {
    ScriptedDisplay display;
    auto p =
        s1::build_pipeline(display, {320, 240, 30}, 4000, 8, mediatest::plan444(), test_ops(rec_));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->first_frame.width, 320u);
    // One second divided by 30 is 33,333,333.3 ns, and the fraction is cut off.
    EXPECT_EQ(p->frame_interval, std::chrono::nanoseconds(33'333'333));
    ASSERT_FALSE(seam_.opens.empty());
    EXPECT_EQ(seam_.opens.back().encoder, "hevc_nvenc");
    // The request is in kbps and the encoder's field in bits per second: 4000 becomes 4,000,000.
    EXPECT_EQ(seam_.opens.back().bit_rate, 4'000'000);
    EXPECT_EQ(seam_.opens.back().framerate.num, 30);
    EXPECT_FALSE(logs_.saw("encoder chroma disagrees"));
    ASSERT_TRUE(p->encoder->submit(p->first_frame));
    // The encoder may hold a picture back until it is flushed, so units are collected both before
    // and after the flush. Together they must decode to exactly the one submitted picture.
    std::vector<strevalix_host::EncodedFrame> units = sxtest::drain(*p->encoder);
    ASSERT_TRUE(p->encoder->flush());
    for (auto& u : sxtest::drain(*p->encoder)) units.push_back(std::move(u));
    const auto decoded = sxtest::decode_all(AV_CODEC_ID_HEVC, units);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].width, 320);
    EXPECT_EQ(decoded[0].height, 240);
    EXPECT_EQ(display.count->alive, 1);
    // Assigning an error to the result destroys the pipeline inside it, and with it the capturer
    // that owns the output. The live count must therefore fall from 1 to 0 here, not at the end of
    // the test.
    p = strevalix_host::err("released");
    EXPECT_EQ(display.count->alive, 0) << "the capturer holds the output";
}

// The effective rate is the achieved one when the compositor reports it, else the requested one.
// Requested 120 with 60 achieved gives 60 and a warning; requested 60 with 0 reported stays 60
// without one. With both at 0 the encoder is asked for 0.
TEST_F(PipelineBuild, EffectiveRefreshTable) {
    struct Case {
        std::uint32_t requested;
        std::optional<strevalix::Mode> achieved;  // none: no mode reported
        bool report_mode;
        std::uint32_t effective;
    } cases[] = {
        {120, strevalix::Mode{320, 240, 60}, true, 60},  // compositor gave less
        {60, strevalix::Mode{320, 240, 0}, true, 60},    // refresh not reported
        {60, strevalix::Mode{320, 240, 60}, true, 60},   // honoured
        {0, strevalix::Mode{320, 240, 0}, true, 0},      // nothing known: 1 Hz slots
    };
    for (const auto& c : cases) {
        logs_.clear();
        seam_.opens.clear();
        // An empty first field means the output is made; the second is the mode the display then
        // claims to have reached.
        ScriptedDisplay display({Outcome{std::nullopt, c.achieved}});
        auto ops = test_ops(rec_);
        std::uint32_t asked_fps = 0;
        // Notes the rate the build asks for and then fails, so no encoder is needed for the table.
        // The build's result is an error in each case and is left unchecked for that reason.
        ops.open_encoder = [&](const strevalix_host::VideoRequest& r)
            -> strevalix_host::Result<std::unique_ptr<strevalix_host::Encoder>> {
            asked_fps = r.fps;
            return strevalix_host::err("not opened here");
        };
        auto p = s1::build_pipeline(display, {320, 240, c.requested}, 1000, 8, plan420(), ops);
        EXPECT_EQ(asked_fps, c.effective) << c.requested;
        const bool warned = logs_.saw("compositor did not honor the requested refresh");
        // The warning must appear exactly when the two rates differ, so a refresh reported as 0
        // must not count as a refusal.
        EXPECT_EQ(warned, c.effective != c.requested) << c.requested;
        if (warned) {
            EXPECT_TRUE(logs_.saw("requested=" + std::to_string(c.requested) +
                                  " effective=" + std::to_string(c.effective)));
        }
    }
    // The interval follows the achieved rate.
    ScriptedDisplay display({Outcome{std::nullopt, strevalix::Mode{320, 240, 60}}});
    // The table's opener always failed, so the interval needs a build that succeeds: 120 Hz
    // requested, 60 achieved, and 1 s / 60 cut to 16,666,666 ns.
    auto p =
        s1::build_pipeline(display, {320, 240, 120}, 1000, 8, mediatest::plan444(), test_ops(rec_));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->frame_interval, std::chrono::nanoseconds(16'666'666));
    ASSERT_FALSE(seam_.opens.empty());
    EXPECT_EQ(seam_.opens.back().framerate.num, 60);
}

// The rows fix three rules: the software encoder gets no zero-copy frames even when VAAPI is
// there; 4:4:4 gets them from the automatic encoder only if zero-copy means VAAPI; 4:2:0 on a GPU
// encoder gets them in either case.
TEST_F(PipelineBuild, ZeroCopyRuleTable) {
    struct Case {
        s1::EncoderBackend encoder;
        s1::ChromaFormat chroma;
        bool vaapi;
        bool allowed;
    } cases[] = {
        {s1::EncoderBackend::PlatformAuto, s1::ChromaFormat::Yuv420, false, true},
        {s1::EncoderBackend::PlatformAuto, s1::ChromaFormat::Yuv444, true, true},
        {s1::EncoderBackend::PlatformAuto, s1::ChromaFormat::Yuv444, false, false},
        {s1::EncoderBackend::Software, s1::ChromaFormat::Yuv420, true, false},
        {s1::EncoderBackend::Nvenc, s1::ChromaFormat::Yuv420, false, true},
    };
    for (const auto& c : cases) {
        rec_.zero_copy.clear();
        ScriptedDisplay display;
        auto plan = plan420();
        plan.encoder = c.encoder;
        plan.chroma = c.chroma;
        // Whether the build succeeds does not matter here: the flag is handed over at the capture
        // step, before an encoder is opened. That is why the result is not checked.
        auto p = s1::build_pipeline(display, {64, 48, 30}, 1000, 8, plan, test_ops(rec_, c.vaapi));
        // Guards the index below; it also shows that one build captures once.
        ASSERT_EQ(rec_.zero_copy.size(), 1u);
        EXPECT_EQ(rec_.zero_copy[0], c.allowed)
            << s1::plan_value_name(c.encoder) << " " << s1::plan_value_name(c.chroma);
    }
}

TEST_F(PipelineBuild, ChromaDisagreementWarnsAndKeepsThePipeline) {
    ScriptedDisplay display;
    // The VAAPI encoder never encodes 4:4:4.
    auto ops = test_ops(rec_);
    // Puts the platform's own opener back in place of the one test_ops installed, so that a 4:4:4
    // plan meets an encoder that opens without it.
    ops.open_encoder = s1::PipelineOps::platform().open_encoder;
    auto p = s1::build_pipeline(display, {64, 48, 30}, 1000, 8, mediatest::plan444(), ops);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(logs_.count("encoder chroma disagrees with the negotiated Welcome — the client was "
                          "told the other value negotiated_444=true opened_444=false"),
              1u);
    logs_.clear();
    // The same display serves a second build while the first pipeline is still held; an empty
    // script lets each output succeed. A 4:2:0 plan matches what this encoder opens, so no warning
    // may follow.
    auto agreed = s1::build_pipeline(display, {64, 48, 30}, 1000, 8, plan420(), ops);
    ASSERT_TRUE(agreed);
    EXPECT_FALSE(logs_.saw("encoder chroma disagrees"));
}

// Every failed step names itself and leaves no output behind.
TEST_F(PipelineBuild, FailedStepsCarryTheirContextAndReleaseTheOutput) {
    using Ops = s1::PipelineOps;
    // Each case breaks one step and leaves the others working: either break_it replaces an
    // operation or script makes the display refuse. An empty script means the output itself is
    // made, so the failure comes from a later step and there is something to release.
    struct Case {
        const char* step;
        std::function<void(Ops&)> break_it;
        std::vector<Outcome> script;
        std::string want;
    } cases[] = {
        {"output",
         [](Ops&) {},
         {Outcome{"compositor said no", {}}},
         "create virtual output: compositor said no"},
        {"capture",
         [](Ops& ops) {
             // The output arrives by value and is destroyed when this returns, so a capture that
             // fails takes the output down with it.
             ops.capture = [](strevalix_host::vdisplay::VirtualOutput, bool)
                 -> strevalix_host::Result<std::unique_ptr<strevalix_host::capture::Capturer>> {
                 return strevalix_host::err("node 41 refused the link");
             };
         },
         {},
         "capture virtual output: node 41 refused the link"},
        {"first frame",
         [](Ops& ops) {
             ops.capture = [](strevalix_host::vdisplay::VirtualOutput out, bool) {
                 // Never switched on: next_frame fails.
                 auto cap = mediatest::capture_synthetic(std::move(out));
                 // Forwards next_frame and nothing else. A call that switches the capturer on ends
                 // in the base class and does not reach inner, so inner reports that it is not
                 // active.
                 struct Inactive : strevalix_host::capture::Capturer {
                     std::unique_ptr<strevalix_host::capture::Capturer> inner;
                     strevalix_host::Result<strevalix_host::capture::CapturedFrame> next_frame()
                         override {
                         return inner->next_frame();
                     }
                 };
                 auto wrapped = std::make_unique<Inactive>();
                 wrapped->inner = std::move(*cap);
                 return strevalix_host::Result<std::unique_ptr<strevalix_host::capture::Capturer>>(
                     std::move(wrapped));
             };
         },
         {},
         "first frame: capture is not active"},
        {"encoder",
         [](Ops& ops) {
             ops.open_encoder = [](const strevalix_host::VideoRequest&)
                 -> strevalix_host::Result<std::unique_ptr<strevalix_host::Encoder>> {
                 return strevalix_host::err("no render node");
             };
         },
         {},
         "open video encoder: no render node"},
    };
    for (auto& c : cases) {
        ScriptedDisplay display(c.script);
        // Made anew for each case, so that one case's broken step does not carry over into the
        // next.
        auto ops = test_ops(rec_);
        c.break_it(ops);
        auto p = s1::build_pipeline(display, {64, 48, 30}, 1000, 8, plan420(), ops);
        ASSERT_FALSE(p) << c.step;
        EXPECT_EQ(p.error().message(), c.want) << c.step;
        // The failed result is still in scope, so a count of 0 shows that the build released the
        // output before it returned.
        EXPECT_EQ(display.count->alive, 0) << c.step << ": an output outlived the failed attempt";
    }
}

// A phrase may stand anywhere in the text and in any letter case, but it must be whole: "could not
// detect" lacks the word compositor and "virtual display requires linux" lacks the plural, so both
// count as transient. An empty text is transient too.
TEST(PipelinePermanent, PhraseTable) {
    struct Case {
        const char* text;
        bool permanent;
    } cases[] = {
        {"virtual displays require Linux", true},
        {"Unknown STREVALIX_COMPOSITOR=foo", true},
        {"could not detect compositor (no session)", true},
        {"KWin virtual output failed: failed: \"Could not find output\"", true},
        {"STREVALIX_GAMESCOPE_NODE must be a node id", true},
        {"spawn gamescope (is it installed?)", true},
        {"CAPTURE/ENCODER NEGOTIATION MISMATCH", true},
        {"timed out creating the KWin virtual output", false},
        {"could not detect", false},
        {"virtual display requires linux", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s1::is_permanent_build_error(c.text), c.permanent) << c.text;
    }
}

// Adds the retry wrapper to the build fixture. The display is a member, so a test can read its
// counts after run has returned; a second run replaces it and starts those counts again.
class PipelineRetry : public PipelineBuild {
  protected:
    strevalix_host::Result<s1::Pipeline> run(std::vector<Outcome> script,
                                             s1::SessionPlan plan = mediatest::plan444()) {
        display_ = std::make_unique<ScriptedDisplay>(std::move(script));
        return s1::build_pipeline_with_retry(*display_, {64, 48, 30}, 1000, 8, plan,
                                             test_ops(rec_));
    }
    std::unique_ptr<ScriptedDisplay> display_;
};

TEST_F(PipelineRetry, ScheduleTable) {
    const Outcome transient{"timed out creating the Mutter virtual monitor", {}};
    const Outcome permanent{"Could Not Detect Compositor", {}};
    struct Case {
        const char* name;
        std::vector<Outcome> script;
        std::vector<long> sleeps_ms;
        std::optional<std::string> error;  // none: built
    } cases[] = {
        {"permanent at once",
         {permanent},
         {},
         "pipeline build failed (permanent) after 1 attempt(s): create virtual output: Could Not "
         "Detect Compositor"},
        {"permanent after two transient",
         {transient, transient, permanent},
         {500, 1000},
         "pipeline build failed (permanent) after 3 attempt(s): create virtual output: Could Not "
         "Detect Compositor"},
        {"up at the third attempt", {transient, transient}, {500, 1000}, std::nullopt},
        {"out of retries",
         std::vector<Outcome>(8, transient),
         {500, 1000, 2000, 2000, 2000, 2000, 2000},
         "pipeline build failed (out of retries) after 8 attempt(s): create virtual output: timed "
         "out creating the Mutter virtual monitor"},
        {"first attempt", {}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        rec_.sleeps.clear();
        logs_.clear();
        auto p = run(c.script);
        std::vector<long> slept;
        for (auto d : rec_.sleeps) slept.push_back(static_cast<long>(d.count()));
        EXPECT_EQ(slept, c.sleeps_ms) << c.name;
        // One warning for each wait: the failure that ends the schedule is reported by the
        // returned error and not as another retry.
        EXPECT_EQ(logs_.count("pipeline build failed — retrying"), c.sleeps_ms.size()) << c.name;
        if (c.error) {
            ASSERT_FALSE(p) << c.name;
            EXPECT_EQ(p.error().message(), *c.error) << c.name;
        } else {
            ASSERT_TRUE(p) << c.name << ": " << p.error().message();
            EXPECT_EQ(logs_.count("pipeline up after retry"), c.sleeps_ms.empty() ? 0u : 1u)
                << c.name;
        }
        // The result is still held, so a built pipeline accounts for the one live output; anything
        // above that would be left over from a failed attempt.
        EXPECT_EQ(display_->count->alive, p ? 1 : 0) << c.name;
    }
}

// Attempts count from 1. A warning names the attempt that has just failed and the wait that
// follows it, while the closing line names the attempt that worked, here the third.
TEST_F(PipelineRetry, WarningsCarryAttemptBackoffAndError) {
    const Outcome transient{"portal busy", {}};
    auto p = run({transient, transient});
    ASSERT_TRUE(p);
    const auto lines = logs_.lines();
    std::vector<std::string> warns;
    for (const auto& l : lines) {
        if (l.find("pipeline build failed — retrying") != std::string::npos) warns.push_back(l);
    }
    ASSERT_EQ(warns.size(), 2u);
    EXPECT_NE(warns[0].find("attempt=1 max=8 backoff_ms=500 error=create virtual output: portal "
                            "busy"),
              std::string::npos)
        << warns[0];
    EXPECT_NE(warns[1].find("attempt=2 max=8 backoff_ms=1000"), std::string::npos) << warns[1];
    EXPECT_TRUE(logs_.saw("pipeline up after retry attempt=3"));
}

TEST_F(PipelineRetry, LeaseHoldsAnOutputAcrossAttemptsForPushedCapture) {
    auto plan = mediatest::plan444();
    // This capture kind makes the retry wrapper create an output of its own first and hold it
    // until the attempts are over.
    plan.capture = s1::CaptureBackend::IddPush;
    // The lease, then two failed attempts, then one that works.
    ScriptedDisplay display({Outcome{}, Outcome{"busy", {}}, Outcome{"busy", {}}});
    auto ops = test_ops(rec_);
    // Filled only when an attempt gets as far as capture. The two busy attempts fail at the
    // output, so one entry is expected: the lease plus the working attempt's output.
    std::vector<int> alive_at_capture;
    ops.capture = [&](strevalix_host::vdisplay::VirtualOutput out, bool) {
        alive_at_capture.push_back(display.count->alive);
        return mediatest::capture_synthetic(std::move(out));
    };
    auto p = s1::build_pipeline_with_retry(display, {64, 48, 30}, 1000, 8, plan, ops);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(display.requested.size(), 4u);
    EXPECT_EQ(alive_at_capture, std::vector<int>{2}) << "the lease and the attempt's own output";
    EXPECT_EQ(display.count->alive, 1) << "the lease goes when the attempts are over";

    // The first half left two waits in the list; without this the check for no waits below would
    // fail.
    rec_.sleeps.clear();
    // "no seat" is not a permanent phrase, yet there is no retry: a lease that cannot be made ends
    // the call before the first attempt, with a context of its own.
    auto failed = run({Outcome{"no seat", {}}}, plan);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "acquire virtual output for the session (retry-hold lease): no seat");
    EXPECT_EQ(display_->requested.size(), 1u) << "no attempt ran";
    EXPECT_TRUE(rec_.sleeps.empty());

    auto pulled = run({});
    ASSERT_TRUE(pulled);
    EXPECT_EQ(display_->requested.size(), 1u) << "pulled capture takes no lease";
}

// The text is compared whole because the stream loop writes it to the log as the resolved plan,
// and that loop's tests look for the same wording.
TEST(SessionPlanText, DebugForm) {
    EXPECT_EQ(s1::to_string(s1::native_session_plan(8, false)),
              "SessionPlan { capture: Portal, topology: SingleProcess, encoder: PlatformAuto, "
              "bit_depth: 8, hdr: false, chroma: Yuv420 }");
    EXPECT_EQ(s1::to_string(s1::native_session_plan(10, true)),
              "SessionPlan { capture: Portal, topology: SingleProcess, encoder: PlatformAuto, "
              "bit_depth: 10, hdr: true, chroma: Yuv444 }");
}

}  // namespace
