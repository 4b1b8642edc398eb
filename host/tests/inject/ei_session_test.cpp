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

constexpr std::uint64_t kConnection = 0xff00000000000000;

std::vector<std::uint8_t> msg(std::uint64_t object, std::uint32_t opcode,
                              std::initializer_list<std::uint32_t> words) {
    std::vector<std::uint8_t> m(16 + 4 * words.size());
    const std::uint32_t len = static_cast<std::uint32_t>(m.size());
    std::memcpy(m.data(), &object, 8);
    std::memcpy(m.data() + 8, &len, 4);
    std::memcpy(m.data() + 12, &opcode, 4);
    std::size_t i = 16;
    for (auto w : words) {
        std::memcpy(m.data() + i, &w, 4);
        i += 4;
    }
    return m;
}

std::vector<std::uint8_t> with_length(std::vector<std::uint8_t> m, std::uint32_t length) {
    std::memcpy(m.data() + 8, &length, 4);
    return m;
}

std::uint32_t lo(std::uint64_t v) {
    return static_cast<std::uint32_t>(v);
}
std::uint32_t hi(std::uint64_t v) {
    return static_cast<std::uint32_t>(v >> 32);
}

// A request as the server reads it.
struct Request {
    std::uint64_t object;
    std::uint32_t opcode;
    std::vector<std::uint8_t> body;
    std::string text() const {  // the body as a string argument
        if (body.size() < 4) return {};
        std::uint32_t n;
        std::memcpy(&n, body.data(), 4);
        if (n == 0 || n + 4 > body.size()) return {};
        return std::string(reinterpret_cast<const char*>(body.data() + 4), n - 1);
    }
    std::uint64_t u64_at(std::size_t off) const {
        std::uint64_t v = 0;
        if (off + 8 <= body.size()) std::memcpy(&v, body.data() + off, 8);
        return v;
    }
};

