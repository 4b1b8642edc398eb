// PortalCapturer over a hand-made stream handle: the frame channel, the
// flags and a thread that waits for the quit message like the loop does.
#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "capture/linux/portal_capturer.hpp"
#include "log_capture.hpp"

using namespace std::chrono_literals;
using namespace strevalix_host;
using namespace strevalix_host::capture;

namespace {

// Test-side ends of what handle() builds: a frame sender, the three shared flags, an event log and
// a clock that moves only when a test adds to it. The stream thread and the clock callback hold
// plain references to this object, so each test declares it before the capturer, which makes it
// outlive both.
struct Fake {
    chan::Sender<CapturedFrame> frames;
    pw::Flag active, negotiated, streaming;
    std::shared_ptr<std::vector<std::string>> events = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 100s;

    // Called from the stream thread as well as the test thread, so the log is touched only under
    // the mutex.
    void event(const std::string& e) {
        std::lock_guard lock(*mu);
        events->push_back(e);
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(*mu);
        return *events;
    }
};

// A handle whose thread waits for the quit message (or ends at once).
pw::PwStreamHandle handle(Fake& fake, bool thread_ends_at_once = false) {
    auto q = pw::quit_channel();
    EXPECT_TRUE(q.has_value());
    auto [tx, rx] = chan::bounded<CapturedFrame>(pw::kFrameChannelCapacity);
    pw::PwStreamHandle h;
    h.frames = std::move(rx);
    h.active = std::make_shared<std::atomic<bool>>(false);
    h.format_negotiated = std::make_shared<std::atomic<bool>>(false);
    h.streaming = std::make_shared<std::atomic<bool>>(false);
    fake.active = h.active;
    fake.negotiated = h.format_negotiated;
    fake.streaming = h.streaming;
    // This copies the sender, so the channel has two: this one and the one moved into the thread
    // below. It closes only when both are gone, which is why tests that want a closed channel also
    // clear fake.frames.
    fake.frames = tx;
    h.quit = q->sender;
    h.thread.emplace([receiver = std::move(q->receiver), tx = std::move(tx), &fake,
                      thread_ends_at_once]() mutable {
        // Returning here still releases the thread's sender, because the lambda that owns it is
        // destroyed as the thread finishes.
        if (thread_ends_at_once) return;
        pollfd p{receiver.fd(), POLLIN, 0};
        // A timeout returns 0 and polls again, so the thread stays until the quit descriptor
        // reports something.
        while (::poll(&p, 1, 5000) == 0) {
        }
        if (receiver.take() > 0) fake.event("quit");
        tx.reset();
        fake.event("thread ended");
    });
    return h;
}

// The tag is stored both as the first pixel byte and as capture_ns, and the tests tell frames
// apart by capture_ns. One 1×1 Bgrx pixel needs exactly the four bytes given.
CapturedFrame frame(std::uint32_t tag) {
    std::uint8_t b[4] = {static_cast<std::uint8_t>(tag), 0, 0, 0};
    return CapturedFrame{FrameBytes(b), tag, 1, 1, PixelFormat::Bgrx};
}

// Stall timing follows the fake clock, so tests step it without sleeping. The frame wait is cut to
// 200 ms so that a next_frame call with nothing to deliver ends quickly.
PortalTiming clock_of(Fake& fake) {
    PortalTiming t;
    t.now = [&fake] { return fake.now; };
    t.frame_wait = 200ms;
    return t;
}

}  // namespace

TEST(PortalCapturer, TryLatestDrainsToTheNewestFrame) {
    Fake fake;
    PortalCapturer c(handle(fake), 42, {}, {}, clock_of(fake));
    c.set_active(true);
    EXPECT_TRUE(fake.active->load());
    for (std::uint32_t i = 1; i <= 3; ++i)
        ASSERT_EQ(fake.frames.try_send(frame(i)), chan::SendStatus::sent);
    auto latest = c.try_latest();
    ASSERT_TRUE(latest.has_value());
    ASSERT_TRUE(latest->has_value());
    EXPECT_EQ((*latest)->capture_ns, 3u);
    // With Streaming set, an empty channel is an ordinary "no new frame": the result holds a
    // value, but the optional inside it is empty.
    fake.streaming->store(true);
    auto none = c.try_latest();
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    // next_frame takes frames oldest first.
    ASSERT_EQ(fake.frames.try_send(frame(4)), chan::SendStatus::sent);
    ASSERT_EQ(fake.frames.try_send(frame(5)), chan::SendStatus::sent);
    EXPECT_EQ(c.next_frame()->capture_ns, 4u);
    EXPECT_EQ(c.next_frame()->capture_ns, 5u);
}

