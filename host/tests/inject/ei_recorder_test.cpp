// The EI injector against libeis (the recorder of tests/support): the
// requests the server receives for each kind of input, device pauses and
// removals, pings, the end of a session and the relay file.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ei_test_util.hpp"
#include "eis_recorder.hpp"
#include "env_guard.hpp"
#include "inject/linux/ei_state.hpp"
#include "inject/linux/libei_injector.hpp"

namespace {

using namespace strevalix_host;
using namespace strevalix_host::inject;
using namespace std::chrono_literals;
using strevalix::InputEvent;

// Size of the picture the coordinates refer to, width in the high 16 bits and height in the low
// 16. Absolute and touch positions are scaled from it to the device's region.
constexpr std::uint32_t kRef1080 = (1920u << 16) | 1080u;

// Makes one attempt and does not retry, so the server must already be listening. A failed connect
// yields an empty UniqueFd; otherwise the caller owns the socket. The path must fit in sun_path,
// because snprintf cuts off whatever is longer.
UniqueFd connect_to(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return UniqueFd();
    }
    return fd;
}

// InputEvent carries coordinates as unsigned words, so negative values travel as their two's
// complement: -5 becomes 0xFFFFFFFB and has to come back out as -5.
std::uint32_t word(std::int32_t v) {
    return static_cast<std::uint32_t>(v);
}

class EiRecorder : public ::testing::Test {
  protected:
    void SetUp() override {
        program_ = sxtest::eis_recorder_program();
        // The skip returns from SetUp here, so recorder_ stays null and TearDown has to check it
        // before use.
        if (program_.empty()) GTEST_SKIP() << "no EIS recorder (needs the Debian 13 tree)";
        socket_ = (dir_.path() / "eis-0").string();
        recorder_ = std::make_unique<sxtest::EisRecorder>(program_, socket_);
        // connect_to tries once, so no test may connect before the recorder reports that it is
        // ready.
        ASSERT_TRUE(recorder_->wait_for("ready"));
    }

    void TearDown() override {
        // Both sides are printed on failure, since a missing request may have been dropped by the
        // client, which its log shows, or never seen by the server.
        if (HasFailure()) {
            for (const auto& l : log_.lines()) std::fprintf(stderr, "log: %s\n", l.c_str());
            if (recorder_) {
                for (const auto& l : recorder_->lines())
                    std::fprintf(stderr, "eis: %s\n", l.c_str());
            }
        }
    }

    // Opens an injector on the recorder and waits for the client.
    void open(ei::EiLimits limits = {}) {
        // The limits default to those of EiLimits; a test passes its own when it needs a time-out
        // to fall inside its run.
        auto inj = LibeiInjector::open_with(ei::EisSource::connected(connect_to(socket_)), limits);
        ASSERT_TRUE(inj);
        inj_ = std::move(*inj);
        // The two waits cover both ends: the recorder has seen the client's name and sender role,
        // and the client has finished its handshake. A failed ASSERT in this helper leaves the
        // helper, not the calling test.
        ASSERT_TRUE(recorder_->wait_for("connect strevalix-host sender"));
        ASSERT_TRUE(eitest::wait_log(log_, "libei: EIS connected — awaiting devices"));
    }

    // Adds a device with the recorder's CAPS letters and resumes it.
    void add_device(const std::string& spec, const std::string& name, std::size_t resumes = 1) {
        recorder_->send("device " + spec);
        ASSERT_TRUE(recorder_->wait_for("added " + name));
        recorder_->send("resume " + name);
        // RESUMES is the total of resume lines expected in the log so far, not those of this
        // device. A second device must pass 2, or the first device's line would satisfy the wait
        // before the new one is usable.
        ASSERT_TRUE(eitest::wait_log(log_, "libei: device RESUMED (now emittable)", resumes));
    }