class ScriptedServer {
  public:
    ScriptedServer() {
        int sv[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        server_ = UniqueFd(sv[0]);
        client_ = UniqueFd(sv[1]);
    }
    // The server's end of a connection accepted on a listening socket.
    explicit ScriptedServer(UniqueFd accepted) : server_(std::move(accepted)) {}
    UniqueFd take_client() { return std::move(client_); }
    int fd() const { return server_.get(); }
    void close() { server_.reset(); }

    void send(const std::vector<std::uint8_t>& bytes) {
        ASSERT_EQ(::send(server_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    void send_with_fds(const std::vector<std::uint8_t>& bytes, const std::vector<int>& fds) {
        iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
        std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control.data();
        m.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        ASSERT_EQ(::sendmsg(server_.get(), &m, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // The next request, waiting up to 10 s.
    std::optional<Request> next() { return next_within(10s); }
    std::optional<Request> next_within(std::chrono::milliseconds wait) {
        const auto end = std::chrono::steady_clock::now() + wait;
        for (;;) {
            if (buf_.size() >= 16) {
                std::uint32_t len;
                std::memcpy(&len, buf_.data() + 8, 4);
                if (len >= 16 && buf_.size() >= len) {
                    Request r;
                    std::memcpy(&r.object, buf_.data(), 8);
                    std::memcpy(&r.opcode, buf_.data() + 12, 4);
                    r.body.assign(buf_.begin() + 16, buf_.begin() + len);
                    buf_.erase(buf_.begin(), buf_.begin() + len);
                    return r;
                }
            }
            pollfd p{server_.get(), POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            std::uint8_t b[4096];
            const ssize_t n = ::recv(server_.get(), b, sizeof b, 0);
            if (n <= 0) return std::nullopt;
            buf_.insert(buf_.end(), b, b + n);
        }
    }

    // Plays the server's side of the handshake; the client's requests in
    // order.
    std::vector<Request> handshake() {
        send(msg(0, 0, {1}));  // handshake_version 1
        std::vector<Request> got;
        for (;;) {
            auto r = next();
            if (!r) break;
            got.push_back(*r);
            if (r->object == 0 && r->opcode == 1) break;  // finish
        }
        send(msg(0, 2, {7, lo(kConnection), hi(kConnection), 1}));  // connection
        return got;
    }

  private:
    UniqueFd server_;
    UniqueFd client_;
    std::vector<std::uint8_t> buf_;
};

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
        if (e->d_name[0] == '.' || fd == write_end || fd == ::dirfd(d)) continue;
        if (target(fd) == want) ++count;
    }
    ::closedir(d);
    return count;
}

TEST(EiSession, HandshakeAnnouncesASenderAndEveryInterfaceThenAnswersPings) {
    sxtest::LogCapture log;
    ScriptedServer server;
    auto inj = LibeiInjector::open_with(ei::EisSource::connected(server.take_client()), quick());
    ASSERT_TRUE(inj);
    const auto got = server.handshake();
    std::vector<std::string> seen;
    for (const auto& r : got) {
        ASSERT_EQ(r.object, 0u);
        std::string line = std::to_string(r.opcode);
        if (r.opcode == 0 || r.opcode == 2) {
            std::uint32_t v;
            std::memcpy(&v, r.body.data(), 4);
            line += " " + std::to_string(v);
        } else if (r.opcode == 3) {
            line += " " + r.text();
        } else if (r.opcode == 4) {
            std::uint32_t v;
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
    server.send(msg(kConnection, 3, {lo(ping), hi(ping), 1}));
    auto done = server.next();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->object, ping);
    EXPECT_EQ(done->opcode, 0u);
    EXPECT_EQ(done->body.size(), 8u);
    EXPECT_EQ(done->u64_at(0), 0u);
}

TEST(EiSession, MalformedInputEndsTheSessionWithTheStreamError) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* error;
    };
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
        ASSERT_TRUE(eitest::wait_log(log, "libei: EIS connected")) << c.what;
        server.send(c.bytes);
        ASSERT_TRUE(eitest::wait_log(log, "libei: event stream error")) << c.what;
        EXPECT_NE(eitest::log_line(log, "libei: event stream error").find(c.error),
                  std::string::npos)
            << c.what << ": " << eitest::log_line(log, "libei: event stream error");
        EXPECT_EQ(eitest::wait_inject_error(**inj), "libei worker thread has exited") << c.what;
    }
}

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
    EXPECT_EQ(eitest::wait_inject_error(**inj), "libei worker thread has exited");
    read_end.reset();
    EXPECT_EQ(open_copies(write_end.get()), 0u);
}

TEST(EiSession, SetupFailuresAndTimeOutsAreLoggedOnce) {
    struct Case {
        const char* what;
        bool close_at_once;
        ei::EiLimits limits;
        const char* line;
        const char* error;
    };
    ei::EiLimits short_handshake = quick();
    short_handshake.handshake = 200ms;
    ei::EiLimits short_setup = quick();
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
        if (c.close_at_once) server.close();
        EXPECT_EQ(eitest::wait_inject_error(**inj), "libei worker thread has exited") << c.what;
        EXPECT_EQ(log.count(c.line), 1u) << c.what;
        EXPECT_NE(eitest::log_line(log, c.line).find(c.error), std::string::npos)
            << c.what << ": " << eitest::log_line(log, c.line);
        EXPECT_FALSE(log.saw("libei: EIS connected")) << c.what;
    }
}

TEST(EiSession, NoResumedDeviceEndsTheSessionThroughTheWatchdog) {
    sxtest::LogCapture log;
    ScriptedServer server;
    auto limits = quick();
    limits.watchdog = 200ms;
    auto inj = LibeiInjector::open_with(ei::EisSource::connected(server.take_client()), limits);
    ASSERT_TRUE(inj);
    server.handshake();
    ASSERT_TRUE(eitest::wait_log(
        log,
        "libei: no input device resumed within 5s of connecting — treating the EIS connection as "
        "dead and reopening (stale or half-ready compositor socket)"));
    EXPECT_EQ(eitest::wait_inject_error(**inj), "libei worker thread has exited");
    EXPECT_FALSE(log.saw("libei: event stream error"));
}

std::vector<std::uint8_t> str_msg(std::uint64_t object, std::uint32_t opcode,
                                  std::initializer_list<std::uint32_t> before,
                                  const std::string& text,
                                  std::initializer_list<std::uint32_t> after) {
    std::vector<std::uint32_t> words(before);
    const auto n = static_cast<std::uint32_t>(text.size() + 1);
    words.push_back(n);
    std::string padded = text;
    padded.resize((n + 3) & ~3u, '\0');
    for (std::size_t i = 0; i < padded.size(); i += 4) {
        std::uint32_t w;
        std::memcpy(&w, padded.data() + i, 4);
        words.push_back(w);
    }
    words.insert(words.end(), after);
    std::vector<std::uint8_t> m(16 + 4 * words.size());
    const std::uint32_t len = static_cast<std::uint32_t>(m.size());
    std::memcpy(m.data(), &object, 8);
    std::memcpy(m.data() + 8, &len, 4);
    std::memcpy(m.data() + 12, &opcode, 4);
    std::memcpy(m.data() + 16, words.data(), 4 * words.size());
    return m;
}

TEST(EiSession, EachResumeStartsEmulatingWithTheLastSerialAndTheNextSequence) {
    sxtest::LogCapture log;
    ScriptedServer server;
    auto inj = LibeiInjector::open_with(ei::EisSource::connected(server.take_client()), quick());
    ASSERT_TRUE(inj);
    server.handshake();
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
    EXPECT_EQ(bind->u64_at(0), 0x41u);
    server.send(msg(seat, 4, {lo(dev), hi(dev), 1}));                     // device
    server.send(str_msg(dev, 5, {lo(ptr), hi(ptr)}, "ei_pointer", {1}));  // interface
    server.send(msg(dev, 6, {}));                                         // done
    server.send(msg(dev, 7, {11}));                                       // resumed, serial 11
    ASSERT_TRUE(eitest::wait_log(log, "libei: device RESUMED"));
    ASSERT_TRUE((*inj)->inject({InputEvent::MouseMove, 0, 2, 3, 0}));
    auto start = server.next(), motion = server.next(), frame = server.next();
    ASSERT_TRUE(start && motion && frame);
    EXPECT_EQ(start->object, dev);
    EXPECT_EQ(start->opcode, 1u);
    EXPECT_EQ(start->body, (std::vector<std::uint8_t>{11, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(motion->object, ptr);
    EXPECT_EQ(frame->opcode, 3u);
    server.send(msg(dev, 8, {12}));  // paused
    server.send(msg(dev, 7, {13}));  // resumed, serial 13
    ASSERT_TRUE(eitest::wait_log(log, "libei: device RESUMED", 2));
    ASSERT_TRUE((*inj)->inject({InputEvent::MouseMove, 0, 2, 3, 0}));
    ASSERT_TRUE((*inj)->inject({InputEvent::MouseMove, 0, 2, 3, 0}));
    start = server.next();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->opcode, 1u);
    EXPECT_EQ(start->body, (std::vector<std::uint8_t>{13, 0, 0, 0, 1, 0, 0, 0}));
    // The second event in this resume needs no new start.
    std::size_t starts = 0;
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
    auto bind = server.next();
    ASSERT_TRUE(bind);
    server.send(msg(seat, 4, {lo(dev), hi(dev), 1}));                     // device
    server.send(str_msg(dev, 5, {lo(ptr), hi(ptr)}, "ei_pointer", {1}));  // interface
    std::vector<std::uint8_t> repeated;
    for (int i = 0; i < dones; ++i) {
        const auto done = msg(dev, 6, {});
        repeated.insert(repeated.end(), done.begin(), done.end());
    }
    server.send(repeated);
    server.send(msg(dev, 7, {11}));  // resumed, serial 11
}

TEST(EiSession, ARepeatedDeviceDoneAddsTheDeviceOnce) {
    sxtest::LogCapture log;
    ScriptedServer server;
    auto inj = LibeiInjector::open_with(ei::EisSource::connected(server.take_client()), quick());
    ASSERT_TRUE(inj);
    server.handshake();
    const std::uint64_t seat = kConnection + 1, dev = kConnection + 2, ptr = kConnection + 3;
    offer_pointer(server, seat, dev, ptr, 5'000);
    ASSERT_TRUE(eitest::wait_log(log, "libei: device RESUMED"));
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
    limits.setup = 1s;
    auto inj = LibeiInjector::open_with(ei::EisSource::connected(server.take_client()), limits);
    ASSERT_TRUE(inj);
    server.handshake();
    const std::uint64_t seat = kConnection + 1, dev = kConnection + 2, ptr = kConnection + 3;
    offer_pointer(server, seat, dev, ptr, 1);
    ASSERT_TRUE(eitest::wait_log(log, "libei: device RESUMED"));
    // From here on the server reads nothing.
    std::size_t sent = 0;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!log.saw("libei: request not sent") && std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < 256; ++i, ++sent) {
            ASSERT_TRUE((*inj)->inject({InputEvent::MouseMove, 0, 1, 1, 0}));
        }
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(log.saw("libei: request not sent")) << sent << " events never filled the output";
    // Many more events, each refused while the session lasts.
    for (int i = 0; i < 50'000; ++i) {
        if (!(*inj)->inject({InputEvent::MouseMove, 0, 1, 1, 0})) break;
        if (i % 256 == 0) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(eitest::wait_inject_error(**inj), "libei worker thread has exited");
    EXPECT_EQ(log.count("libei: the EIS server stopped reading its socket — ending the session to "
                        "reopen it"),
              1u);
    EXPECT_LE(log.count("libei: request not sent"), 40u);
    EXPECT_NE(eitest::log_line(log, "libei: request not sent").find("count=1"), std::string::npos)
        << eitest::log_line(log, "libei: request not sent");
}

// A gamescope standing in: a listening EIS socket at PATH in DIR, with its
// relay files written as the session's wrapper writes them (its own, and the
// shared one naming the newest session).
class StandInGamescope {
  public:
    StandInGamescope(const fs::path& dir, const std::string& session) {
        socket_ = dir / ("gamescope-" + session + "-ei");
        listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr),
                  0);
        EXPECT_EQ(::listen(listener_.get(), 4), 0);
        relay_ = vdisplay::gamescope::headless_files(session).relay;
        std::ofstream(relay_) << socket_.string();
        std::ofstream(vdisplay::gamescope::ei_socket_file()) << socket_.string();
    }
    const fs::path& relay() const { return relay_; }

    // Accepts the injector's connection (up to 10 s), plays the handshake
    // and offers a resumed keyboard.
    bool serve(sxtest::LogCapture& log, std::size_t resumed_before) {
        pollfd p{listener_.get(), POLLIN, 0};
        if (::poll(&p, 1, 10'000) != 1) return false;
        server_.emplace(UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)));
        server_->handshake();
        const std::uint64_t seat = kConnection + 1, dev = kConnection + 2;
        server_->send(msg(kConnection, 1, {lo(seat), hi(seat), 1}));    // seat
        server_->send(str_msg(seat, 2, {0x20, 0}, "ei_keyboard", {}));  // capability
        server_->send(msg(seat, 3, {}));                                // done
        if (!server_->next()) return false;                             // bind
        server_->send(msg(seat, 4, {lo(dev), hi(dev), 1}));             // device
        server_->send(str_msg(dev, 5, {lo(kKeyboard), hi(kKeyboard)}, "ei_keyboard", {1}));
        server_->send(msg(dev, 6, {}));    // done
        server_->send(msg(dev, 7, {11}));  // resumed
        return eitest::wait_log(log, "libei: device RESUMED", resumed_before + 1);
    }
    // The evdev codes of the keys pressed on this server's keyboard.
    std::vector<std::uint32_t> keys_pressed() {
        std::vector<std::uint32_t> keys;
        if (!server_) return keys;
        while (auto r = server_->next_within(300ms)) {
            if (r->object != kKeyboard || r->opcode != 1 || r->body.size() < 8) continue;
            std::uint32_t key, state;
            std::memcpy(&key, r->body.data(), 4);
            std::memcpy(&state, r->body.data() + 4, 4);
            if (state == 1) keys.push_back(key);
        }
        return keys;
    }

  private:
    static constexpr std::uint64_t kKeyboard = kConnection + 3;
    fs::path socket_;
    fs::path relay_;
    UniqueFd listener_;
    std::optional<ScriptedServer> server_;
};

// Two sessions, each streaming a gamescope of its own: each client's keys
// reach its own gamescope only, though the shared relay file names the
// newest one.
TEST(EiSession, EachSessionsKeysReachItsOwnGamescopeOnly) {
    sxtest::LogCapture log;
    sxtest::TempDir dir;
    sxtest::EnvGuard vars;
    vars.set("XDG_RUNTIME_DIR", dir.path().string());
    ServiceHooks hooks;
    hooks.choose = [] { return Backend::GamescopeEi; };
    auto service = InjectorService::start_with(std::move(hooks));

    StandInGamescope first(dir.path(), "1-1");
    auto first_route = std::make_shared<InputRoute>();
    first_route->set_eis_relay(first.relay());
    const auto first_client = service.sender().for_route(first_route);
    ASSERT_TRUE(first_client.send({InputEvent::MouseMove, 0, 1, 1, 0}).has_value());  // opens
    ASSERT_TRUE(first.serve(log, 0));

    StandInGamescope second(dir.path(), "1-2");
    auto second_route = std::make_shared<InputRoute>();
    second_route->set_eis_relay(second.relay());
    const auto second_client = service.sender().for_route(second_route);
    ASSERT_TRUE(second_client.send({InputEvent::MouseMove, 0, 1, 1, 0}).has_value());
    ASSERT_TRUE(second.serve(log, 1));

    // A session whose own output is not there yet sends nowhere.
    const auto starting = service.sender().for_route(std::make_shared<InputRoute>());
    ASSERT_TRUE(starting.send({InputEvent::KeyDown, 0x43, 0, 0, 0}).has_value());
    ASSERT_TRUE(first_client.send({InputEvent::KeyDown, 0x41, 0, 0, 0}).has_value());
    ASSERT_TRUE(second_client.send({InputEvent::KeyDown, 0x42, 0, 0, 0}).has_value());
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
    ASSERT_EQ(::poll(&p, 1, 10'000), 1);
    server.close();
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
    EXPECT_EQ(::recv(server.fd(), &b, 1, MSG_DONTWAIT), 0);
}

}  // namespace
