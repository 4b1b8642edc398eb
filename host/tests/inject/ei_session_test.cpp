// The EI session against a server scripted byte by byte over a socket pair:
// the handshake as sent, pings, malformed and truncated input, a server that
// closes or stays silent, and the watchdog.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ei_test_util.hpp"
#include "eis_standin.hpp"
#include "env_guard.hpp"
#include "inject/linux/libei_injector.hpp"
#include "inject/service.hpp"
#include "vdisplay/linux/gamescope_paths.hpp"

namespace {

using namespace strevalix_host;
using namespace strevalix_host::inject;
using namespace std::chrono_literals;
using strevalix::InputEvent;
namespace fs = std::filesystem;
using eistest::hi;
using eistest::kConnection;
using eistest::lo;
using eistest::msg;
using eistest::Request;
using eistest::ScriptedServer;
using eistest::StandInGamescope;
using eistest::str_msg;

// An ei message starts with a 64-bit object id, followed by the length at byte 8 and then the
// opcode. Overwriting those four bytes makes the header lie about the size while the bytes
// themselves stay as they were.
std::vector<std::uint8_t> with_length(std::vector<std::uint8_t> m, std::uint32_t length) {
    std::memcpy(m.data() + 8, &length, 4);
    return m;
}

// The limits are ordered so that none gets in the way of another: the handshake ends before the
// whole set-up does, and the watchdog comes last. A test shortens just the one it wants to see
// expire.
ei::EiLimits quick() {
    ei::EiLimits l;
    l.handshake = 2s;
    l.setup = 5s;
    l.watchdog = 10s;
    return l;
}

// How many of this process's descriptors are the pipe whose other end is
// WRITE_END (by inode, from /proc/self/fd).
std::size_t open_copies(int write_end) {
    char link[64];
    // The link of a pipe descriptor reads like "pipe:[12345]" and is the same for both ends, so
    // equal text means the same pipe. A descriptor that cannot be read gives no text.
    auto target = [&](int fd) {
        const std::string p = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(p.c_str(), link, sizeof link - 1);
        return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
    };
    const std::string want = target(write_end);
    std::size_t count = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (dirent* e = ::readdir(d)) {
        const int fd = std::atoi(e->d_name);
        // atoi turns "." and ".." into 0, which would be looked up as standard input, so they are
        // skipped by name. The write end and the directory being read are not copies either.
        if (e->d_name[0] == '.' || fd == write_end || fd == ::dirfd(d)) continue;
        if (target(fd) == want) ++count;
    }
    ::closedir(d);
    return count;
}

// The expected list fixes both the contents and the order of the handshake. The client must
// announce its version and sender role first, then the interfaces it can speak, and finish last.
TEST(EiSession, HandshakeAnnouncesASenderAndEveryInterfaceThenAnswersPings) {
    sxtest::LogCapture log;
    ScriptedServer server;
    auto inj = LibeiInjector::open_with(ei::EisSource::connected(server.take_client()), quick());
    ASSERT_TRUE(inj);
    const auto got = server.handshake();
    std::vector<std::string> seen;
    for (const auto& r : got) {
        // Until the connection exists, all requests go to object 0, the handshake object.
        ASSERT_EQ(r.object, 0u);
        std::string line = std::to_string(r.opcode);
        // Each opcode has its own layout: 0 and 2 carry one number, 3 a string, and 4 a string
        // followed by a version. Opcode 1 has no arguments and is recorded as its number alone.
        if (r.opcode == 0 || r.opcode == 2) {
            std::uint32_t v;
            std::memcpy(&v, r.body.data(), 4);
            line += " " + std::to_string(v);
        } else if (r.opcode == 3) {
            line += " " + r.text();
        } else if (r.opcode == 4) {
            std::uint32_t v;
            // The string before it has variable length and padding, so the version is read from
            // the last four bytes of the body.
            std::memcpy(&v, r.body.data() + r.body.size() - 4, 4);
            line += " " + r.text() + " " + std::to_string(v);
        }
        seen.push_back(line);
    }
    const std::vector<std::string> want = {
        "0 1",  // handshake_version 1
        "2 2",  // context_type sender
        "3 strevalix-host",
        "4 ei_connection 1",
        "4 ei_callback 1",
        "4 ei_pingpong 1",
        "4 ei_seat 1",
        "4 ei_device 1",
        "4 ei_pointer 1",
        "4 ei_pointer_absolute 1",
        "4 ei_scroll 1",
        "4 ei_button 1",
        "4 ei_keyboard 1",
        "4 ei_touchscreen 1",
        "1",  // finish
    };
    EXPECT_EQ(seen, want);
    ASSERT_TRUE(eitest::wait_log(log, "libei: EIS connected — awaiting devices"));

    // ping(new id, version 1): answered with pingpong.done(0) on that id.
    const std::uint64_t ping = kConnection + 5;
    // A 64-bit id is sent as two 32-bit words, the low one first.
    server.send(msg(kConnection, 3, {lo(ping), hi(ping), 1}));
    auto done = server.next();
    ASSERT_TRUE(done);
    // The answer goes to the new object named in the ping and not to the connection.
    EXPECT_EQ(done->object, ping);
    EXPECT_EQ(done->opcode, 0u);
    EXPECT_EQ(done->body.size(), 8u);
    EXPECT_EQ(done->u64_at(0), 0u);
}

// Each case sends one bad message after a good handshake. The client must not skip it and read on,
// since after a wrong length it could no longer tell where the next message begins.
TEST(EiSession, MalformedInputEndsTheSessionWithTheStreamError) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* error;
    };
    // In the seat message {9, 0, 2} the first two words form the id 9 and the third is the
    // version. The client announced ei_seat at version 1, so a higher one is refused.
    const Case cases[] = {
        {"unknown opcode", msg(kConnection, 9, {}), "unknown ei_connection event 9"},
        {"unknown object", msg(42, 0, {1}), "event for unknown object 42"},
        {"length below the header", with_length(msg(kConnection, 0, {}), 8),
         "message length 8 out of range"},
        {"seat at a version never announced", msg(kConnection, 1, {9, 0, 2}),
         "ei_seat object 9 offered at version 2 (version 1 was announced)"},
    };
    for (const auto& c : cases) {
        sxtest::LogCapture log;
        ScriptedServer server;
        auto inj =
            LibeiInjector::open_with(ei::EisSource::connected(server.take_client()), quick());
        ASSERT_TRUE(inj);
        server.handshake();
        // The bad bytes must come after the set-up is over, because failures during set-up are
        // logged under a different line.
        ASSERT_TRUE(eitest::wait_log(log, "libei: EIS connected")) << c.what;
        server.send(c.bytes);
        ASSERT_TRUE(eitest::wait_log(log, "libei: event stream error")) << c.what;
        EXPECT_NE(eitest::log_line(log, "libei: event stream error").find(c.error),
                  std::string::npos)
            << c.what << ": " << eitest::log_line(log, "libei: event stream error");
        // After a stream error the worker ends, and the injector reports that to its caller on a
        // later inject.
        EXPECT_EQ(eitest::wait_inject_error(**inj), "libei worker thread has exited") << c.what;
    }
}