    // Success means that the injector took the event, not that a request went out: events that are
    // dropped or ignored pass this check too.
    void inject(const InputEvent& ev) { ASSERT_TRUE(inj_->inject(ev)); }

    // The recorder's lines from FROM on up to the frame that follows the
    // first line starting with LAST.
    std::vector<std::string> collect(std::size_t from, const std::string& last) {
        // FROM is an index taken from size() before the input was injected, so that equal lines
        // from earlier steps cannot match.
        const auto found = recorder_->wait_for(last, from);
        EXPECT_TRUE(found) << last;
        if (!found) return {};
        auto all = recorder_->lines();
        std::size_t at = from;
        while (at < all.size() && all[at].rfind(last, 0) != 0) ++at;
        EXPECT_TRUE(recorder_->wait_for("frame ", at + 1)) << "no frame after " << last;
        // A fresh copy is needed, because the closing frame may have arrived after the first one
        // was taken.
        all = recorder_->lines();
        std::size_t end = at + 1;
        while (end < all.size() && all[end].rfind("frame ", 0) != 0) ++end;
        // The frame line itself is included, hence end + 1. If no frame came, end already equals
        // the size, and min keeps the range inside the vector.
        return {all.begin() + static_cast<std::ptrdiff_t>(from),
                all.begin() + static_cast<std::ptrdiff_t>(std::min(end + 1, all.size()))};
    }

    // Members are destroyed in reverse order: the injector closes first, while the recorder, the
    // log capture and the directory holding the socket still exist.
    sxtest::TempDir dir_;
    sxtest::LogCapture log_;
    std::string program_;
    std::string socket_;
    std::unique_ptr<sxtest::EisRecorder> recorder_;
    InjectorPtr inj_;
};

// Frames carry CLOCK_MONOTONIC microseconds: each lies between the moment
// before its event was queued and the moment it was seen.
void expect_frames_in(const std::vector<std::string>& lines, std::uint64_t before,
                      std::uint64_t after) {
    for (const auto& l : lines) {
        if (l.rfind("frame ", 0) != 0) continue;
        // The time is the last word of the line, so "frame d1 5000" gives 5000.
        const auto t = std::stoull(l.substr(l.rfind(' ') + 1));
        EXPECT_GE(t, before) << l;
        EXPECT_LE(t, after) << l;
    }
}

// The lines without the frames' times ("frame d1").
std::vector<std::string> shapes(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        // Other lines stay whole, including the sequence number that ends a start line, as in
        // "start d1 0".
        out.push_back(l.rfind("frame ", 0) == 0 ? l.substr(0, l.rfind(' ')) : l);
    }
    return out;
}

