// The injector service thread with a recording injector, a scripted opener
// and a test clock: batching, merging, back-off, reopening and shutdown.
#include "inject/service.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "inject/coalesce.hpp"
#include "inject/open.hpp"
#include "log_capture.hpp"

namespace {

using namespace strevalix_host;
using namespace strevalix_host::inject;
using namespace std::chrono_literals;
using strevalix::InputEvent;
using Clock = ServiceHooks::Clock;

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// The event fields are unsigned, so signed deltas go in as their two's-complement bits and keep
// their value when cast back.
InputEvent move(std::int32_t dx, std::int32_t dy) {
    return {InputEvent::MouseMove, 0, static_cast<std::uint32_t>(dx),
            static_cast<std::uint32_t>(dy), 0};
}
InputEvent scroll(std::uint32_t axis, std::int32_t amount) {
    return {InputEvent::Scroll, axis, static_cast<std::uint32_t>(amount), 0, 0};
}
InputEvent button(std::uint32_t b) {
    return {InputEvent::MouseButtonDown, b, 0, 0, 0};
}
InputEvent key(std::uint32_t vk) {
    return {InputEvent::KeyDown, vk, 0, 0, 0};
}

// Polls PRED for up to 10 s (log lines are written after the hooks return).
template <class Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 1000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look, so a condition met during the final sleep still counts.
    return pred();
}

TEST(Coalesce, MergesRunsOfMotionAndSameAxisScrollOnly) {
    struct Case {
        const char* name;
        std::vector<InputEvent> in;
        std::vector<InputEvent> out;
    };
    // Saturation is applied at each step, from left to right: kMin - 1 stays kMin, then + 5 gives
    // kMin + 5, where a wide sum cut at the end would give kMin + 4. An event of another kind or a
    // scroll on another axis ends a run, so the order between kinds is kept.
    const Case cases[] = {
        {"motion run", {move(3, 4), move(5, -1)}, {move(8, 3)}},
        {"positive saturation", {move(kMax, 0), move(1, 0)}, {move(kMax, 0)}},
        {"negative saturation", {move(0, kMin), move(0, -1), move(0, 5)}, {move(0, kMin + 5)}},
        {"button breaks motion",
         {move(1, 1), button(1), move(2, 2)},
         {move(1, 1), button(1), move(2, 2)}},
        {"scroll run", {scroll(0, 120), scroll(0, 120), scroll(0, -60)}, {scroll(0, 180)}},
        {"scroll saturates", {scroll(1, kMax), scroll(1, 10)}, {scroll(1, kMax)}},
        {"other axis breaks",
         {scroll(0, 120), scroll(1, 120), scroll(0, 120)},
         {scroll(0, 120), scroll(1, 120), scroll(0, 120)}},
        {"key breaks scroll",
         {scroll(0, 1), key(0x41), scroll(0, 1)},
         {scroll(0, 1), key(0x41), scroll(0, 1)}},
        {"motion and scroll do not mix",
         {move(1, 0), scroll(0, 1), move(1, 0)},
         {move(1, 0), scroll(0, 1), move(1, 0)}},
    };
    for (const auto& c : cases) EXPECT_EQ(coalesce(c.in), c.out) << c.name;
}

// What the service thread did, shared with the test thread.
struct Record {
    // Shared by the service thread and the test. Tests set plain fields without it only before
    // start(), when no service thread exists yet; now_ms is atomic, so it may be set directly at a
    // later time.
    std::mutex mu;
    std::condition_variable changed;
    std::vector<InputEvent> injected;
    std::vector<std::string> steps;  // "choose", "open KwinFakeInput", "destroy", ...
    int batches = 0;
    // Counts all events in the record, not those of one injector, so a reopened injector fails at
    // once unless the test resets it.
    std::optional<std::size_t> fail_after;  // inject fails once this many events went in
    bool open_fails = false;
    bool hold_open = false;  // the next open waits until released
    Backend want = Backend::WlrVirtual;
    std::atomic<std::int64_t> now_ms{0};  // the test clock, set by the test
    std::int64_t batch_ms = 0;            // its reading when the thread took the batch
    bool thread_ended = false;            // the service thread let go of its hooks

