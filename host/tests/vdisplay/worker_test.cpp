// The output-worker contract, driven by a fake back-end.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vdisplay/vdisplay.hpp"

namespace {

using namespace strevalix_host;
using namespace std::chrono_literals;
using vdisplay::KeepAlive;
using vdisplay::NodeReport;
using vdisplay::OutputWorker;
using vdisplay::VirtualOutput;
using vdisplay::WorkerSpec;

// The limits below are for a worker that answers at once: generous, so a
// loaded machine is never taken for a worker that hangs.
WorkerSpec spec(std::chrono::milliseconds timeout = 60s) {
    // The first text names the worker's thread, the second is the whole message on a timeout, and
    // the third is put before a reported error with ": " between them. The name has 19 characters,
    // more than the 15 Linux keeps, so the test below reads back "strevalix-kwin-".
    return WorkerSpec{"strevalix-kwin-vout", "timed out creating the KWin virtual output",
                      "KWin virtual output failed", timeout};
}

// What the fake worker went through.
struct Trace {
    // The flags are atomic because the worker writes them while the test may be reading. This one
    // holds what report() returned, so false means either refused or not yet reported; the tests
    // read it only after released is set.
    std::atomic<bool> report_accepted{false};
    std::atomic<bool> stopped{false};   // saw the stop flag
    std::atomic<bool> released{false};  // released its "output" and ended
    // A plain string is enough here: the worker writes it before report(), and the test reads it
    // after the start call has returned with that report.
    std::string thread_name;
};

// True when the other end of PIPE_READ has been closed.
bool peer_closed(int pipe_read) {
    // POLLHUP comes back in revents without being asked for. On a pipe it appears once every write
    // descriptor is closed, so one leftover duplicate keeps the answer false. The zero timeout
    // makes this a look, not a wait.
    pollfd p{pipe_read, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
}

bool eventually(const std::atomic<bool>& flag, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!flag.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    // The flag is read once more after the loop, so one that was set during the last sleep still
    // counts.
    return flag.load();
}

TEST(OutputWorker, ReportsNodeAndStopsWhenTheGuardDropsOnAnotherThread) {
    // Shared ownership, because the test never joins the worker: the body keeps its own copy and
    // can write to it whatever the test does.
    auto trace = std::make_shared<Trace>();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]);
    // Only the number is captured. The worker wraps it in a UniqueFd when it reports, and from
    // then on the write end belongs to the report, later to the output.
    const int write_end = fds[1];
    // The worker is held at these gates, so a guard that waited for it would
    // never return.
    std::promise<void> gate_a, gate_b;
    auto before_drop = gate_a.get_future().share();
    auto after_drop = gate_b.get_future().share();
    // Starts as true, so the check for false further down passes only if the worker really stored
    // what it saw.
    auto stop_before_drop = std::make_shared<std::atomic<bool>>(true);
    auto checked = std::make_shared<std::promise<void>>();
    auto checked_done = checked->get_future();

    auto started = vdisplay::start_output_worker(
        spec(),
        [trace, write_end, before_drop, after_drop, stop_before_drop, checked](OutputWorker& w) {
            char name[16] = {};
            ::pthread_getname_np(::pthread_self(), name, sizeof name);
            trace->thread_name = name;
            // The report lets the start call return while the body goes on to block at the first
            // gate.
            trace->report_accepted = w.report(NodeReport{77, UniqueFd(write_end)});
            before_drop.wait();
            *stop_before_drop = w.stop_requested();
            checked->set_value();
            after_drop.wait();
            // Read before wait_for_stop(), so it shows that dropping the guard had already raised
            // the flag.
            trace->stopped = w.stop_requested();
            w.wait_for_stop();
            trace->released = true;
        });
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_EQ(trace->thread_name, "strevalix-kwin-");
    EXPECT_EQ(started->report.node_id, 77u);

    VirtualOutput out;
    out.mode = strevalix::Mode{1280, 720, 60};
    out.node_id = started->report.node_id;
    out.remote_fd = std::move(started->report.remote_fd);
    // From here the output owns both the descriptor and the guard, so destroying it is what closes
    // the one and stops the worker through the other.
    out.keepalive = KeepAlive(std::move(started->guard));

    // While the guard lives the worker is not asked to stop.
    gate_a.set_value();
    // The drop must not begin before the worker has read the flag, or stop_before_drop could be
    // true for the wrong reason.
    ASSERT_EQ(checked_done.wait_for(60s), std::future_status::ready);