// When a message brings more descriptors than the control buffer holds, the kernel still installs
// those that fit. The client has to close these even though it rejects the message, or they would
// leak.
TEST(EiSession, EveryReceivedDescriptorIsClosedEvenWhenTruncated) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    UniqueFd read_end(p[0]), write_end(p[1]);
    sxtest::LogCapture log;
    ScriptedServer server;
    auto inj = LibeiInjector::open_with(ei::EisSource::connected(server.take_client()), quick());
    ASSERT_TRUE(inj);
    server.handshake();
    ASSERT_TRUE(eitest::wait_log(log, "libei: EIS connected"));
    // More descriptors in one message than the client takes at once.
    std::vector<int> many(40, read_end.get());
    server.send_with_fds(msg(kConnection, 2, {1, 5, 0}), many);
    ASSERT_TRUE(eitest::wait_log(log, "libei: event stream error"));
    EXPECT_NE(eitest::log_line(log, "libei: event stream error")
                  .find("truncated file descriptors on the ei socket"),
              std::string::npos);
    // The worker must be gone before the count, or descriptors it was about to close would be
    // counted as leaks.
    EXPECT_EQ(eitest::wait_inject_error(**inj), "libei worker thread has exited");
    // The test's own read end goes first, so that any descriptor of this pipe still found beside
    // the write end is one the client kept.
    read_end.reset();
    EXPECT_EQ(open_copies(write_end.get()), 0u);
}