    void note(std::string step) {
        std::lock_guard lock(mu);
        steps.push_back(std::move(step));
        changed.notify_all();
    }
    // PRED runs with mu held: it may read the fields directly, but calling note(), set() or the
    // fixture's steps() and injected() would lock mu a second time and hang. Conditions that need
    // those helpers go through eventually() instead.
    template <class Pred>
    bool wait(Pred pred) {
        std::unique_lock lock(mu);
        return changed.wait_for(lock, 10s, [&] { return pred(); });
    }
    // Runs F under the lock, so several fields change as one step for the service thread, and then
    // wakes waiters, among them an open held by hold_open.
    void set(std::function<void(Record&)> f) {
        std::lock_guard lock(mu);
        f(*this);
        changed.notify_all();
    }
};

class RecordingInjector : public InputInjector {
  public:
    RecordingInjector(std::shared_ptr<Record> rec, Backend b) : rec_(std::move(rec)), b_(b) {}
    // note() locks the record, so an injector must not be destroyed by a thread that holds mu. The
    // shared pointer keeps the record alive until this last step is written.
    ~RecordingInjector() override { rec_->note(fmt::format("destroy {}", b_)); }
    Result<> inject(const InputEvent& ev) override {
        std::lock_guard lock(rec_->mu);
        // Checked before recording: with fail_after = 1 the first event goes in, and the second
        // returns the error and leaves no trace in injected.
        if (rec_->fail_after && rec_->injected.size() >= *rec_->fail_after) {
            return err("wayland dispatch");
        }
        rec_->injected.push_back(ev);
        rec_->changed.notify_all();
        return {};
    }

  private:
    std::shared_ptr<Record> rec_;
    Backend b_;
};

// Marks the record when the service thread's hooks are destroyed, the last
// thing the detached thread does; waiting for it under the record's lock also
// orders the thread's last log line before whatever the test does next.
struct EndMark {
    explicit EndMark(std::shared_ptr<Record> r) : rec(std::move(r)) {}
    // A copy would set thread_ended when it died, while the hooks were still in use.
    EndMark(const EndMark&) = delete;
    EndMark& operator=(const EndMark&) = delete;
    std::shared_ptr<Record> rec;
    ~EndMark() {
        rec->set([](Record& r) { r.thread_ended = true; });
    }
};

// Builds hooks that report to REC. choose runs once per batch and so doubles as the batch counter;
// open hands out recording injectors or fails as scripted; now returns the time stored by choose.
ServiceHooks recording_hooks(const std::shared_ptr<Record>& rec) {
    ServiceHooks hooks;
    // The clock is read when a batch is taken, so a test changing it after
    // that moment does not reach into the batch in progress.
    hooks.choose = [rec] {
        std::lock_guard lock(rec->mu);
        ++rec->batches;
        rec->batch_ms = rec->now_ms.load();
        rec->changed.notify_all();
        return rec->want;
    };
    hooks.open = [rec](Backend b, const std::filesystem::path&) -> Result<InjectorPtr> {
        // Noted before the wait, so a test can see that the thread has reached open and is held
        // there. note() takes the lock itself, hence the separate lock after it.
        rec->note(fmt::format("open {}", b));
        std::unique_lock lock(rec->mu);
        // Waiting releases mu, which lets the test queue events, change the script and finally
        // clear hold_open. open_fails is read only after that.
        rec->changed.wait(lock, [&] { return !rec->hold_open; });
        if (rec->open_fails) return err("connect to Wayland: no socket");
        return std::make_unique<RecordingInjector>(rec, b);
    };
    // The closure only holds END, it never uses it. The shared pointer lets the closure be copied
    // while the mark still fires once, when the last copy is destroyed.
    hooks.now = [rec, end = std::make_shared<EndMark>(rec)] {
        std::lock_guard lock(rec->mu);
        return Clock::time_point(std::chrono::milliseconds(rec->batch_ms));
    };
    return hooks;
}