TEST(PortalCapturer, StallIsReportedAfterExactlyOneAndAHalfSeconds) {
    Fake fake;
    PortalCapturer c(handle(fake), 7, {}, {}, clock_of(fake));
    // The text is matched whole, so the node id given to the constructor must appear in it.
    const std::string stall =
        "PipeWire source stalled (node 7): stream left Streaming for >1500ms with no frames — the "
        "compositor/virtual output went away (session switch?)";
    struct Step {
        std::chrono::milliseconds advance;
        bool streaming;
        bool frame;
        const char* expect;  // "none", "frame" or "stall"
    };
    // Each advance is added before the call. Rows one to three reach 0 + 1499 + 1 = 1500 ms, and
    // the limit itself already counts as a stall. Reporting it restarts the clock, so row four is
    // quiet. Row six comes 2000 ms after row four and would stall if the frame in row five had not
    // cleared the clock. The last row is 1500 ms after the run that began once Streaming ended.
    const Step steps[] = {
        {0ms, false, false, "none"},     // the stall clock starts
        {1499ms, false, false, "none"},  // 1.499 s
        {1ms, false, false, "stall"},    // exactly 1.5 s
        {0ms, false, false, "none"},     // a new run starts
        {1000ms, false, true, "frame"},  // a frame clears the clock
        {1000ms, false, false, "none"},  // a new run starts here
        {1000ms, true, false, "none"},   // Streaming: never a stall, clock cleared
        {5000ms, true, false, "none"},   {0ms, false, false, "none"},  // a new run
        {1500ms, false, false, "stall"},
    };
    int i = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(i++);
        fake.now += s.advance;
        fake.streaming->store(s.streaming);
        if (s.frame) {
            ASSERT_EQ(fake.frames.try_send(frame(9)), chan::SendStatus::sent);
        }
        auto r = c.try_latest();
        if (std::string(s.expect) == "stall") {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), stall);
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(r->has_value(), std::string(s.expect) == "frame");
        }
    }
}

TEST(PortalCapturer, WaitsAndEndsWithTheNodeInEveryText) {
    Fake fake;
    PortalCapturer c(handle(fake), 1234, {}, {}, clock_of(fake));
    // The thread is alive and the channel open, so the call waits out the 200 ms. The "10s" in the
    // message is fixed text and does not follow the shortened wait.
    auto r = c.next_frame();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "no PipeWire frame within 10s (node 1234): format negotiation never completed — the "
              "compositor offered no format this consumer accepts (pixel-format/modifier "
              "mismatch) or the node never emitted a Format param");
    // Only this flag changes between the two calls, so it alone selects which explanation is
    // given.
    fake.negotiated->store(true);
    r = c.next_frame();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "no PipeWire frame within 10s (node 1234): format negotiated but no buffers arrived "
              "— the compositor produced no frames (virtual output idle/unmapped, or capture never "
              "started)");
}

TEST(PortalCapturer, AnEndedThreadIsReportedAfterItsQueuedFrames) {
    {
        Fake fake;
        auto h = handle(fake, true);
        ASSERT_EQ(fake.frames.try_send(frame(1)), chan::SendStatus::sent);
        ASSERT_EQ(fake.frames.try_send(frame(2)), chan::SendStatus::sent);
        // Drops the test's sender; once the thread is joined too, the channel has no sender left
        // but still holds its two frames.
        fake.frames = {};
        h.thread->join();
        h.thread.reset();
        PortalCapturer c(std::move(h), 5, {}, {}, clock_of(fake));
        EXPECT_EQ(c.next_frame()->capture_ns, 1u);
        EXPECT_EQ(c.next_frame()->capture_ns, 2u);
        // Asking twice shows that the end is a lasting state: the error comes back on every later
        // call instead of turning into a wait.
        for (int i = 0; i < 2; ++i) {
            auto r = c.next_frame();
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), "PipeWire capture thread ended before a frame (node 5)");
        }
    }
    Fake fake;
    auto h = handle(fake, true);
    ASSERT_EQ(fake.frames.try_send(frame(1)), chan::SendStatus::sent);
    fake.frames = {};
    h.thread->join();
    h.thread.reset();
    PortalCapturer c(std::move(h), 5, {}, {}, clock_of(fake));
    // Unlike next_frame, try_latest drains the channel in one call and meets its end, so the
    // queued frame is not returned and the error comes at once. This text carries no node id.
    for (int i = 0; i < 2; ++i) {
        auto r = c.try_latest();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "PipeWire capture thread ended");
    }
}

TEST(PortalCapturer, ReleaseQuitsJoinsClosesAndDropsTheGuardLast) {
    struct Guard {
        Fake* fake;
        Guard(Fake* f) : fake(f) {}
        // The moved-from guard is left with a null pointer, so however often KeepAlive moves it,
        // the release is logged once.
        Guard(Guard&& o) noexcept : fake(std::exchange(o.fake, nullptr)) {}
        ~Guard() {
            if (fake) fake->event("guard released");
        }
    };
    Fake fake;
    {
        PortalCapturer c(
            handle(fake), 3, vdisplay::KeepAlive(Guard(&fake)),
            [&fake] { fake.event("session closed"); }, clock_of(fake));
    }
    // The first two events come from the stream thread and the last two from the release. The
    // order is dependable only because the thread is joined before the session is closed, and the
    // guard goes after that.
    EXPECT_EQ(fake.seen(), (std::vector<std::string>{"quit", "thread ended", "session closed",
                                                     "guard released"}));
}
