// The native host in this process on the loopback address, driven by the
// test client: pairing, admission, negotiation and the synthetic stream.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "mic_support.hpp"
#include "running_host.hpp"
#include "strevalix/datagram.hpp"
#include "strevalix1/wall_clock.hpp"

namespace {

using namespace s1test;
using sxtest::TestIdentity;

// Pairs with the PIN, then opens a second connection with the same identity, so trust has to be
// found by the certificate's fingerprint. The log capture is declared before the host and
// therefore outlives it, which keeps lines written during the host's shutdown inside the capture.
TEST(NativeHost, RightPinTrustsTheClientAndItsNextConnectionStreams) {
    sxtest::LogCapture log;
    RunningHost host(fast());
    auto c = host.client();
    const TestIdentity id = sxtest::make_identity("client");
    auto outcome = c.pair(id, "4321");
    EXPECT_TRUE(outcome.got_result);
    EXPECT_TRUE(outcome.paired);
    EXPECT_TRUE(host.pairing().is_paired(id.fingerprint));
    // A successful pairing uses up the window, so a second device could not enter with the same
    // PIN.
    EXPECT_FALSE(host.pairing().status().armed) << "the window stays open after use";
    EXPECT_TRUE(eventually([&] { return log.saw("pairing complete — client trusted"); }));
    // Matches the PIN only as a whole token: "pin=4321" and "pin 4321," match, while "port=43210"
    // does not. A plain substring search would trip over longer numbers such as ports or timings.
    const std::regex pin_token("(^|[ =:])4321($|[ ,])");
    for (const auto& line : log.lines()) {
        // The arming line is exempt because showing the PIN is its purpose; the other captured
        // lines must not contain it.
        if (line.find("PAIRING ARMED") != std::string::npos) continue;
        EXPECT_FALSE(std::regex_search(line, pin_token)) << "PIN logged: " << line;
    }

    auto conn = c.connect(id);
    ASSERT_TRUE(conn);
    // The frame count passed here has to agree with the "frames=3" expected from the log on the
    // next line.
    expect_synthetic_stream(c, conn, 3);
    EXPECT_TRUE(eventually([&] { return log.saw("synthetic stream complete frames=3"); }));
    EXPECT_FALSE(log.saw("parking connection")) << "a paired client was parked";
}

// Each row is one failed attempt followed by a retry with the right PIN. A fresh host per row
// keeps one row's closed window from affecting the next.
TEST(NativeHost, PairingRefusals) {
    struct Case {
        const char* label;
        std::string pin;
        // Edits the encoded proof before it is sent; an empty function leaves it as built.
        // Removing one byte gives the 36-byte row and adding one gives the 38-byte row, so a
        // well-formed proof has 37 bytes, with its type at index 4.
        std::function<void(std::vector<std::uint8_t>&)> proof;
        // A wrong PIN is answered with a negative result, while a proof that does not decode gets
        // no result at all. The client can tell the two apart.
        bool result_sent;
        const char* error;
    };
    const std::vector<Case> cases{
        {"wrong PIN", "9999", {}, true, "pairing rejected (wrong PIN)"},
        {"36-byte proof", "4321", [](auto& b) { b.pop_back(); }, false, "PairProof decode: "},
        {"38-byte proof", "4321", [](auto& b) { b.push_back(0); }, false, "PairProof decode: "},
        {"proof of type 0x13", "4321", [](auto& b) { b[4] = 0x13; }, false, "PairProof decode: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        sxtest::LogCapture log;
        RunningHost host(fast());
        auto client = host.client();
        const TestIdentity id = sxtest::make_identity("client");
        auto outcome = client.pair(id, c.pin, c.proof);
        EXPECT_EQ(outcome.got_result, c.result_sent);
        EXPECT_FALSE(outcome.paired);
        EXPECT_FALSE(host.pairing().is_paired(id.fingerprint));
        EXPECT_TRUE(eventually([&] { return log.saw(c.error); }));
        // Required only for rows that damage the proof. In the wrong-PIN row `c.proof` is empty,
        // so the right-hand side makes the check pass.
        EXPECT_TRUE(log.saw("bad PairProof") || !c.proof);
        // A malformed proof costs the window just as a wrong PIN does, which limits an arming to
        // one attempt.
        EXPECT_FALSE(host.pairing().status().armed) << "window not disarmed";
        // A second try with the right PIN finds the window closed.
        auto retry = client.pair(id, "4321");
        // The PIN is correct this time, so the failure can only come from the window that the
        // first attempt closed.
        EXPECT_FALSE(retry.paired);
        EXPECT_TRUE(eventually([&] {
            return log.saw(
                "pairing not armed (strevalix1-host shows one PIN at start: restart it for a "
                "new one)");
        }));
    }
}

// Under `serve` the window opens only on the operator's request: the
// refusal names the route that opens it.
TEST(NativeHost, AnUnarmedPairingNamesTheRouteThatArmsIt) {
    sxtest::LogCapture log;
    HostSetup setup = fast();
    // This option also selects the wording of the refusal: PairingRefusals leaves it alone and is
    // told to restart the host, whereas here the text names the management route.
    setup.options.arm_pin_at_start = false;
    RunningHost host(setup);
    // Closes the window explicitly, so the attempt below meets a closed one whatever the setup did
    // before.
    host.pairing().disarm();
    auto client = host.client();
    EXPECT_FALSE(client.pair(sxtest::make_identity("client"), "4321").paired);
    EXPECT_TRUE(eventually([&] {
        return log.saw(
            "pairing not armed (arm it through the management API: POST "
            "/api/v1/native/pair/arm, then enter the PIN it answers on the device)");
    }));
}

TEST(NativeHost, PinAttemptsCloserThanTheSpacingAreRefused) {
    sxtest::LogCapture log;
    HostSetup setup = fast();
    // Far longer than the test takes, so the second attempt is bound to fall inside the spacing.
    setup.timings.pair_spacing = 60s;
    RunningHost host(setup);
    auto c = host.client();
    const TestIdentity a = sxtest::make_identity("a");
    EXPECT_FALSE(c.pair(a, "0000").paired);  // uses the window
    // Opens the window again after the first attempt used it. Otherwise the second attempt would
    // be refused for a closed window and the spacing would go untested.
    host.pairing().arm(std::nullopt, std::nullopt);
    // The rate limit acts before the proof is judged: the client receives no result, not a
    // negative one.
    EXPECT_FALSE(c.pair(a, "0000").got_result);
    EXPECT_TRUE(eventually([&] { return log.saw("pairing rate-limited — retry shortly"); }));
    // Attempts made too soon leave the window armed, so hurrying does not cost the operator
    // another arming.
    EXPECT_TRUE(host.pairing().status().armed) << "a refused attempt consumed the window";
}

TEST(NativeHost, ATrustStoreThatCannotBeSavedReportsFailureToTheClient) {
    sxtest::LogCapture log;
    sxtest::TempDir dir;
    // The temporary stream closes at the end of this statement, leaving a regular file where the
    // store's path needs a directory.
    std::ofstream(dir.path() / "file") << "x";
    HostSetup setup = fast();
    setup.store = dir.path() / "file" / "paired.json";  // parent is a file: the save fails
    RunningHost host(setup);
    auto c = host.client();
    const TestIdentity id = sxtest::make_identity("client");
    auto outcome = c.pair(id, "4321");
    EXPECT_TRUE(outcome.got_result);
    // The PIN was right, but trust that cannot be written down is not granted: the client is told
    // it is not paired, and the fingerprint is not kept in memory either. A client told otherwise
    // would be refused after the next start.
    EXPECT_FALSE(outcome.paired);
    EXPECT_FALSE(host.pairing().is_paired(id.fingerprint));
    EXPECT_TRUE(eventually([&] { return log.saw("could not persist paired clients"); }));
    EXPECT_FALSE(log.saw("pairing complete"));
}

TEST(NativeHost, UnpairedClientsAreRefusedParkedApprovedOrDenied) {
    // What happens to the parked client while it waits. `none_no_cert` is the case with no waiting
    // at all: without a certificate there is no fingerprint to approve, so the host refuses at
    // once.
    enum class Operator { none_no_cert, approve, deny, time_out, client_leaves };
    struct Case {
        const char* label;
        Operator op;
        const char* error;  // empty: the session streams
    };
    const std::vector<Case> cases{
        {"no certificate", Operator::none_no_cert, "unpaired anonymous client rejected"},
        {"approved", Operator::approve, ""},
        {"denied", Operator::deny, "pairing request denied in the console"},
        {"timed out", Operator::time_out,
         "pairing request not approved within 1s — the device can knock again"},
        {"client leaves", Operator::client_leaves, "client disconnected before pairing approval"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        sxtest::LogCapture log;
        HostSetup setup = fast(2);
        // The time-out row needs a deadline it can reach, and its expected message quotes the same
        // 1s. The other rows get 60s so that the deadline cannot end them before the operator or
        // client acts.
        setup.timings.operator_decision = c.op == Operator::time_out ? 1s : 60s;
        RunningHost host(setup);
        auto client = host.client();
        const TestIdentity id = sxtest::make_identity("knocker");
        auto conn =
            client.connect(c.op == Operator::none_no_cert ? std::nullopt : std::optional(id));
        ASSERT_TRUE(conn);
        if (c.op == Operator::approve) {
            // The client's hello blocks while the device is parked, so the operator has to act
            // from a second thread. A failed ASSERT in this lambda leaves the lambda, not the
            // test.
            std::thread op([&] {
                ASSERT_TRUE(eventually([&] { return !host.pairing().pending().empty(); }));
                // Approval here means adding the fingerprint to the trust store; the waiting
                // session notices it and carries on over the same connection, without a reconnect.
                ASSERT_TRUE(host.pairing().add("knocker", id.fingerprint).has_value());
            });
            expect_synthetic_stream(client, conn, 2);
            op.join();
            EXPECT_TRUE(log.saw("device approved in console"));
            continue;
        }
        // Deny and leave wait until the request is listed, because there is nothing to act on
        // before that. For the no-certificate and time-out rows this thread does nothing and the
        // host ends the wait by itself.
        std::thread op([&] {
            if (c.op == Operator::deny || c.op == Operator::client_leaves) {
                ASSERT_TRUE(eventually([&] { return !host.pairing().pending().empty(); }));
                if (c.op == Operator::deny) {
                    // A denial goes by the id of the pending request, unlike the approval above,
                    // which goes by fingerprint.
                    EXPECT_TRUE(host.pairing().deny(host.pairing().pending().front().id));
                } else {
                    conn->close(0, "bye");
                }
            }
        });
        sx::quic::Stream control;
        // Returns without a Welcome in all the remaining rows; the row's log text then tells which
        // reason applied.
        EXPECT_FALSE(client.hello(conn, basic_hello(), control).has_value());
        op.join();
        EXPECT_TRUE(eventually([&] { return log.saw(c.error); })) << c.error;
        if (c.op == Operator::client_leaves) {
            // Leaving does not withdraw the request, so the operator can still decide on the
            // device after it has gone.
            ASSERT_EQ(host.pairing().pending().size(), 1u) << "the request stays listed";
        }
    }
}

TEST(NativeHost, TrustOnFirstUseAdmitsAClientWithoutCertificate) {
    HostSetup setup = fast(2);
    // With pairing not required, a client that presents no certificate is let through to the
    // stream. The empty client list at the end shows that such admission leaves no lasting trust
    // behind.
    setup.options.pairing_required = false;
    RunningHost host(setup);
    auto c = host.client();
    auto conn = c.connect(std::nullopt);
    ASSERT_TRUE(conn);
    expect_synthetic_stream(c, conn, 2);
    EXPECT_TRUE(host.pairing().clients().empty()) << "trust on first use stored something";
}

TEST(NativeHost, AParkedDeviceDoesNotHoldTheOnlySessionPlace) {
    sxtest::LogCapture log;
    HostSetup setup = fast(2);
    // One place in total: if the parked device occupied it, the paired client below could not
    // stream.
    setup.options.max_concurrent = 1;
    RunningHost host(setup);
    auto c = host.client();
    const TestIdentity paired = sxtest::make_identity("paired");
    ASSERT_TRUE(host.pairing().add("paired", paired.fingerprint).has_value());
    const TestIdentity knocker = sxtest::make_identity("knocker");
    auto parked = c.connect(knocker);
    ASSERT_TRUE(parked);
    // The hello stays blocked for as long as the device is parked, so it runs on its own thread.
    // Its result does not matter here.
    std::thread knock([&] {
        sx::quic::Stream control;
        (void)c.hello(parked, basic_hello(), control);
    });
    ASSERT_TRUE(eventually([&] { return !host.pairing().pending().empty(); }));
    // Connects only after the knock is listed as pending. Without that order the paired client
    // might be served before the other was parked, and the test would prove nothing.
    auto conn = c.connect(paired);
    ASSERT_TRUE(conn);
    expect_synthetic_stream(c, conn, 2);
    // Closing the connection ends the blocked hello; without it the join below would wait for the
    // operator's deadline.
    parked->close(0, "bye");
    knock.join();
}

TEST(NativeHost, MaxSessionsEndsServeAfterThatManyConnections) {
    HostSetup setup = fast(1);
    // A refused connection counts towards this limit too: the single client below never streams,
    // and serving still ends.
    setup.options.max_sessions = 1;
    RunningHost host(setup);
    auto c = host.client();
    auto conn = c.connect(std::nullopt);  // refused: pairing is required
    ASSERT_TRUE(conn);
    sx::quic::Stream control;
    EXPECT_FALSE(c.hello(conn, basic_hello(), control).has_value());
    // The bounded wait comes before `get()`, which would otherwise block without limit if serving
    // did not end.
    ASSERT_EQ(host.done().wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(host.done().get().has_value());
}

}  // namespace

// A client that goes quiet at any point of the admission is dropped once
// that step's wait is over.
TEST(NativeHost, SilentClientsAreDroppedAtEachWait) {
    // The values follow the order of admission, and each client stops one step later: before
    // opening the control stream, inside the first message, and after the Welcome but before the
    // Start.
    enum class Quiet { no_stream, partial_message, no_start };
    struct Case {
        const char* label;
        Quiet quiet;
        const char* error;
    };
    const std::vector<Case> cases{
        {"opens no stream", Quiet::no_stream, "control stream timeout"},
        {"sends half a length prefix", Quiet::partial_message, "first message timeout"},
        {"never sends the Start", Quiet::no_start, "handshake timed out after 1s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        sxtest::LogCapture log;
        HostSetup setup = fast();
        // All three waits are equally short, so the time taken does not show which one ran out.
        // The expected log text in the table does.
        setup.timings.control_stream = 1s;
        setup.timings.first_message = 1s;
        setup.timings.handshake = 1s;
        RunningHost host(setup);
        auto client = host.client();
        const TestIdentity id = sxtest::make_identity("quiet");
        // Trusted in advance, so that the hello is answered and the client is not parked for
        // approval, which has a wait of its own.
        ASSERT_TRUE(host.pairing().add("quiet", id.fingerprint).has_value());
        auto conn = client.connect(id);
        ASSERT_TRUE(conn);
        sx::quic::Stream control;
        if (c.quiet == Quiet::partial_message) {
            // Messages carry a two-byte length, low byte first. With one byte sent the host cannot
            // know the length yet and has to keep waiting for the second.
            ASSERT_TRUE(client.open_and_write(conn, control, {0x14}));
        } else if (c.quiet == Quiet::no_start) {
            ASSERT_TRUE(client.hello(conn, basic_hello(), control).has_value());
        }
        EXPECT_TRUE(eventually([&] { return log.saw(c.error); })) << c.error;
        EXPECT_TRUE(log.saw("session ended with error"));
        client.wait_closed(conn);  // the host drops the connection
        // The drop comes before the data plane is set up, so a silent client does not get that
        // far.
        EXPECT_FALSE(log.saw("data plane bound"));
    }
}

// The data plane takes its peer only from a punch sent from the control
// connection's address; without one the stream goes to the address the
// client reported.
TEST(NativeHost, PunchesFromOtherAddressesAreIgnored) {
    // Both rows expect the same outcome, a stream to the reported port with "punched=false". A
    // punch from the wrong address must make no difference compared with none.
    for (const bool foreign_punch : {false, true}) {
        SCOPED_TRACE(foreign_punch ? "punch from 127.0.0.2" : "no punch");
        sxtest::LogCapture log;
        HostSetup setup = fast(2);
        // Neither row sends an accepted punch, so the host waits this out before it streams; a
        // short wait keeps the test quick.
        setup.timings.punch_wait = 1s;
        RunningHost host(setup);
        auto client = host.client();
        const TestIdentity id = sxtest::make_identity("puncher");
        ASSERT_TRUE(host.pairing().add("puncher", id.fingerprint).has_value());
        auto conn = client.connect(id);
        ASSERT_TRUE(conn);
        sx::quic::Stream control;
        auto welcome = client.hello(conn, basic_hello(), control);
        ASSERT_TRUE(welcome.has_value());

        // Another address of this machine, ready to catch what is sent to it.
        const int other = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(other, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
        ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        sxtest::MediaReceiver media;
        // The media socket sends no punch in this test, so this port number is how the host learns
        // where the stream should go.
        ASSERT_TRUE(client.start(control, media.port()));
        if (foreign_punch) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(welcome->udp_port);
            // Five punches 50 ms apart span about 250 ms, less than the 1s punch wait, and one
            // sent too early or lost does not decide the result.
            for (int i = 0; i < 5; ++i) {
                ::sendto(other, "SXpunch1", 8, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                std::this_thread::sleep_for(50ms);
            }
        }
        auto got = media.receive(*welcome, 2, 20s);
        ASSERT_EQ(got.size(), 2u);
        for (std::uint32_t i = 0; i < 2; ++i) EXPECT_EQ(got[i].data, s1::synthetic_frame(i));
        EXPECT_TRUE(log.saw("punched=false"));
        std::uint8_t buf[64];
        // A non-blocking read returns -1 when nothing is queued. It runs after both frames reached
        // the media socket, when a stream sent to the wrong peer would already have shown up here.
        EXPECT_LT(::recv(other, buf, sizeof buf, MSG_DONTWAIT), 0) << "media went to the punch";
        ::close(other);
        client.wait_closed(conn);
    }
}

// A 10-bit (PQ) session starts with the generic HDR10 mastering metadata; an
// 8-bit one gets no such datagram.
TEST(NativeHost, TenBitSessionsStartWithTheHdrBaseline) {
    for (const bool ten_bit : {true, false}) {
        SCOPED_TRACE(ten_bit ? "10-bit" : "8-bit");
        sxtest::LogCapture log;
        HostSetup setup = fast(2);
        // The host asks for 10-bit in both rows, so the client's capability bit alone decides.
        // Both sides have to agree before the session becomes 10-bit.
        setup.host_wants_10bit = true;
        RunningHost host(setup);
        auto client = host.client();
        const TestIdentity id = sxtest::make_identity("hdr");
        ASSERT_TRUE(host.pairing().add("hdr", id.fingerprint).has_value());
        auto conn = client.connect(id);
        ASSERT_TRUE(conn);
        sx::Hello h = basic_hello();
        h.video_caps = ten_bit ? 1 : 0;  // bit 0: decodes 10-bit
        sx::quic::Stream control;
        auto welcome = client.hello(conn, h, control);
        ASSERT_TRUE(welcome.has_value());
        // The Welcome already tells the client which transfer was chosen, before any frame or
        // metadata arrives: 16 goes with the 10-bit PQ session, 1 with the 8-bit one.
        EXPECT_EQ(welcome->transfer, ten_bit ? 16 : 1);
        sxtest::MediaReceiver media;
        ASSERT_TRUE(client.start(control, media.port()));
        media.punch(*welcome);
        ASSERT_EQ(media.receive(*welcome, 2, 20s).size(), 2u);
        // Sent before the stream, so it is queued by now; without it the
        // read ends when the host closes the connection.
        auto datagram = client.read_datagram(conn);
        if (ten_bit) {
            ASSERT_TRUE(datagram.has_value());
            EXPECT_EQ(sx::decode_hdr_meta_datagram(*datagram), sx::HdrMetadata::baseline());
            EXPECT_TRUE(log.saw("sent HDR10 static metadata (0xCE; generic baseline)"));
        } else {
            EXPECT_FALSE(datagram.has_value()) << "an 8-bit session got a datagram";
            EXPECT_FALSE(log.saw("sent HDR10 static metadata"));
        }
        client.wait_closed(conn);
    }
}

// STREVALIX_TEST_FEEDBACK=1 (and only exactly that) makes a synthetic session
// send its scripted rumble and HID outputs before the stream.
TEST(NativeHost, TheScriptedFeedbackBurstIsSentOnlyForTheValueOne) {
    // The effect is eleven bytes long: 0x21 followed by 1 to 10. Distinct values make a shifted or
    // cut payload visible in the comparison.
    std::vector<std::uint8_t> trigger_effect{0x21};
    for (std::uint8_t b = 1; b <= 10; ++b) trigger_effect.push_back(b);
    // The expected datagrams in sending order. The rumble encoding is copied into a vector so that
    // it can stand in one list with the HID outputs.
    const std::vector<std::vector<std::uint8_t>> burst = {
        [] {
            const auto a = sx::RumbleDatagram{0, 0x4000, 0x8000}.encode();
            return std::vector<std::uint8_t>(a.begin(), a.end());
        }(),
        sx::HidOutput{sx::HidOutput::Led{0, 10, 20, 30}}.encode(),
        sx::HidOutput{sx::HidOutput::PlayerLeds{0, 0b100}}.encode(),
        sx::HidOutput{sx::HidOutput::Trigger{0, sx::HidOutput::Trigger::kRight, trigger_effect}}
            .encode(),
    };
    // "true" and "11" rule out a check for any set value or for a leading 1; the last entry leaves
    // the variable unset.
    for (const std::optional<std::string>& value :
         {std::optional<std::string>("1"), std::optional<std::string>("true"),
          std::optional<std::string>("11"), std::optional<std::string>()}) {
        SCOPED_TRACE(value.value_or("(unset)"));
        sxtest::LogCapture log;
        RunningHost host(fast(2));
        sxtest::EnvGuard env;
        // Set after the host object is constructed but before the client connects, so the value
        // has to be picked up for the session and not just at construction.
        if (value) env.set("STREVALIX_TEST_FEEDBACK", *value);
        auto client = host.client();
        const TestIdentity id = sxtest::make_identity("feedback");
        ASSERT_TRUE(host.pairing().add("feedback", id.fingerprint).has_value());
        auto conn = client.connect(id);
        ASSERT_TRUE(conn);
        sx::quic::Stream control;
        auto welcome = client.hello(conn, basic_hello(), control);
        ASSERT_TRUE(welcome.has_value());
        sxtest::MediaReceiver media;
        ASSERT_TRUE(client.start(control, media.port()));
        media.punch(*welcome);
        ASSERT_EQ(media.receive(*welcome, 2, 20s).size(), 2u);
        // Sent before the stream; the reads end when the host closes.
        std::vector<std::vector<std::uint8_t>> got;
        while (auto d = client.read_datagram(conn)) got.push_back(std::move(*d));
        // An empty optional never equals a filled one, so the unset row yields false without a
        // separate test.
        const bool sends = value == std::optional<std::string>("1");
        // Compares the whole list, so a missing, extra or reordered datagram fails. In the rows
        // that send nothing, a single datagram is enough to fail.
        EXPECT_EQ(got, sends ? burst : std::vector<std::vector<std::uint8_t>>{});
        EXPECT_EQ(log.count("STREVALIX_TEST_FEEDBACK: scripted rumble + hidout burst sent"),
                  sends ? 1u : 0u);
        client.wait_closed(conn);
    }
}

namespace {

// A client without certificate that has negotiated and started its stream
// towards `media`.
struct Streaming {
    sxtest::ConnPtr conn;
    sx::quic::Stream control;
    // Empty until the hello in `start_streaming` succeeds; callers may dereference it once that
    // function has returned without a fatal failure.
    std::optional<sx::Welcome> welcome;
};
// Fills `s` by reference because ASSERT macros need a function returning void. A failed ASSERT
// leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
void start_streaming(NativeClient& c, sxtest::MediaReceiver& media, Streaming& s) {
    // No certificate is presented, so the host has to be set up with `pairing_required` false.
    s.conn = c.connect(std::nullopt);
    ASSERT_TRUE(s.conn);
    s.welcome = c.hello(s.conn, basic_hello(), s.control);
    ASSERT_TRUE(s.welcome.has_value());
    ASSERT_TRUE(c.start(s.control, media.port()));
    media.punch(*s.welcome);
}

// Gives a view of an encoded message, not a copy. An array returned by `encode()` lives until the
// end of the full expression, so the span may be used within the same call but must not be stored.
template <std::size_t N>
std::span<const std::uint8_t> bytes(const std::array<std::uint8_t, N>& a) {
    return std::span<const std::uint8_t>(a);
}

// The control stream after the negotiation, as a client drives it.
TEST(NativeSession, ControlMessagesAreAnsweredOnTheStream) {
    sxtest::LogCapture log;
    // Enough frames for the stream to keep running while the control messages below are exchanged.
    HostSetup setup = fast(400);
    setup.options.pairing_required = false;
    RunningHost host(setup);
    auto c = host.client();
    sxtest::MediaReceiver media;
    Streaming session;
    ASSERT_NO_FATAL_FAILURE(start_streaming(c, media, session));
    auto& [conn, control, welcome] = session;

    // Sends one mode change and reads one message back. A failed write, a failed read and a reply
    // that does not decode all come back as an empty optional, which the ASSERTs after it catch.
    auto reconfigure = [&](sx::Mode m) -> std::optional<sx::ReconfigureReply> {
        if (!c.write_msg(control, bytes(sx::Reconfigure{m}.encode()))) return std::nullopt;
        auto b = c.read_msg(control);
        if (!b) return std::nullopt;
        auto r = sx::ReconfigureReply::decode(*b);
        return r ? std::optional(*r) : std::nullopt;
    };
    // Rejected: answered with the mode in force; accepted: the new mode.
    const auto odd = reconfigure({1921, 1080, 60});
    ASSERT_TRUE(odd);
    // The odd width 1921 is refused, and the reply repeats 1280x720 at 60, so the client learns
    // what is still running.
    EXPECT_EQ(*odd, (sx::ReconfigureReply{false, {1280, 720, 60}}));
    const auto fine = reconfigure({1920, 1080, 60});
    ASSERT_TRUE(fine);
    EXPECT_EQ(*fine, (sx::ReconfigureReply{true, {1920, 1080, 60}}));

    // An unknown body is skipped; the next message is answered.
    std::vector<std::uint8_t> unknown(17, 0);
    std::memcpy(unknown.data(), "QVZc", 4);
    unknown[4] = 2;
    ASSERT_TRUE(c.write_msg(control, unknown));
    const std::uint64_t before = s1::wall_clock_ns();
    ASSERT_TRUE(c.write_msg(control, bytes(sx::ClockProbe{0x1122334455667788}.encode())));
    // The unknown body must have produced no reply: one would be read here in place of the clock
    // reply.
    auto clock_body = c.read_msg(control);
    ASSERT_TRUE(clock_body);
    auto clock = sx::ClockReply::decode(*clock_body);
    ASSERT_TRUE(clock);
    EXPECT_EQ(clock->client_value, 0x1122334455667788u);
    // The host runs in this process, so its times compare directly with the test's own: before the
    // send, host receive, host send, and now must not run backwards.
    EXPECT_LE(before, clock->host_recv_ns);
    EXPECT_LE(clock->host_recv_ns, clock->host_send_ns);
    EXPECT_LE(clock->host_send_ns, s1::wall_clock_ns());
    EXPECT_EQ(log.count("unknown control message — ignoring"), 1u);

    // A probe result written while a Reconfigure is half received loses
    // none of its bytes.
    ASSERT_TRUE(c.write_msg(control, bytes(sx::ProbeRequest{1'000, 50}.encode())));
    const auto r = sx::Reconfigure{{1280, 720, 30}}.encode();
    // Framed by hand, with the length's low byte and then a zero high byte, because the message
    // has to be cut in the middle.
    std::vector<std::uint8_t> framed{static_cast<std::uint8_t>(r.size()), 0};
    framed.insert(framed.end(), r.begin(), r.end());
    // Seven bytes are the two-byte length and five bytes of the body, which leaves the host
    // waiting inside a message while the probe's result becomes due.
    ASSERT_TRUE(c.write_raw(control, std::span(framed).first(7)));
    auto result_body = c.read_msg(control);
    ASSERT_TRUE(result_body);
    auto result = sx::ProbeResult::decode(*result_body);
    ASSERT_TRUE(result) << result_body->size() << " bytes";
    EXPECT_GT(result->au_count, 0u);
    // The probe counts whole units of 1,200 bytes, the same size as the filler frames checked
    // further down.
    EXPECT_EQ(result->bytes_sent, std::uint64_t{result->au_count} * 1'200);
    // Completes the message from byte 7 on. Had the host dropped the first part when it wrote the
    // probe result, these bytes would be read as a new length and the reply would not match.
    ASSERT_TRUE(c.write_raw(control, std::span(framed).subspan(7)));
    auto late = c.read_msg(control);
    ASSERT_TRUE(late);
    EXPECT_EQ(sx::ReconfigureReply::decode(*late).value_or(sx::ReconfigureReply{}),
              (sx::ReconfigureReply{true, {1280, 720, 30}}));

    // Loss raises the recovery percentage; the stream still decodes.
    ASSERT_TRUE(c.write_msg(control, bytes(sx::LossReport{350'000}.encode())));
    ASSERT_TRUE(eventually([&] { return log.saw("fec_pct=50"); }));
    // Input datagrams reach the datagram loop and are counted; the input
    // thread hands them to the injector.
    for (int i = 0; i < 3; ++i) {
        sx::InputEvent ev{};
        ev.kind = sx::InputEvent::MouseMove;
        // Numbers the moves 0, 1, 2, so the check at the end also covers the order of injection.
        ev.b = static_cast<std::uint32_t>(i);
        ASSERT_TRUE(conn->send_datagram(sx::encode_input_datagram(ev)).has_value());
    }
    ASSERT_TRUE(eventually([&] { return host.injected().size() == 3; }));
    auto frames = media.receive(*welcome, 20, 20s);
    std::size_t synthetic = 0;
    for (const auto& f : frames) {
        // Probe filler travels on the same media path as the stream, so both kinds turn up among
        // the 20 frames and are told apart by their flags.
        if (f.frame_flags == 8) {  // the probe's filler
            EXPECT_EQ(f.data, std::vector<std::uint8_t>(1'200, 0));
            continue;
        }
        ASSERT_EQ(f.frame_flags, s1::kSyntheticFrameFlags);
        ASSERT_GE(f.data.size(), 4u);
        std::uint32_t i = 0;
        // The first four bytes hold the frame's index, from which the whole expected frame is
        // rebuilt. The loop therefore does not depend on which frame comes first; the size check
        // before it keeps the copy within the data.
        std::memcpy(&i, f.data.data(), 4);
        EXPECT_EQ(f.data, s1::synthetic_frame(i));
        ++synthetic;
    }
    // Without this, a batch made up of filler alone would pass the loop having checked no stream
    // frame.
    EXPECT_GT(synthetic, 0u);

    // A key still held when the client goes is released.
    const sx::InputEvent key{sx::InputEvent::KeyDown, 0x41};
    ASSERT_TRUE(conn->send_datagram(sx::encode_input_datagram(key)).has_value());
    // The key press must have reached the injector before the close below; otherwise the host
    // would hold no key to release.
    ASSERT_TRUE(eventually([&] { return host.injected().size() == 4; }));

    conn->close(0, "bye");
    ASSERT_TRUE(eventually([&] { return log.saw("client datagram stream ended"); }));
    EXPECT_EQ(log.count("client datagram stream ended"), 1u);
    // Three moves and one key press. The release that follows comes from the host and is not
    // counted as a received datagram.
    EXPECT_TRUE(log.saw("input=4")) << "datagram counts";
    ASSERT_TRUE(eventually([&] { return host.injected().size() == 5; }));
    const auto injected = host.injected();
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(injected[i], (sx::InputEvent{sx::InputEvent::MouseMove, 0, i}));
    }
    EXPECT_EQ(injected[3], key);
    // The client never sent this event: the host made it from the key still held when the
    // connection ended.
    EXPECT_EQ(injected[4], (sx::InputEvent{sx::InputEvent::KeyUp, 0x41}));
}

// Small stream windows and send buffers on both sides, so that the test
// fills them with a few thousand messages.
std::shared_ptr<const sx::quic::TransportConfig> small_windows() {
    // Copies the regular stream settings and changes the copy, so other users of the shared
    // configuration are unaffected. The connection window is twice the stream window, which leaves
    // the stream's own limit as the one a single stream reaches first.
    auto tc = std::make_shared<sx::quic::TransportConfig>(*sx::quic::stream_transport());
    tc->stream_receive_window = 64 * 1024;
    tc->receive_window = 128 * 1024;
    tc->send_window = 64 * 1024;
    return tc;
}

// A client that sends control messages and never reads the replies: once
// the host's replies fill the stream, the host reads no further and QUIC
// flow control holds the client back, instead of the host queueing whatever
// arrives. Read at last, every message has its answer, in order.
TEST(NativeSession, AClientThatNeverReadsItsRepliesIsHeldBackNotQueued) {
    // Long enough that the stream does not finish and end the session while the writer is held
    // back.
    HostSetup setup = fast(100'000);
    setup.options.pairing_required = false;
    setup.transport = small_windows();
    RunningHost host(setup);
    auto c = host.client();
    // The client needs the small windows too: its receive window limits the replies it leaves
    // unread, and its send buffer limits the probes it can pile up.
    c.transport = small_windows();
    sxtest::MediaReceiver media;
    Streaming session;
    ASSERT_NO_FATAL_FAILURE(start_streaming(c, media, session));
    auto& [conn, control, welcome] = session;

    // Clock probes numbered 0, 1, 2…, written a batch at a time. The host's
    // replies (31 bytes each) fill its send buffer and the client's window
    // after about 4,000; the host's receive window and the client's send
    // buffer hold about 9,000 probes more. Ten times that would pass if the
    // host read without limit.
    constexpr std::uint64_t kBatch = 1'000;
    // 100 batches make 100,000 probes, against roughly 4,000 answered and 9,000 buffered when the
    // host is held back, so the writer should stall at around batch 13.
    constexpr std::uint64_t kBatches = 100;
    // Counts completed batches, not probes. The main thread polls it to see whether the writer
    // still advances.
    std::atomic<std::uint64_t> written{0};
    std::atomic<bool> write_failed{false};  // the connection went
    // Runs on its own thread because the write blocks once flow control holds the client back,
    // which is the state the test wants to observe.
    std::thread writer([&] {
        constexpr std::size_t kFramed = 2 + sx::ClockProbe::kSize;
        std::vector<std::uint8_t> batch(kBatch * kFramed);
        for (std::uint64_t b = 0; b < kBatches; ++b) {
            for (std::uint64_t i = 0; i < kBatch; ++i) {
                // Numbers run on across batches: probe 5 of batch 2 carries 2,005. The host echoes
                // the number, which lets the reading side check order and completeness.
                const auto body = sx::ClockProbe{b * kBatch + i}.encode();
                std::uint8_t* at = batch.data() + i * kFramed;
                at[0] = static_cast<std::uint8_t>(body.size());
                at[1] = 0;
                std::memcpy(at + 2, body.data(), body.size());
            }
            if (!c.write_raw(control, batch)) {
                write_failed = true;
                return;
            }
            // Stored after the write returns, so a batch that is blocked halfway does not count as
            // progress.
            written = b + 1;
        }
    });
    // However the test ends, the connection goes and the writer is joined.
    struct StopWriter {
        // Runs from a destructor so that a failed ASSERT, which returns early, also stops the
        // writer; destroying a `std::thread` that is still joinable would end the process.
        std::function<void()> stop;
        ~StopWriter() { stop(); }
    } stop_writer{[&] {
        // The close has to come first: it makes a blocked write fail, and joining before that
        // could wait forever.
        conn->close(0, "bye");
        writer.join();
    }};
    // Wait until the writer makes no progress for two seconds.
    std::uint64_t seen = 0;
    // `still` holds the time of the last progress. Each new batch count resets it, so the loop
    // ends only after two seconds without any.
    for (auto still = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - still < 2s;) {
        std::this_thread::sleep_for(100ms);
        if (const auto now = written.load(); now != seen) {
            seen = now;
            still = std::chrono::steady_clock::now();
        }
        // Once all batches are written or the connection is gone there is no further progress to
        // wait for.
        if (seen == kBatches || write_failed) break;
    }
    // Counted in batches: 30 stands for 30,000 probes, more than twice the 13,000 or so that the
    // buffers take, and well below the 100 written if nothing held the client back.
    EXPECT_LT(seen, 30u) << "the host kept reading while its replies went unread";

    // Reading lets the client on: every reply comes, in order.
    constexpr std::size_t kReply = 2 + sx::ClockReply::kSize;
    std::uint64_t next = 0;
    // Three batches beyond the stall, capped at the total: a stall at 13 gives 16. Reaching it
    // takes room freed by the reads.
    const std::uint64_t resumed = std::min(seen + 3, kBatches);
    for (std::uint64_t b = 0; b < kBatches && written.load() < resumed; ++b) {
        // Reads a whole batch of replies, 1,000 times 31 bytes. A shorter result means the stream
        // ended early.
        const auto bytes = c.read_raw(control, kBatch * kReply);
        ASSERT_EQ(bytes.size(), kBatch * kReply) << "batch " << b;
        for (std::uint64_t i = 0; i < kBatch; ++i, ++next) {
            const auto* at = bytes.data() + i * kReply;
            // The length is read low byte first; the shift binds tighter than the `|`, so no
            // parentheses are needed. A wrong length would mean that the reader has lost the
            // message boundaries.
            ASSERT_EQ(at[0] | at[1] << 8, static_cast<int>(sx::ClockReply::kSize));
            auto reply = sx::ClockReply::decode(std::span(at + 2, sx::ClockReply::kSize));
            ASSERT_TRUE(reply) << next;
            // `next` runs on across batches, so a lost, repeated or reordered reply fails at its
            // exact number.
            ASSERT_EQ(reply->client_value, next);
        }
    }
    EXPECT_GE(written.load(), resumed) << "the client stayed held back after reading";
}

// Probe requests that arrive while a probe runs wait in a bounded queue;
// those beyond it are dropped, counted and reported when the session ends.
TEST(NativeSession, ProbeRequestsBeyondTheQueueAreDroppedAndCounted) {
    sxtest::LogCapture log;
    HostSetup setup = fast(100'000);
    setup.options.pairing_required = false;
    RunningHost host(setup);
    auto c = host.client();
    sxtest::MediaReceiver media;
    Streaming session;
    ASSERT_NO_FATAL_FAILURE(start_streaming(c, media, session));
    auto& [conn, control, welcome] = session;

    // 41 requests in one write: one runs (1.5 s), 16 wait, the rest go (the
    // first may not have been taken yet, then one more is dropped).
    const auto probe = sx::ProbeRequest{1'000, 1'500}.encode();
    // The requests are joined into one buffer so that they arrive together, well within the 1.5 s
    // that the first probe takes.
    std::vector<std::uint8_t> all;
    for (int i = 0; i < 41; ++i) {
        all.push_back(static_cast<std::uint8_t>(probe.size()));
        all.push_back(0);
        all.insert(all.end(), probe.begin(), probe.end());
    }
    ASSERT_TRUE(c.write_raw(control, all));
    // One result shows that a probe ran to its end although more requests arrived than the queue
    // holds.
    auto first = c.read_msg(control);
    ASSERT_TRUE(first);
    ASSERT_TRUE(sx::ProbeResult::decode(*first));

    // The number of dropped requests is logged when the session ends, so the connection has to
    // close before the log is searched.
    conn->close(0, "bye");
    ASSERT_TRUE(eventually([&] { return log.saw("probe requests dropped (too many queued)"); }));
    // Keeps one copy of the lines, so that both ends of the search and the iterator it returns
    // belong to the same vector.
    const auto line = log.lines();
    const auto warn = std::find_if(line.begin(), line.end(), [](const std::string& l) {
        return l.find("probe requests dropped") != std::string::npos;
    });
    // 41 requests less one running and 16 waiting leave 24; if the first was still in the queue
    // when the others arrived, 41 less 16 leave 25.
    EXPECT_TRUE(warn->find("dropped=24") != std::string::npos ||
                warn->find("dropped=25") != std::string::npos)
        << *warn;
}

// Builds a microphone datagram: the tag byte 0xCB, the sequence number in the four bytes after it,
// zeros up to `kMicOpusOffset`, then the Opus packet.
std::vector<std::uint8_t> mic_datagram(std::uint32_t seq, const std::vector<std::uint8_t>& opus) {
    std::vector<std::uint8_t> d(sx::kMicOpusOffset, 0);
    d[0] = 0xCB;
    std::memcpy(&d[1], &seq, 4);
    d.insert(d.end(), opus.begin(), opus.end());
    return d;
}

TEST(NativeSession, TwoClientsMicrophonesDecodeEachWithItsOwnState) {
    // Shared between the host's microphone operations, which record into it, and the test, which
    // reads it.
    auto played = std::make_shared<mediatest::Played>();
    HostSetup setup = fast(3000);
    setup.options.pairing_required = false;
    setup.mic = mediatest::recording_ops(played);
    RunningHost host(setup);

    // Bundles what one client needs for the whole test. The objects are held through `unique_ptr`,
    // so a growing vector moves pointers and the connections and streams stay where they are.
    struct Client {
        explicit Client(RunningHost& host) : c(host.client()) {}
        NativeClient c;
        sxtest::ConnPtr conn;
        sx::quic::Stream control;
        sxtest::MediaReceiver media;
    };
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 2; ++i) {
        auto cl = std::make_unique<Client>(host);
        cl->conn = cl->c.connect(std::nullopt);
        ASSERT_TRUE(cl->conn);
        auto welcome = cl->c.hello(cl->conn, basic_hello(), cl->control);
        ASSERT_TRUE(welcome.has_value());
        ASSERT_TRUE(cl->c.start(cl->control, cl->media.port()));
        cl->media.punch(*welcome);
        // The session's datagram loop is up once its frames stream.
        ASSERT_EQ(cl->media.receive(*welcome, 1, 20s).size(), 1u);
        clients.push_back(std::move(cl));
    }

    // Two different tones, so a packet decoded with the state left by the other client gives
    // samples that differ from the reference.
    const auto a = mediatest::tone_packets(440, 24), b = mediatest::tone_packets(1000, 24);
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Both clients use the same sequence numbers, so the host cannot tell the streams apart by
        // number and has to go by session.
        const auto seq = static_cast<std::uint32_t>(i);
        ASSERT_TRUE(clients[0]->conn->send_datagram(mic_datagram(seq, a[i])).has_value());
        ASSERT_TRUE(clients[1]->conn->send_datagram(mic_datagram(seq, b[i])).has_value());
        // One pair at a time: the interleaving is the other client's
        // packet between two of this one's.
        ASSERT_TRUE(played->wait_for(2 * (i + 1))) << "packet pair " << i;
    }
    // Every chunk is what a decoder of that client's own would give.
    const auto want_a = mediatest::reference_decode(a), want_b = mediatest::reference_decode(b);
    // Positions of the next expected chunk of A and of B in their reference decodes.
    std::size_t ia = 0, ib = 0;
    {
        // The chunks are shared with the host's threads, so the lock is held for the whole
        // comparison.
        std::lock_guard lock(played->mu);
        ASSERT_EQ(played->chunks.size(), a.size() + b.size());
        // Splits the recorded order back into the two streams: a chunk must be the next one of A
        // or the next one of B. A0 B0 B1 A1 passes, since the order within a pair is open, but A1
        // before A0 does not.
        for (const auto& chunk : played->chunks) {
            if (ia < want_a.size() && chunk == want_a[ia]) {
                ++ia;
            } else if (ib < want_b.size() && chunk == want_b[ib]) {
                ++ib;
            } else {
                // The two counts show how far both streams had matched, and so which packet first
                // went wrong.
                ADD_FAILURE() << "a chunk neither client's own decoder makes after " << ia
                              << " of A and " << ib << " of B";
                break;
            }
        }
    }
    // Both streams must be matched to their end, at one chunk per packet.
    EXPECT_EQ(ia, a.size());
    EXPECT_EQ(ib, b.size());
    for (auto& cl : clients) cl->conn->close(0, "bye");
}

}  // namespace