    // Dropped on the capture's thread while the worker is blocked.
    std::promise<void> dropped;
    auto dropped_done = dropped.get_future();
    // The closure is mutable so that the output can be moved out of it. The inner braces destroy
    // the output before the promise is set, so the promise means that the destructor has returned.
    std::thread capture([&dropped, moved = std::move(out)]() mutable {
        { VirtualOutput gone = std::move(moved); }
        dropped.set_value();
    });
    // The result is kept and checked later. An assertion that returned here would leave gate_b
    // shut and destroy a joinable thread, which ends the process.
    const bool returned = dropped_done.wait_for(60s) == std::future_status::ready;
    gate_b.set_value();
    capture.join();
    EXPECT_TRUE(returned) << "dropping the guard waited for the worker";
    EXPECT_FALSE(*stop_before_drop);
    EXPECT_TRUE(peer_closed(read_end.get()));
    ASSERT_TRUE(eventually(trace->released));
    EXPECT_TRUE(trace->report_accepted);
    EXPECT_TRUE(trace->stopped);
}

TEST(OutputWorker, ReportedErrorGetsTheBackEndContext) {
    auto started = vdisplay::start_output_worker(
        spec(), [](OutputWorker& w) { w.report_error("Could not find output"); });
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "KWin virtual output failed: Could not find output");
}

// Each back-end's worker is started twice: once reporting "x" to get the failure text and thread
// name, once staying silent to get the timeout text.
TEST(OutputWorker, BackEndTextsAndThreadNames) {
    struct Case {
        WorkerSpec spec;
        std::string thread;
        std::string timeout;
        std::string failure;
    };
    const std::vector<Case> cases{
        {vdisplay::kwin_worker_spec(), "strevalix-kwin-",
         "timed out creating the KWin virtual output", "KWin virtual output failed: x"},
        {vdisplay::mutter_worker_spec(), "strevalix-mutte",
         "timed out creating the Mutter virtual monitor", "Mutter virtual monitor failed: x"},
        {vdisplay::wlr_worker_spec("HEADLESS-2"), "strevalix-wlr-v",
         "timed out waiting for the ScreenCast portal on HEADLESS-2",
         "ScreenCast portal on HEADLESS-2 failed: x"},
    };
    for (auto c : cases) {
        EXPECT_EQ(c.spec.report_timeout, 20s);
        EXPECT_EQ(c.spec.stop_poll, 200ms);
        auto name = std::make_shared<std::string>();
        auto failed = vdisplay::start_output_worker(c.spec, [name](OutputWorker& w) {
            // Sixteen bytes hold 15 characters and the terminator, which is why the Mutter name
            // ends at "strevalix-mutte".
            char buf[16] = {};
            ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
            *name = buf;
            w.report_error("x");
        });
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), c.failure);
        EXPECT_EQ(*name, c.thread);

        // With 50 ms the silent body makes the start fail quickly. That body leaves its loop only
        // when it next looks at the stop flag, so it may outlive this test for a moment.
        c.spec.report_timeout = 50ms;
        auto timed_out = vdisplay::start_output_worker(c.spec, [](OutputWorker& w) {
            while (!w.stop_requested()) std::this_thread::sleep_for(w.poll_interval());
        });
        ASSERT_FALSE(timed_out);
        EXPECT_EQ(timed_out.error().message(), c.timeout);
    }
}

TEST(OutputWorker, BodyEndingOrThrowingWithoutReportFailsAtOnce) {
    // The clock covers both starts. Each has a 20 s limit, so a total under 10 s proves that
    // neither failure came from the timeout.
    const auto t0 = std::chrono::steady_clock::now();
    auto silent = vdisplay::start_output_worker(spec(20s), [](OutputWorker&) {});
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().message(),
              "KWin virtual output failed: output worker ended without reporting");
    auto thrown = vdisplay::start_output_worker(
        spec(20s), [](OutputWorker&) { throw std::runtime_error("wayland connect"); });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().message(), "KWin virtual output failed: wayland connect");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(OutputWorker, TimeoutTextAndALateWorkerReleasesWhatItMade) {
    auto trace = std::make_shared<Trace>();
    std::promise<void> timed_out;
    auto go = timed_out.get_future().share();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]);
    const int write_end = fds[1];

    auto started =
        vdisplay::start_output_worker(spec(150ms), [trace, go, write_end](OutputWorker& w) {
            // The body is held until the start call has failed, so its report is certain to be
            // late.
            go.wait();
            trace->stopped = w.stop_requested();
            trace->report_accepted = w.report(NodeReport{5, UniqueFd(write_end)});
            trace->released = true;
        });
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "timed out creating the KWin virtual output");
    timed_out.set_value();
    ASSERT_TRUE(eventually(trace->released));
    EXPECT_TRUE(trace->stopped);
    EXPECT_FALSE(trace->report_accepted);
    // The refused report's descriptor was closed.
    EXPECT_TRUE(peer_closed(read_end.get()));
}

