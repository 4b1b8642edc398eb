// A native session whose stream fails, in a private network namespace of
// its own: once the client has its first frames, a firewall rule refuses
// the host's datagrams to the client's media port, so the host's sends fail
// (EPERM, not a dropped datagram). The session closes the connection with
// code 1 "error", gives back its place, and the next client streams.
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "netns_support.hpp"
#include "process.hpp"
#include "running_host.hpp"

namespace {

using namespace s1test;

TEST(NativeSessionFailure, ASendErrorClosesWithErrorAndFreesTheSessionPlace) {
    if (!loopback_only_netns()) {
        GTEST_SKIP() << "runs only in a network namespace with nothing but loopback";
    }
    const auto iptables = sbin_tool("iptables");
    if (!iptables) GTEST_SKIP() << "iptables is missing";
    sxtest::LogCapture log;
    // Frames far enough apart that the rule comes long before the first
    // stream would end, and that a slow receiver keeps up with the next.
    HostSetup setup = fast(30);
    setup.timings.frame_interval = 100ms;
    setup.options.pairing_required = false;
    setup.options.max_concurrent = 1;  // the next client needs the failed session's place
    RunningHost host(setup);

    auto first = host.client();
    auto conn = first.connect(std::nullopt);
    ASSERT_TRUE(conn);
    sx::quic::Stream control;
    auto welcome = first.hello(conn, basic_hello(), control);
    ASSERT_TRUE(welcome.has_value());
    std::optional<std::uint16_t> media_port;
    {
        sxtest::MediaReceiver media;
        media_port = media.port();
        ASSERT_TRUE(first.start(control, media.port()));
        media.punch(*welcome);
        ASSERT_EQ(media.receive(*welcome, 2, 20s).size(), 2u) << "the stream never started";
    }
    const auto rule = sxtest::run({*iptables, "-A", "OUTPUT", "-p", "udp", "--dport",
                                   std::to_string(*media_port), "-j", "DROP"},
                                  sxtest::current_env(), 30s);
    if (rule.status != 0) {
        // Ends the session before the host goes.
        conn->close(0, "bye");
        GTEST_SKIP() << "iptables cannot add a rule here: " << rule.err;
    }

    EXPECT_EQ(first.wait_closed(conn), kClosedError);
    EXPECT_TRUE(eventually([&] { return log.saw("session ended with error"); }));
    EXPECT_TRUE(log.saw("submit_frame: ")) << "the send error is the session's error";
    EXPECT_FALSE(log.saw("synthetic stream complete"));

    auto next = host.client();
    auto next_conn = next.connect(std::nullopt);
    ASSERT_TRUE(next_conn);
    expect_synthetic_stream(next, next_conn, 30);
}

}  // namespace
