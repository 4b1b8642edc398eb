// A session whose start-up fails after the negotiation: the host closes the
// connection with code 1 "error", logs why with the peer, and gives the
// session's place to the next client.
#include <atomic>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "running_host.hpp"

namespace {

using namespace s1test;

// How the first session's input thread fails to start.
enum class StartFailure { kError, kException };

struct FailedStartCase {
    StartFailure failure;
    const char* log_line;  // the host's line for the failed session
    const char* reason;    // what that line carries
};

TEST(NativeSessionEnd, AFailedInputThreadStartClosesTheConnectionAndFreesThePlace) {
    const FailedStartCase cases[] = {
        {StartFailure::kError, "session ended with error", "no input thread here"},
        {StartFailure::kException, "session failed", "input thread refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log_line);
        sxtest::LogCapture log;
        HostSetup setup = fast(2);
        setup.options.pairing_required = false;
        setup.options.max_concurrent = 1;  // the next client needs the failed session's place
        auto starts = std::make_shared<std::atomic<int>>(0);
        setup.input_thread =
            [starts, failure = c.failure](s1::InputThreadStart start) -> Result<NamedThread> {
            if (starts->fetch_add(1) > 0) return s1::start_input_thread(std::move(start));
            if (failure == StartFailure::kException)
                throw std::runtime_error("input thread refused");
            return err(Error("no input thread here"));
        };
        RunningHost host(setup);

        auto first = host.client();
        auto conn = first.connect(std::nullopt);
        ASSERT_TRUE(conn);
        sx::quic::Stream control;
        auto welcome = first.hello(conn, basic_hello(), control);
        ASSERT_TRUE(welcome.has_value());
        sxtest::MediaReceiver media;
        ASSERT_TRUE(first.start(control, media.port()));
        auto closed = std::async(std::launch::async, [&] { return first.wait_closed(conn); });
        if (closed.wait_for(20s) != std::future_status::ready) conn->close(0, "gave up");
        EXPECT_EQ(closed.get(), kClosedError);
        EXPECT_TRUE(eventually([&] { return log.saw(c.log_line); }));
        EXPECT_EQ(log.count(c.reason), 1u) << "the failure is logged once, with its reason";
        EXPECT_TRUE(log.saw("peer=127.0.0.1:"));

        auto next = host.client();
        auto next_conn = next.connect(std::nullopt);
        ASSERT_TRUE(next_conn);
        expect_synthetic_stream(next, next_conn, 2);
    }
}

}  // namespace