// The body uses the test's locals by reference. Setting done is its last touch of them; after that
// it only waits on the worker object, so the test may return.
TEST(OutputWorker, OnlyTheFirstReportCounts) {
    std::atomic<bool> second_accepted{true};
    std::atomic<bool> done{false};
    auto started = vdisplay::start_output_worker(spec(), [&](OutputWorker& w) {
        w.report(NodeReport{1, {}});
        second_accepted = w.report_error("late");
        done = true;
        w.wait_for_stop();
    });
    ASSERT_TRUE(started);
    EXPECT_EQ(started->report.node_id, 1u);
    ASSERT_TRUE(eventually(done));
    EXPECT_FALSE(second_accepted);
}

// Destruction order of an output: the remote descriptor closes before the
// guard tears the output down.
struct OrderProbe {
    // Borrowed, not owned: the test keeps the read end open for longer than the probe lives. -1
    // marks a probe that was moved from.
    int pipe_read;
    std::shared_ptr<bool> fd_closed_first;
    OrderProbe(int fd, std::shared_ptr<bool> flag) : pipe_read(fd), fd_closed_first(flag) {}
    OrderProbe(OrderProbe&& o) noexcept
        : pipe_read(std::exchange(o.pipe_read, -1)),
          fd_closed_first(std::move(o.fd_closed_first)) {}
    ~OrderProbe() {
        // A moved-from probe also has a null flag pointer, so the check on pipe_read keeps it from
        // being dereferenced. Only the final holder records whether the write end was closed by
        // then.
        if (pipe_read >= 0) *fd_closed_first = peer_closed(pipe_read);
    }
};

// An orderly stop of the host: every running worker is told to stop and
// waited for, also those whose guard is still held; one that does not end
// in time is reported, and the count follows it when it ends later.
TEST(OutputWorker, AnOrderlyStopEndsEveryWorker) {
    // Workers an earlier test left behind end first.
    ASSERT_TRUE(vdisplay::stop_output_workers(60s));
    // Holding the guards to the end of the test means that the stop comes from
    // stop_output_workers() and not from a drop.
    std::vector<vdisplay::WorkerStopGuard> guards;
    for (int i = 0; i < 3; ++i) {
        auto started = vdisplay::start_output_worker(spec(), [i](OutputWorker& w) {
            if (!w.report(NodeReport{static_cast<std::uint32_t>(i), {}})) return;
            w.wait_for_stop();
        });
        ASSERT_TRUE(started) << started.error().message();
        guards.push_back(std::move(started->guard));
    }
    EXPECT_EQ(vdisplay::running_output_workers(), 3u);
    EXPECT_TRUE(vdisplay::stop_output_workers(60s));
    EXPECT_EQ(vdisplay::running_output_workers(), 0u);

    // A worker that ignores the stop flag.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto stuck = vdisplay::start_output_worker(spec(), [release](OutputWorker& w) {
        if (!w.report(NodeReport{9, {}})) return;
        while (!release->load()) std::this_thread::sleep_for(5ms);
    });
    ASSERT_TRUE(stuck);
    // The 100 ms run out while the body still loops, so the call returns false and the worker
    // stays in the count.
    EXPECT_FALSE(vdisplay::stop_output_workers(100ms));
    EXPECT_EQ(vdisplay::running_output_workers(), 1u);
    release->store(true);
    EXPECT_TRUE(vdisplay::stop_output_workers(60s));
    EXPECT_EQ(vdisplay::running_output_workers(), 0u);
}

TEST(VirtualOutput, ClosesRemoteDescriptorThenReleasesGuard) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]);
    auto flag = std::make_shared<bool>(false);
    {
        VirtualOutput out;
        // The keep-alive is assigned before the descriptor, so the order seen by the probe comes
        // from how the output is destroyed, not from how it was filled.
        out.keepalive = KeepAlive(OrderProbe(read_end.get(), flag));
        out.remote_fd = UniqueFd(fds[1]);
        EXPECT_FALSE(out.keepalive.empty());
    }
    EXPECT_TRUE(*flag);
    EXPECT_TRUE(KeepAlive().empty());
}

}  // namespace