// Sends one event of each kind to a single device with all six capabilities and compares the
// complete list of requests. Events that must produce nothing are mixed in, so a stray request
// from them would break the comparison.
TEST_F(EiRecorder, EachKindBecomesItsRequestsInOneFrame) {
    open();
    recorder_->send("seat");
    ASSERT_TRUE(recorder_->wait_for("bind paktsb"));
    add_device("d1 pakbst 1920 0 2560 1440", "d1");

    const auto from = recorder_->size();
    const auto before = ei::monotonic_micros();
    // Scaled into the region at 1920,0 of size 2560x1440: x is 1920 + 960 * 2560 / 1920 = 3200 and
    // y is 540 * 1440 / 1080 = 720.
    inject({InputEvent::MouseMoveAbs, 0, 960, 540, kRef1080});
    // A position left of the picture is held at its edge, which is x 1920 in the region.
    inject({InputEvent::MouseMoveAbs, 0, word(-5), 540, kRef1080});
    inject({InputEvent::MouseMoveAbs, 0, 4000, 540, kRef1080});
    inject({InputEvent::MouseMoveAbs, 0, 5, 5, 1920u << 16});  // no height: nothing
    // Relative motion is passed on unscaled, with its signs.
    inject({InputEvent::MouseMove, 0, 3, word(-4), 0});
    inject({InputEvent::MouseButtonDown, 2, 0, 0, 0});
    inject({InputEvent::MouseButtonUp, 2, 0, 0, 0});
    inject({InputEvent::MouseButtonDown, 3, 0, 0, 0});
    inject({InputEvent::MouseButtonUp, 3, 0, 0, 0});
    inject({InputEvent::MouseButtonDown, 6, 0, 0, 0});  // no such button: nothing
    // The vertical axis changes sign on the way, 120 becoming -120, while the horizontal scroll
    // below keeps its sign.
    inject({InputEvent::Scroll, 0, 120, 0, 0});
    inject({InputEvent::Scroll, strevalix::kScrollHorizontal, 120, 0, 0});
    inject({InputEvent::GamepadButtons, 1, 1, 0, 0});  // ignored
    inject({InputEvent::TouchDown, 4, 960, 540, kRef1080});
    inject({InputEvent::TouchMotion, 4, 0, 0, kRef1080});
    inject({InputEvent::TouchUp, 4, 0, 0, 0});
    // Key code 0x41 is the A key, which evdev numbers 30.
    inject({InputEvent::KeyDown, 0x41, 0, 0, 0});
    inject({InputEvent::KeyUp, 0x41, 0, 0, 0});
    // The last event injected serves as the end mark: requests keep their order, so everything
    // before it has arrived once its line is there.
    const auto got = collect(from, "key d1 30 0");
    const auto after = ei::monotonic_micros();
    const std::vector<std::string> want = {
        "start d1 0",
        "abs d1 3200 720",
        "frame d1",
        "abs d1 1920 720",
        "frame d1",
        "abs d1 4479 720",  // the region ends before 4480
        "frame d1",
        "rel d1 3 -4",
        "frame d1",
        "button d1 274 1",
        "frame d1",  // 2 is middle
        "button d1 274 0",
        "frame d1",
        "button d1 273 1",
        "frame d1",  // 3 is right
        "button d1 273 0",
        "frame d1",
        "discrete d1 0 -120",
        "frame d1",  // a forward notch, and nothing more
        "discrete d1 120 0",
        "frame d1",
        "touchdown d1 4 3200 720",
        "frame d1",
        "touchmotion d1 4 1920 0",
        "frame d1",
        "touchup d1 4",
        "frame d1",
        "key d1 30 1",
        "frame d1",
        "key d1 30 0",
        "frame d1",
    };
    EXPECT_EQ(shapes(got), want);
    expect_frames_in(got, before, after);
}