class ServiceTest : public ::testing::Test {
  protected:
    void start() {
        service_.emplace(InjectorService::start_with(recording_hooks(rec_)));
        // Tells TearDown that a thread holds this record's hooks. Without it, a test that never
        // calls start() would wait 10 s for an end that can't come.
        started_ = true;
    }
    // A failed ASSERT here leaves only this helper, not the calling test.
    void send(const InputEvent& ev) { ASSERT_TRUE(service_->send(ev).has_value()); }
    // Sends one event and waits until the thread has taken its batch.
    void send_batch(const InputEvent& ev) {
        // The count is read before sending; read afterwards, it might already include the new
        // batch, and the wait would run into its timeout.
        int before = 0;
        rec_->set([&](Record& r) { before = r.batches; });
        send(ev);
        // This returns once choose has run, so opening, injecting and logging may still be under
        // way; tests wait separately for those results.
        ASSERT_TRUE(rec_->wait([&] { return rec_->batches > before; }));
    }
    std::vector<std::string> steps() {
        std::lock_guard lock(rec_->mu);
        return rec_->steps;
    }
    std::vector<InputEvent> injected() {
        std::lock_guard lock(rec_->mu);
        return rec_->injected;
    }
    // Ends the service and waits for the thread's last words.
    void stop_and_wait_destroy() {
        service_.reset();
        ASSERT_TRUE(rec_->wait(
            [&] { return !rec_->steps.empty() && rec_->steps.back().starts_with("destroy"); }));
    }
    void TearDown() override {
        // Let a held open go and wait for the thread to end, so that its last
        // log line comes before the log capture is taken down.
        rec_->set([](Record& r) { r.hold_open = false; });
        service_.reset();
        if (started_) {
            EXPECT_TRUE(rec_->wait([&] { return rec_->thread_ended; }));
        }
    }

    // Captures from Debug up because the shutdown test looks for a DEBUG line.
    sxtest::LogCapture logs_{strevalix::log::Level::Debug};
    std::shared_ptr<Record> rec_ = std::make_shared<Record>();
    std::optional<InjectorService> service_;
    bool started_ = false;
};

TEST_F(ServiceTest, QueuedEventsFormOneBatchMergedInOrderGamepadKindsIncluded) {
    rec_->hold_open = true;
    start();
    send(key(0x41));  // opens; the open waits while the rest queues up
    // The first step shows that the thread took the key alone as its first batch. Without this
    // wait, later events could join that batch and the count of 2 would not hold.
    ASSERT_TRUE(rec_->wait([&] { return !rec_->steps.empty(); }));
    const InputEvent pad_button{InputEvent::GamepadButtons, 1, 1, 0, 0};
    const InputEvent pad_axis{InputEvent::GamepadAxis, 0, 100, 0, 0};
    for (const auto& ev : {move(3, 4), move(5, -1), button(3), move(kMax, 0), move(1, 0),
                           pad_button, pad_axis, scroll(0, 120), scroll(1, 120)}) {
        send(ev);
    }
    rec_->set([](Record& r) { r.hold_open = false; });
    // Nine events follow the key and two pairs of moves merge, which leaves seven, or eight with
    // the key: (3,4) and (5,-1) become (8,3), and kMax + 1 stays kMax. The gamepad events pass
    // through unmerged.
    ASSERT_TRUE(rec_->wait([&] { return rec_->injected.size() >= 8; }));
    const std::vector<InputEvent> want{key(0x41),  move(8, 3), button(3),      move(kMax, 0),
                                       pad_button, pad_axis,   scroll(0, 120), scroll(1, 120)};
    EXPECT_EQ(injected(), want);
    EXPECT_EQ(rec_->batches, 2);
    EXPECT_EQ(logs_.count("input injector ready (host-lifetime) backend=WlrVirtual"), 1u);
}

TEST_F(ServiceTest, FailedOpenDropsInputForTwoSecondsThenRetries) {
    rec_->open_fails = true;
    start();
    send_batch(key(0x41));  // t = 0: open fails
    // Polled because send_batch returns before the open has failed and its error is logged.
    EXPECT_TRUE(eventually([&] {
        return logs_.saw(
            "ERROR strevalix_host::inject: pointer/keyboard injection unavailable — will retry "
            "error=connect to Wayland: no socket");
    }));
    // 1500 ms is inside the 2000 ms back-off that began at 0, so the step list must still hold one
    // open; at 2100 the second attempt is due.
    rec_->now_ms = 1500;
    send_batch(key(0x42));  // dropped without an attempt
    EXPECT_EQ(steps(), std::vector<std::string>{"open WlrVirtual"});
    rec_->set([](Record& r) { r.open_fails = false; });
    rec_->now_ms = 2100;
    send_batch(key(0x43));
    ASSERT_TRUE(rec_->wait([&] { return rec_->injected.size() == 1; }));
    EXPECT_EQ(injected(), std::vector<InputEvent>{key(0x43)});  // earlier input is lost
    EXPECT_EQ(steps(), (std::vector<std::string>{"open WlrVirtual", "open WlrVirtual"}));
}