// open_with succeeds in all these cases, since connecting is done on the worker; the failure shows
// in the log and in a later inject.
TEST(EiSession, SetupFailuresAndTimeOutsAreLoggedOnce) {
    struct Case {
        const char* what;
        bool close_at_once;
        ei::EiLimits limits;
        const char* line;
        const char* error;
    };
    ei::EiLimits short_handshake = quick();
    // Well below the set-up limit of 5s, so it is the handshake's own time-out that expires.
    short_handshake.handshake = 200ms;
    ei::EiLimits short_setup = quick();
    // Here the set-up limit of 200ms lies below the 2s of the handshake, so the same silent server
    // leads to the other message.
    short_setup.setup = 200ms;
    const Case cases[] = {
        {"EOF in the handshake", true, quick(), "libei: portal/EIS setup failed",
         "EI handshake: unexpected EOF reading ei socket"},
        {"silent server", false, short_handshake, "libei: portal/EIS setup failed",
         "EI handshake timed out (EIS server not responding — stale/half-ready socket?)"},
        {"set-up limit", false, short_setup,
         "libei: EIS setup timed out (headless approval needed / kde-authorized grant not "
         "seeded / gamescope socket never appeared)",
         ""},
    };
    for (const auto& c : cases) {
        sxtest::LogCapture log;
        ScriptedServer server;
        auto inj =
            LibeiInjector::open_with(ei::EisSource::connected(server.take_client()), c.limits);
        ASSERT_TRUE(inj);
        // Closing at once gives the client an end of stream where it expects the handshake; in the
        // other cases the socket stays open and nothing is sent.
        if (c.close_at_once) server.close();
        EXPECT_EQ(eitest::wait_inject_error(**inj), "libei worker thread has exited") << c.what;
        EXPECT_EQ(log.count(c.line), 1u) << c.what;
        EXPECT_NE(eitest::log_line(log, c.line).find(c.error), std::string::npos)
            << c.what << ": " << eitest::log_line(log, c.line);
        EXPECT_FALSE(log.saw("libei: EIS connected")) << c.what;
    }
}

// The server completes the handshake and then offers no device. Such a connection looks healthy
// but can never play input, so the client has to give it up on its own.
TEST(EiSession, NoResumedDeviceEndsTheSessionThroughTheWatchdog) {
    sxtest::LogCapture log;
    ScriptedServer server;
    auto limits = quick();
    // The log line below speaks of 5s whatever the limit is; its text is fixed.
    limits.watchdog = 200ms;
    auto inj = LibeiInjector::open_with(ei::EisSource::connected(server.take_client()), limits);
    ASSERT_TRUE(inj);
    server.handshake();
    ASSERT_TRUE(eitest::wait_log(
        log,
        "libei: no input device resumed within 5s of connecting — treating the EIS connection as "
        "dead and reopening (stale or half-ready compositor socket)"));
    EXPECT_EQ(eitest::wait_inject_error(**inj), "libei worker thread has exited");
    // The watchdog's end is not reported as a fault of the stream, which was intact.
    EXPECT_FALSE(log.saw("libei: event stream error"));
}