// A region covers [x, x + width): positions at or past the far edges land
// on its last physical pixel, so the server keeps them.
TEST_F(EiRecorder, FarEdgesLandOnTheLastPixelInsideTheRegion) {
    open();
    recorder_->send("seat");
    struct Case {
        const char* region;  // X Y W H [SCALE]
        InputEvent event;
        const char* want;  // the recorder's line, the device name left out
    };
    // With scale 2 a physical pixel is half a logical unit, so the last position inside a width of
    // 1280 is 1279.5. Height 1079 of 1080 maps to 719.333, which is still below the limit of 719.5
    // and stays as it is.
    const Case cases[] = {
        {"1920 0 2560 1440", {InputEvent::MouseMoveAbs, 0, 4000, 540, kRef1080}, "abs 4479 720"},
        {"1920 0 2560 1440", {InputEvent::MouseMoveAbs, 0, 1920, 1080, kRef1080}, "abs 4479 1439"},
        {"0 1080 1920 1080", {InputEvent::MouseMoveAbs, 0, 960, 5000, kRef1080}, "abs 960 2159"},
        {"0 0 1280 720 2", {InputEvent::MouseMoveAbs, 0, 1920, 1080, kRef1080}, "abs 1279.5 719.5"},
        {"0 0 1280 720 2", {InputEvent::MouseMoveAbs, 0, 0, 1079, kRef1080}, "abs 0 719.333"},
        {"1920 0 2560 1440",
         {InputEvent::TouchDown, 3, 1920, 1080, kRef1080},
         "touchdown 3 4479 1439"},
        {"1920 0 2560 1440",
         {InputEvent::TouchMotion, 3, 1920, 0, kRef1080},
         "touchmotion 3 4479 0"},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        const std::string name = "d" + std::to_string(++n);
        SCOPED_TRACE(std::string(c.region) + " -> " + c.want);
        // Each round adds one device and resumes it once, so n is also the running total of resume
        // lines that add_device waits for.
        add_device(name + " at " + c.region, name, n);
        const auto from = recorder_->size();
        const std::string want = c.want;
        const auto space = want.find(' ');
        // Puts the device name after the request's first word: "abs 4479 720" becomes "abs d1 4479
        // 720".
        const std::string line = want.substr(0, space) + " " + name + want.substr(space);
        inject(c.event);
        // The position arrived (a server drops it outside the region), in
        // its own frame.
        auto got = collect(from, "start " + name);
        // Drops the sequence number at the end of the start line, which shapes() leaves in place
        // and which this test does not examine.
        if (!got.empty()) got[0] = got[0].substr(0, got[0].rfind(' '));
        EXPECT_EQ(shapes(got), (std::vector<std::string>{"start " + name, line, "frame " + name}));
        // Lifts the finger again so that no touch is still held when the device goes away.
        if (c.event.kind == InputEvent::TouchDown) inject({InputEvent::TouchUp, 3, 0, 0, 0});
        recorder_->send("remove " + name);
        // The pong shows that the client has handled the removal, so the next case cannot be
        // played by this device. Waiting from this round's index keeps an earlier pong from
        // matching.
        recorder_->send("ping");
        ASSERT_TRUE(recorder_->wait_for("pong", from));
    }
}

// Closing the injector must let go of whatever the client still holds down, or the compositor
// would be left with stuck input. The order is buttons, then keys, then touches.
TEST_F(EiRecorder, HeldInputIsReleasedButtonsKeysTouchesEachInItsFrame) {
    open();
    recorder_->send("seat");
    add_device("d1 pakbst 0 0 1280 720", "d1");
    inject({InputEvent::MouseButtonDown, 1, 0, 0, 0});
    inject({InputEvent::KeyDown, 0x42, 0, 0, 0});
    inject({InputEvent::KeyDown, 0x41, 0, 0, 0});
    inject({InputEvent::KeyDown, 0x41, 0, 0, 0});  // twice, released once: not held
    inject({InputEvent::KeyUp, 0x41, 0, 0, 0});
    inject({InputEvent::TouchDown, 7, 10, 10, kRef1080});
    inject({InputEvent::TouchDown, 8, 20, 20, kRef1080});
    // Collected from index 0, so the size of the result is also the index of the next recorder
    // line, where the releases begin.
    const auto held = collect(0, "touchdown d1 8");
    ASSERT_FALSE(held.empty());
    const auto from = held.size();
    inj_.reset();
    EXPECT_EQ(shapes(collect(from, "touchup d1 8")),
              (std::vector<std::string>{"button d1 272 0", "frame d1", "key d1 48 0", "frame d1",
                                        "touchup d1 7", "frame d1", "touchup d1 8", "frame d1"}));
    ASSERT_TRUE(eitest::wait_log(log_, "libei: releasing input still held at session end"));
    const auto line = eitest::log_line(log_, "libei: releasing input still held at session end");
    // Key 0x41 went down twice and up once, yet it is not counted: one release ends the hold
    // however many presses came before. Only 0x42, evdev code 48, remains.
    EXPECT_NE(line.find("keys=1 buttons=1 touches=2"), std::string::npos) << line;
    ASSERT_TRUE(eitest::wait_log(log_, "libei: injector closed — ending session"));
}