TEST_F(ServiceTest, BackendChangeReopensAtOnceAfterDestroyingTheOldInjector) {
    start();
    send_batch(key(0x41));
    // The first injector must be open and used before the backend changes, or there would be
    // nothing to destroy.
    ASSERT_TRUE(rec_->wait([&] { return rec_->injected.size() == 1; }));
    // Both fields change under one lock, so the thread can't see the new backend while opening
    // still succeeds.
    rec_->set([](Record& r) {
        r.want = Backend::KwinFakeInput;
        r.open_fails = true;
    });
    send_batch(key(0x42));
    // steps() takes the lock itself, so this goes through eventually() and not rec_->wait().
    ASSERT_TRUE(eventually([&] { return steps().size() == 3; }));
    EXPECT_TRUE(
        logs_.saw("input: backend changed — reopening injector for the active session "
                  "open_backend=WlrVirtual want=KwinFakeInput"));
    EXPECT_EQ(steps(), (std::vector<std::string>{"open WlrVirtual", "destroy WlrVirtual",
                                                 "open KwinFakeInput"}));
    // The failed reopen backs off like any failed open, and a change back
    // while nothing is open waits for it too.
    rec_->set([](Record& r) {
        r.want = Backend::WlrVirtual;
        r.open_fails = false;
    });
    rec_->now_ms = 1000;
    send_batch(key(0x43));
    EXPECT_EQ(steps().size(), 3u);
    // The reopen failed at 0, so 2000 is the first moment a retry is allowed: the limit itself
    // counts as elapsed. Keys 0x42 and 0x43 are lost.
    rec_->now_ms = 2000;
    send_batch(key(0x44));
    ASSERT_TRUE(rec_->wait([&] { return rec_->injected.size() == 2; }));
    EXPECT_EQ(injected(), (std::vector<InputEvent>{key(0x41), key(0x44)}));
}

TEST_F(ServiceTest, InjectFailureDestroysInjectorDropsRestAndBacksOff) {
    rec_->hold_open = true;
    rec_->fail_after = 1;
    start();
    send(key(0x41));
    ASSERT_TRUE(rec_->wait([&] { return !rec_->steps.empty(); }));
    // Sent while the open is held, so both keys are on their way before the injector exists. The
    // first is recorded; the second meets the limit of fail_after = 1 and fails.
    send(key(0x42));
    rec_->set([](Record& r) { r.hold_open = false; });
    ASSERT_TRUE(rec_->wait([&] { return rec_->steps.size() == 2; }));
    EXPECT_EQ(steps(), (std::vector<std::string>{"open WlrVirtual", "destroy WlrVirtual"}));
    // Looked up without polling: the wait above ends at the destroy step, so the warning has to be
    // logged before the injector is destroyed.
    EXPECT_TRUE(
        logs_.saw("WARN strevalix_host::inject: inject failed — reopening injector "
                  "error=wayland dispatch"));
    // The record still holds one event, so a leftover limit of 1 would fail the new injector at
    // its first event. 1999 is one millisecond short of the back-off, so key 0x43 is dropped and
    // no step is added.
    rec_->set([](Record& r) {
        r.fail_after.reset();
        r.now_ms = 1999;
    });
    send_batch(key(0x43));
    EXPECT_EQ(steps().size(), 2u);
    rec_->now_ms = 4000;
    send_batch(key(0x44));
    ASSERT_TRUE(rec_->wait([&] { return rec_->injected.size() == 2; }));
    EXPECT_EQ(injected(), (std::vector<InputEvent>{key(0x41), key(0x44)}));
}