// Plays the whole exchange by hand to check the start request on the wire: it must carry the
// serial of the latest resume and a sequence number that grows by one from start to start.
TEST(EiSession, EachResumeStartsEmulatingWithTheLastSerialAndTheNextSequence) {
    sxtest::LogCapture log;
    ScriptedServer server;
    auto inj = LibeiInjector::open_with(ei::EisSource::connected(server.take_client()), quick());
    ASSERT_TRUE(inj);
    server.handshake();
    // The server picks the ids of the objects it creates; these merely have to be distinct from
    // each other and from the connection.
    const std::uint64_t seat = kConnection + 1, dev = kConnection + 2, ptr = kConnection + 3;
    server.send(msg(kConnection, 1, {lo(seat), hi(seat), 1}));            // seat
    server.send(str_msg(seat, 2, {1, 0}, "ei_pointer", {}));              // capability 0x1
    server.send(str_msg(seat, 2, {0x40, 0}, "ei_pointer_absolute", {}));  // capability 0x40
    server.send(str_msg(seat, 2, {0x100, 0}, "ei_gizmo", {}));            // not one of ours
    server.send(msg(seat, 3, {}));                                        // done
    auto bind = server.next();
    ASSERT_TRUE(bind);
    EXPECT_EQ(bind->object, seat);
    EXPECT_EQ(bind->opcode, 1u);
    // The client binds the capabilities it knows and leaves out the rest: 0x1 | 0x40 = 0x41,
    // without the 0x100 of the unknown interface.
    EXPECT_EQ(bind->u64_at(0), 0x41u);
    server.send(msg(seat, 4, {lo(dev), hi(dev), 1}));                     // device
    server.send(str_msg(dev, 5, {lo(ptr), hi(ptr)}, "ei_pointer", {1}));  // interface
    server.send(msg(dev, 6, {}));                                         // done
    server.send(msg(dev, 7, {11}));                                       // resumed, serial 11
    // An event injected before the client has handled the resume would be dropped, and the reads
    // below would find nothing.
    ASSERT_TRUE(eitest::wait_log(log, "libei: device RESUMED"));
    ASSERT_TRUE((*inj)->inject({InputEvent::MouseMove, 0, 2, 3, 0}));
    // The declarations run from left to right, so the three reads match the order in which the
    // requests were sent.
    auto start = server.next(), motion = server.next(), frame = server.next();
    ASSERT_TRUE(start && motion && frame);
    EXPECT_EQ(start->object, dev);
    EXPECT_EQ(start->opcode, 1u);
    // Two little-endian words: serial 11, then sequence 0.
    EXPECT_EQ(start->body, (std::vector<std::uint8_t>{11, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(motion->object, ptr);
    EXPECT_EQ(frame->opcode, 3u);
    server.send(msg(dev, 8, {12}));  // paused
    server.send(msg(dev, 7, {13}));  // resumed, serial 13
    ASSERT_TRUE(eitest::wait_log(log, "libei: device RESUMED", 2));
    ASSERT_TRUE((*inj)->inject({InputEvent::MouseMove, 0, 2, 3, 0}));
    // A second event in the same resume, to see that it does not bring another start.
    ASSERT_TRUE((*inj)->inject({InputEvent::MouseMove, 0, 2, 3, 0}));
    start = server.next();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->opcode, 1u);
    // Serial 13 from the second resume, and sequence 1 because this is the second start.
    EXPECT_EQ(start->body, (std::vector<std::uint8_t>{13, 0, 0, 0, 1, 0, 0, 0}));
    // The second event in this resume needs no new start.
    std::size_t starts = 0;
    // After the start come the first event's motion and frame. The third request read is the first
    // one of the second event, which is where a repeated start would appear.
    for (int i = 0; i < 3; ++i) {
        auto r = server.next();
        ASSERT_TRUE(r);
        starts += r->object == dev && r->opcode == 1;
    }
    EXPECT_EQ(starts, 0u);
}

// A seat with one pointer device, resumed with serial 11; the device's done
// event is sent DONES times.
void offer_pointer(ScriptedServer& server, std::uint64_t seat, std::uint64_t dev, std::uint64_t ptr,
                   int dones) {
    server.send(msg(kConnection, 1, {lo(seat), hi(seat), 1}));  // seat
    server.send(str_msg(seat, 2, {1, 0}, "ei_pointer", {}));    // capability 0x1
    server.send(msg(seat, 3, {}));                              // done
    // The bind request is taken off the socket here, so that a caller's first next() returns what
    // the client sends for its input.
    auto bind = server.next();
    ASSERT_TRUE(bind);
    server.send(msg(seat, 4, {lo(dev), hi(dev), 1}));                     // device
    server.send(str_msg(dev, 5, {lo(ptr), hi(ptr)}, "ei_pointer", {1}));  // interface
    // The repeats are joined into one buffer and sent in one go, so the client meets them back to
    // back instead of one at a time.
    std::vector<std::uint8_t> repeated;
    for (int i = 0; i < dones; ++i) {
        const auto done = msg(dev, 6, {});
        repeated.insert(repeated.end(), done.begin(), done.end());
    }
    server.send(repeated);
    server.send(msg(dev, 7, {11}));  // resumed, serial 11
}

// A device is complete at its first done event. If each repeat added it again, the client's list
// would grow by thousands of entries and a single motion could be played many times.
TEST(EiSession, ARepeatedDeviceDoneAddsTheDeviceOnce) {
    sxtest::LogCapture log;
    ScriptedServer server;
    auto inj = LibeiInjector::open_with(ei::EisSource::connected(server.take_client()), quick());
    ASSERT_TRUE(inj);
    server.handshake();
    const std::uint64_t seat = kConnection + 1, dev = kConnection + 2, ptr = kConnection + 3;
    offer_pointer(server, seat, dev, ptr, 5'000);
    ASSERT_TRUE(eitest::wait_log(log, "libei: device RESUMED"));
    // The resume was sent after all the done events on the same stream, so by the time it is
    // logged they have been handled and the count is final.
    EXPECT_EQ(log.count("libei: device added"), 1u);
    EXPECT_EQ(log.count("libei: device RESUMED"), 1u);
    // The one device plays the input: one start, the motion, one frame.
    ASSERT_TRUE((*inj)->inject({InputEvent::MouseMove, 0, 2, 3, 0}));
    auto start = server.next(), motion = server.next(), frame = server.next();
    ASSERT_TRUE(start && motion && frame);
    EXPECT_EQ(start->opcode, 1u);
    EXPECT_EQ(motion->object, ptr);
    EXPECT_EQ(frame->opcode, 3u);
}

// A server that stops reading: the refused requests are logged at doubling
// counts, and the session ends once its output has stayed over the limit
// for the set-up time.
TEST(EiSession, AServerThatStopsReadingIsLoggedSparinglyAndEndsTheSession) {
    sxtest::LogCapture log;
    ScriptedServer server;
    auto limits = quick();
    // The set-up limit also bounds how long the output may stay over its limit, so 1s brings the
    // end of the session within reach of the test.
    limits.setup = 1s;
    auto inj = LibeiInjector::open_with(ei::EisSource::connected(server.take_client()), limits);
    ASSERT_TRUE(inj);
    server.handshake();
    const std::uint64_t seat = kConnection + 1, dev = kConnection + 2, ptr = kConnection + 3;
    offer_pointer(server, seat, dev, ptr, 1);
    ASSERT_TRUE(eitest::wait_log(log, "libei: device RESUMED"));
    // From here on the server reads nothing.
    std::size_t sent = 0;
    // How much the socket takes before it is full depends on the system, so the loop runs until
    // the first refusal is logged, with this deadline in case that never happens.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!log.saw("libei: request not sent") && std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < 256; ++i, ++sent) {
            ASSERT_TRUE((*inj)->inject({InputEvent::MouseMove, 0, 1, 1, 0}));
        }
        // A short rest between batches lets the worker pass the queued events on to the socket,
        // which is what fills the output.
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(log.saw("libei: request not sent")) << sent << " events never filled the output";
    // Many more events, each refused while the session lasts.
    for (int i = 0; i < 50'000; ++i) {
        // An error here means that the session has already ended, which is the expected outcome,
        // so the loop just stops.
        if (!(*inj)->inject({InputEvent::MouseMove, 0, 1, 1, 0})) break;
        if (i % 256 == 0) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(eitest::wait_inject_error(**inj), "libei worker thread has exited");
    EXPECT_EQ(log.count("libei: the EIS server stopped reading its socket — ending the session to "
                        "reopen it"),
              1u);
    // Logging at counts 1, 2, 4, 8 and so on takes 17 lines to reach 65,536, so 40 leaves ample
    // room while one line per refused request would go far beyond it.
    EXPECT_LE(log.count("libei: request not sent"), 40u);
    EXPECT_NE(eitest::log_line(log, "libei: request not sent").find("count=1"), std::string::npos)
        << eitest::log_line(log, "libei: request not sent");
}

// Two sessions, each streaming a gamescope of its own: each client's keys
// reach its own gamescope only, though the shared relay file names the
// newest one.
TEST(EiSession, EachSessionsKeysReachItsOwnGamescopeOnly) {
    sxtest::LogCapture log;
    sxtest::TempDir dir;
    sxtest::EnvGuard vars;
    vars.set("XDG_RUNTIME_DIR", dir.path().string());
    ServiceHooks hooks;
    // Fixes the backend, so that the service does not choose one from the machine the test runs
    // on.
    hooks.choose = [] { return Backend::GamescopeEi; };
    auto service = InjectorService::start_with(std::move(hooks));

    StandInGamescope first(dir.path(), "1-1");
    auto first_route = std::make_shared<InputRoute>();
    // The route carries the relay file of this session's own gamescope, and events sent through
    // the route go to the gamescope named there.
    first_route->set_eis_relay(first.relay());
    const auto first_client = service.sender().for_route(first_route);
    ASSERT_TRUE(first_client.send({InputEvent::MouseMove, 0, 1, 1, 0}).has_value());  // opens
    ASSERT_TRUE(first.serve(log, 0));

    // Started after the first one is connected, so the shared relay file now points to the second
    // and would mislead a session that relied on it.
    StandInGamescope second(dir.path(), "1-2");
    auto second_route = std::make_shared<InputRoute>();
    second_route->set_eis_relay(second.relay());
    const auto second_client = service.sender().for_route(second_route);
    ASSERT_TRUE(second_client.send({InputEvent::MouseMove, 0, 1, 1, 0}).has_value());
    ASSERT_TRUE(second.serve(log, 1));

    // A session whose own output is not there yet sends nowhere.
    const auto starting = service.sender().for_route(std::make_shared<InputRoute>());
    // The send succeeds although the route has no relay yet. Key 0x43 must then appear in neither
    // of the two lists below.
    ASSERT_TRUE(starting.send({InputEvent::KeyDown, 0x43, 0, 0, 0}).has_value());
    ASSERT_TRUE(first_client.send({InputEvent::KeyDown, 0x41, 0, 0, 0}).has_value());
    ASSERT_TRUE(second_client.send({InputEvent::KeyDown, 0x42, 0, 0, 0}).has_value());
    // The whole list is compared, so a key meant for the other session would be noticed as well as
    // a missing one.
    EXPECT_EQ(first.keys_pressed(), (std::vector<std::uint32_t>{30}));   // A
    EXPECT_EQ(second.keys_pressed(), (std::vector<std::uint32_t>{48}));  // B
}

TEST(EiSession, AServerClosingWithOurAnswerUnreadEndsTheStream) {
    sxtest::LogCapture log;
    ScriptedServer server;
    auto inj = LibeiInjector::open_with(ei::EisSource::connected(server.take_client()), quick());
    ASSERT_TRUE(inj);
    server.handshake();
    ASSERT_TRUE(eitest::wait_log(log, "libei: EIS connected"));
    // A ping whose answer the server never reads: closing then resets the
    // stream instead of ending it.
    const std::uint64_t ping = kConnection + 5;
    server.send(msg(kConnection, 3, {lo(ping), hi(ping), 1}));
    pollfd p{server.fd(), POLLIN, 0};
    // Waits until the answer lies in the server's receive buffer and leaves it there; without
    // unread data the close would be an ordinary end of stream.
    ASSERT_EQ(::poll(&p, 1, 10'000), 1);
    server.close();
    // A reset by the server counts as a disconnect like any other and is not logged as a stream
    // error.
    ASSERT_TRUE(eitest::wait_log(log, "libei: EIS disconnected"));
    EXPECT_EQ(eitest::log_line(log, "libei: event stream error"), "");
    EXPECT_EQ(eitest::wait_inject_error(**inj), "libei worker thread has exited");
}

TEST(EiSession, ClosingTheInjectorEndsTheSession) {
    sxtest::LogCapture log;
    ScriptedServer server;
    auto inj = LibeiInjector::open_with(ei::EisSource::connected(server.take_client()), quick());
    ASSERT_TRUE(inj);
    server.handshake();
    ASSERT_TRUE(eitest::wait_log(log, "libei: EIS connected"));
    inj->reset();
    ASSERT_TRUE(eitest::wait_log(log, "libei: injector closed — ending session"));
    // The worker lets go of the socket: the server sees the end of the stream.
    while (server.next()) {
    }
    char b;
    // recv returns 0 at the end of the stream. Had the client kept its socket open, the call would
    // not block but return -1.
    EXPECT_EQ(::recv(server.fd(), &b, 1, MSG_DONTWAIT), 0);
}

}  // namespace