TEST_F(EiRecorder, PausedDevicesDropInputAndEachResumeStartsEmulatingOnce) {
    ei::EiLimits limits;
    // Far below the default, so that the sleep of 600ms would outlast a watchdog that was still
    // running.
    limits.watchdog = 300ms;
    open(limits);
    recorder_->send("seat");
    add_device("d1 pb", "d1");
    recorder_->send("pause d1");
    recorder_->send("ping");
    // Waits until the client has handled the pause; otherwise the motion below could still find
    // the device resumed.
    ASSERT_TRUE(recorder_->wait_for("pong"));
    // Once a device was resumed, a pause does not bring the watchdog back:
    // the session outlives its limit and input is dropped meanwhile.
    std::this_thread::sleep_for(600ms);
    // The values 5,5 are used nowhere else in this test, so the loop at the end can tell that this
    // motion was dropped and not held back for the next resume.
    inject({InputEvent::MouseMove, 0, 5, 5, 0});
    ASSERT_TRUE(eitest::wait_log(log_, "libei: DROP — no resumed device exposes this capability"));
    EXPECT_FALSE(log_.saw("no input device resumed within 5s"));
    recorder_->send("resume d1");
    // The count is 2 because the resume in add_device has already logged one line.
    ASSERT_TRUE(eitest::wait_log(log_, "libei: device RESUMED (now emittable)", 2));
    inject({InputEvent::MouseMove, 0, 3, 3, 0});
    inject({InputEvent::MouseMove, 0, 4, 4, 0});
    ASSERT_TRUE(recorder_->wait_for("rel d1 4 4"));
    add_device("d2 k", "d2", 3);
    inject({InputEvent::KeyDown, 0x41, 0, 0, 0});
    inject({InputEvent::MouseMove, 0, 6, 6, 0});
    // The motion was injected after the key, so when it shows up the key and the start on d2 have
    // been received as well.
    ASSERT_TRUE(recorder_->wait_for("rel d1 6 6"));
    std::vector<std::string> starts;
    for (const auto& l : recorder_->lines()) {
        if (l.rfind("start ", 0) == 0) starts.push_back(l.substr(0, l.rfind(' ')));
        EXPECT_NE(l, "rel d1 5 5");
    }
    // One start per resumed device (the sequence numbers are checked on the
    // wire in the session tests).
    EXPECT_EQ(starts, (std::vector<std::string>{"start d1", "start d2"}));
}

TEST_F(EiRecorder, RemovedDevicesAreForgottenAndTheNextOneTakesOver) {
    open();
    recorder_->send("seat");
    add_device("d1 k", "d1");
    recorder_->send("remove d1");
    // A ping's answer comes after the client handled the removal.
    recorder_->send("ping");
    ASSERT_TRUE(recorder_->wait_for("pong"));
    inject({InputEvent::KeyDown, 0x41, 0, 0, 0});
    ASSERT_TRUE(eitest::wait_log(log_, "libei: DROP — no resumed device exposes this capability"));
    const auto drop = eitest::log_line(log_, "libei: DROP");
    // devices=0 shows that the device is gone from the client's list; one that was merely paused
    // would still be counted there.
    EXPECT_NE(drop.find("kind=KeyDown cap=Keyboard devices=0 resumed=0"), std::string::npos)
        << drop;
    add_device("d2 k", "d2", 2);
    inject({InputEvent::KeyDown, 0x41, 0, 0, 0});
    ASSERT_TRUE(recorder_->wait_for("key d2 30 1"));
    for (const auto& l : recorder_->lines()) EXPECT_EQ(l.find("key d1"), std::string::npos) << l;
}