TEST_F(ServiceTest, UnimplementedBackendsLogTheirErrorOnEveryAttempt) {
    struct Case {
        Backend backend;
        const char* text;
    };
    for (const Case c : {Case{Backend::Uinput, "injection backend Uinput not implemented"},
                         Case{Backend::SendInput, "SendInput injection requires Windows"}}) {
        auto rec = std::make_shared<Record>();
        auto hooks = recording_hooks(rec);
        // The open hook below records nothing, so choose leaves the step that the loop waits for.
        // It must still store batch_ms, because now reads its time from there.
        hooks.choose = [rec, b = c.backend] {
            rec->note("choose");
            std::lock_guard lock(rec->mu);
            rec->batch_ms = rec->now_ms.load();
            return b;
        };
        // Runs the real dispatcher, so the logged texts are its own errors and not scripted ones.
        hooks.open = [](Backend b, const std::filesystem::path&) { return inject::open(b); };
        logs_.clear();
        {
            // The inner scope ends the service before the wait for thread_ended; with the service
            // alive the thread would keep running and that wait would time out.
            auto service = InjectorService::start_with(std::move(hooks));
            const std::string line =
                std::string("pointer/keyboard injection unavailable — will retry error=") + c.text;
            std::size_t attempts = 0;
            // Attempts fall at 0, 2000 and 4100, since each failure starts a new 2000 ms wait. 500
            // and 2500 lie inside a wait and must add no log line, so the expected count goes 1,
            // 1, 2, 2, 3.
            for (std::int64_t t : {0, 500, 2000, 2500, 4100}) {
                rec->now_ms = t;
                const bool attempt = t % 1000 != 500;
                attempts += attempt ? 1 : 0;
                std::size_t before = 0;
                rec->set([&](Record& r) { before = r.steps.size(); });
                ASSERT_TRUE(service.send(key(0x41)).has_value());
                ASSERT_TRUE(rec->wait([&] { return rec->steps.size() > before; }));
                ASSERT_TRUE(eventually([&] { return logs_.count(line) == attempts; }))
                    << c.text << " at " << t;
            }
        }
        // This record isn't the fixture's, so TearDown doesn't wait for its thread.
        ASSERT_TRUE(rec->wait([&] { return rec->thread_ended; }));
        EXPECT_TRUE(rec->injected.empty());
    }
}

TEST_F(ServiceTest, LastSenderGoneEndsThreadAndDestroysInjector) {
    start();
    auto copy = service_->sender();
    send_batch(key(0x41));
    service_.reset();  // a copy still sends
    ASSERT_TRUE(copy.send(key(0x42)).has_value());
    ASSERT_TRUE(rec_->wait([&] { return rec_->injected.size() == 2; }));
    // Assigning an empty sender drops the last live one; only then does the thread end and destroy
    // its injector.
    copy = InputSender();
    ASSERT_TRUE(rec_->wait([&] { return rec_->steps.back() == "destroy WlrVirtual"; }));
    EXPECT_TRUE(
        logs_.saw("DEBUG strevalix_host::inject: injector service stopped (host "
                  "shutting down)"));
}

TEST_F(ServiceTest, AStalledInjectorHoldsABoundedQueueAndDropsTheRest) {
    rec_->hold_open = true;
    start();
    send(key(1));  // taken by the thread, which then waits in open
    ASSERT_TRUE(rec_->wait([&] { return !rec_->steps.empty(); }));
    // Fills the queue exactly. Keys are used because they aren't merged, so the number injected
    // later equals the number accepted.
    for (std::size_t i = 0; i < kInjectorQueue; ++i) {
        send(key(static_cast<std::uint32_t>(2 + i % 200)));
    }
    // The queue is full: further events come back at once, without blocking.
    constexpr int kExtra = 5;
    for (int i = 0; i < kExtra; ++i) {
        auto r = service_->send(key(0x7f));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), key(0x7f));
    }
    // At least one warning, but fewer than the five drops.
    const auto warned = logs_.count("input events dropped");
    EXPECT_GE(warned, 1u);
    EXPECT_LT(warned, static_cast<std::size_t>(kExtra));  // not once per drop

    rec_->set([](Record& r) { r.hold_open = false; });
    // One more than the queue holds: key(1) had already left it when the filling began. The last
    // key injected is the last one accepted, so the five refused events never went in.
    ASSERT_TRUE(rec_->wait([&] { return rec_->injected.size() == kInjectorQueue + 1; }));
    EXPECT_EQ(injected().back(), key(static_cast<std::uint32_t>(2 + (kInjectorQueue - 1) % 200)));
}

TEST(InputSender, HandsTheEventBackOnceTheReceiverIsGone) {
    auto [tx, rx] = strevalix_host::chan::unbounded<InputEvent>();
    InputSender sender(std::move(tx));
    ASSERT_TRUE(sender.send(key(0x41)).has_value());
    rx.reset();
    auto r = sender.send(move(1, 2));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), move(1, 2));
    // A default-constructed sender has no channel and refuses events in the same way.
    EXPECT_FALSE(InputSender().send(key(1)).has_value());
}

}  // namespace
