// The control server in process on UDP 47999, its keyboard and mouse events
// on a channel the test reads, and the launch session the test sets.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <enet/enet.h>
#include <gtest/gtest.h>

#include "enet_client.hpp"
#include "gamestream/control/control.hpp"
#include "gamestream/state/app_state.hpp"
#include "log_capture.hpp"
#include "util/channel.hpp"

namespace control_test {

using namespace std::chrono_literals;

// Polls every 10 ms, so pred may run many times and must bear it. The call after the deadline
// catches a condition that came true during the last sleep, and gives a zero timeout one try.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

// A test calls start and then launch, which puts the session into the state the running server
// shares. Keeping the two apart lets a test connect while no launch exists. Decoded input comes
// back through events_, everything else is seen in app_ or the log.
class ControlChannel : public ::testing::Test {
  protected:
    // A failed ASSERT leaves only this function, not the test that called it; thread_ then stays
    // empty.
    void start(std::chrono::steady_clock::duration seal_deadline = 10s) {
        // Being static, ENet is initialized once per process, and later tests check the same
        // result.
        static const int enet_ready = enet_initialize();
        ASSERT_EQ(enet_ready, 0);
        control::ControlOptions options;
        options.input = strevalix_host::inject::InputSender(events_.sender);
        // No such device exists, so creating a pad fails the same way on every machine.
        options.pad_device = "/nonexistent/uinput";
        options.seal_deadline = seal_deadline;
        auto thread = control::spawn(app_, options);
        ASSERT_TRUE(thread) << thread.error().message();
        thread_.emplace(std::move(*thread));
    }
    // Runs after a failed start too, hence the check. The port is fixed, so the server has to end
    // before the next test can bind it.
    void TearDown() override {
        if (!thread_) return;
        thread_->request_stop();
        EXPECT_TRUE(thread_->wait_for(5s));
    }
    // The defaults match those of EnetClient, so a client built without arguments belongs to this
    // launch.
    void launch(const control::Key& key = test_key(), std::uint32_t data = kConnectData) {
        std::lock_guard lock(app_->launch_session.mutex);
        app_->launch_session.value = test_launch(key, data);
    }
    void clear_launch() {
        std::lock_guard lock(app_->launch_session.mutex);
        app_->launch_session.value.reset();
    }
    // Returns 0 when no event comes in time, so tests should expect nonzero codes. An event of
    // another kind fails the test but its value is still returned.
    std::uint32_t next_key_code() {
        auto ev = events_.receiver.recv_for(5s);
        if (!ev) return 0;
        EXPECT_EQ(ev->kind, strevalix::InputEvent::KeyDown);
        return ev->a;
    }
    // The same while CLIENT is serviced, as a client library services its
    // connection: what was lost on the way (a busy machine's full queue) is
    // sent again.
    std::uint32_t next_key_code(EnetClient& client, std::chrono::milliseconds timeout = 15s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            client.pump();
            // The short wait brings the loop back to pump about every 5 ms; a long one here would
            // hold up the client's resends.
            if (auto ev = events_.receiver.recv_for(5ms)) {
                EXPECT_EQ(ev->kind, strevalix::InputEvent::KeyDown);
                return ev->a;
            }
        }
        return 0;
    }

    // Declared first, so the capture is in place before the other members are built and outlives
    // them.
    sxtest::LogCapture logs_;
    std::shared_ptr<strevalix_host::AppState> app_ = std::make_shared<strevalix_host::AppState>();
    strevalix_host::chan::Pair<strevalix::InputEvent> events_ =
        strevalix_host::chan::unbounded<strevalix::InputEvent>();
    // Declared last, so it is destroyed before the channel, the state and the log capture. It is
    // empty until start succeeds.
    std::optional<control::ControlThread> thread_;
};

}  // namespace control_test