// A keyboard device arrives with a keymap in a file descriptor that the client receives. A
// descriptor left open would add up over reconnects, so the test searches its own process for one.
TEST_F(EiRecorder, KeymapDescriptorsAreClosedAndPingsAnswered) {
    open();
    recorder_->send("seat");
    add_device("d1 k", "d1");
    recorder_->send("ping");
    ASSERT_TRUE(recorder_->wait_for("pong"));
    // The keymap the device came with is not kept open.
    DIR* d = ::opendir("/proc/self/fd");
    while (dirent* e = ::readdir(d)) {
        char link[256];
        const std::string p = std::string("/proc/self/fd/") + e->d_name;
        // readlink does not end the text with a zero byte, so the string is built from the
        // returned length. Entries that are no links, such as "." and "..", give -1 and are passed
        // over.
        const ssize_t n = ::readlink(p.c_str(), link, sizeof link - 1);
        if (n > 0) {
            EXPECT_EQ(std::string(link, static_cast<std::size_t>(n)).find("memfd:keymap"),
                      std::string::npos);
        }
    }
    ::closedir(d);
}

TEST_F(EiRecorder, AServerDisconnectEndsTheSessionAndTheNextInjectFails) {
    open();
    recorder_->send("seat");
    add_device("d1 p", "d1");
    recorder_->send("disconnect");
    ASSERT_TRUE(eitest::wait_log(log_, "libei: EIS disconnected"));
    // The log line may appear shortly before the worker has finished, hence a wait for the error.
    // The direct call after it checks that the failure lasts.
    EXPECT_EQ(eitest::wait_inject_error(*inj_), "libei worker thread has exited");
    EXPECT_EQ(inj_->inject({InputEvent::KeyDown, 0x41, 0, 0, 0}).error().message(),
              "libei worker thread has exited");
}

TEST_F(EiRecorder, TouchWithoutATouchscreenWarnsOncePerProcess) {
    open();
    recorder_->send("seat");
    add_device("d1 p", "d1");
    // The flag belongs to the whole process, and another test may have set it already; clearing it
    // makes the count independent of the order of tests.
    ei::g_touch_warned = false;
    inject({InputEvent::TouchDown, 1, 5, 5, kRef1080});
    inject({InputEvent::TouchUp, 1, 0, 0, 0});
    // A marker that the pointer device can play: once it arrives, both touches before it have been
    // dealt with.
    inject({InputEvent::MouseMove, 0, 1, 0, 0});
    ASSERT_TRUE(recorder_->wait_for("rel d1 1 0"));
    EXPECT_EQ(log_.count("touch received but the compositor's EIS exposed no touchscreen device"),
              1u);
}

TEST_F(EiRecorder, TheRelayFileNamesTheSocket) {
    sxtest::EnvGuard vars;
    // The recorder's socket lies in this directory as eis-0, so the relative name in the second
    // case resolves to the same path as the absolute one.
    vars.set("XDG_RUNTIME_DIR", dir_.path().string());
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"absolute, with blanks and a newline", "  " + socket_ + "\n"},
        {"relative to XDG_RUNTIME_DIR", "eis-0"},
    };
    for (const auto& c : cases) {
        const auto relay = dir_.path() / "relay";
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the injector reads it. Opening it again in the next round replaces the old contents.
        std::ofstream(relay) << c.text;
        const auto from = recorder_->size();
        auto inj = LibeiInjector::open_with(ei::EisSource::socket_file(relay));
        ASSERT_TRUE(inj) << c.what;
        EXPECT_TRUE(recorder_->wait_for("connect strevalix-host sender", from)) << c.what;
        EXPECT_TRUE(eitest::wait_log(log_, "libei: connecting to EIS socket")) << c.what;
        // The full socket path is expected in both cases, so the log must show the resolved name
        // with the blanks and newline removed.
        EXPECT_NE(eitest::log_line(log_, "libei: connecting to EIS socket").find(socket_),
                  std::string::npos);
        inj->reset();
        ASSERT_TRUE(recorder_->wait_for("disconnect", from)) << c.what;
        // Without this the next round's waits would be met by the lines of this one.
        log_.clear();
    }
}

}  // namespace
