// Scripted EIS servers for the injector's tests: messages built and read
// byte by byte over a socket, and a gamescope standing in with a listening
// EIS socket and the relay files its wrapper writes.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ei_test_util.hpp"
#include "log_capture.hpp"
#include "util/unique_fd.hpp"
#include "vdisplay/linux/gamescope_paths.hpp"

namespace eistest {

using strevalix_host::UniqueFd;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Plays an EIS server by composing wire messages by hand, so a test decides on every byte the
// client gets. msg() and str_msg() build messages, and ScriptedServer sends them over one
// connection and cuts the incoming stream into Requests. StandInGamescope adds a listening socket
// in front: it wraps the connection it accepts in a ScriptedServer, offers a keyboard and then
// reads back the keys pressed. Object ids on the server's side count up from kConnection.
inline constexpr std::uint64_t kConnection = 0xff00000000000000;

// The header takes 16 bytes: object id (8), total length (4) and opcode (4), in host byte order.
// The length includes the header, so a message with one word has length 20. A 64-bit argument is
// passed as two words.
inline std::vector<std::uint8_t> msg(std::uint64_t object, std::uint32_t opcode,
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

// lo and hi split a 64-bit value for msg(), low word first as a little-endian machine stores it.
// For kConnection + 1 they give 1 and 0xff000000.
inline std::uint32_t lo(std::uint64_t v) {
    return static_cast<std::uint32_t>(v);
}
inline std::uint32_t hi(std::uint64_t v) {
    return static_cast<std::uint32_t>(v >> 32);
}

// A request as the server reads it.
struct Request {
    std::uint64_t object;
    std::uint32_t opcode;
    std::vector<std::uint8_t> body;
    std::string text() const {  // the body as a string argument
        // A string is sent as its length, which counts the closing NUL, and then its bytes.
        // "ei_keyboard" has length 12, of which 11 characters are returned. A body too short for a
        // length, or a length of 0, gives an empty string.
        if (body.size() < 4) return {};
        std::uint32_t n;
        std::memcpy(&n, body.data(), 4);
        if (n == 0 || n + 4 > body.size()) return {};
        return std::string(reinterpret_cast<const char*>(body.data() + 4), n - 1);
    }
    // Gives 0 when fewer than 8 bytes are left at OFF, which looks the same as a real 0.
    std::uint64_t u64_at(std::size_t off) const {
        std::uint64_t v = 0;
        if (off + 8 <= body.size()) std::memcpy(&v, body.data() + off, 8);
        return v;
    }
};

// Holds the server's end and the bytes received but not yet parsed. Built without arguments, it
// makes a connected pair whose other end take_client() hands over, once; built from an accepted
// socket, it has no client end to give.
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

    // MSG_NOSIGNAL turns a vanished client into a failed check instead of a SIGPIPE that kills the
    // test program. ASSERT_EQ only leaves this function, so the caller carries on after a failure.
    void send(const std::vector<std::uint8_t>& bytes) {
        ASSERT_EQ(::send(server_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Sends the bytes and the descriptors in a single sendmsg. The kernel passes on duplicates, so
    // the caller still owns and closes its own.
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
    // Looks in the buffer before polling, since one recv may have brought several requests. The
    // deadline is fixed at the start, so a request arriving in pieces doesn't extend the wait. A
    // timeout, a closed peer and an error all give nullopt.
    std::optional<Request> next_within(std::chrono::milliseconds wait) {
        const auto end = std::chrono::steady_clock::now() + wait;
        for (;;) {
            if (buf_.size() >= 16) {
                std::uint32_t len;
                std::memcpy(&len, buf_.data() + 8, 4);
                // The length covers the header too: a request of 24 bytes leaves a body of 8. With
                // fewer bytes than that at hand, the loop goes on to receive more.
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
        // Sent even if the loop stopped on a timeout; whether the last returned request is the
        // finish tells the two cases apart.
        send(msg(0, 2, {7, lo(kConnection), hi(kConnection), 1}));  // connection
        return got;
    }

  private:
    UniqueFd server_;
    UniqueFd client_;
    std::vector<std::uint8_t> buf_;
};

inline std::vector<std::uint8_t> str_msg(std::uint64_t object, std::uint32_t opcode,
                                         std::initializer_list<std::uint32_t> before,
                                         const std::string& text,
                                         std::initializer_list<std::uint32_t> after) {
    std::vector<std::uint32_t> words(before);
    const auto n = static_cast<std::uint32_t>(text.size() + 1);
    words.push_back(n);
    std::string padded = text;
    // Pads with zeros to a multiple of 4, while n keeps the unpadded length. A text of 4 letters
    // has n = 5 and fills 8 bytes; "ei_keyboard" has n = 12 and needs no more than its NUL.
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
        relay_ = strevalix_host::vdisplay::gamescope::headless_files(session).relay;
        // The files are written after listen(), so whoever reads the path from them can already
        // connect. Each temporary stream is flushed and closed at the end of its statement.
        std::ofstream(relay_) << socket_.string();
        std::ofstream(strevalix_host::vdisplay::gamescope::ei_socket_file()) << socket_.string();
    }
    const fs::path& relay() const { return relay_; }

    // Whether an injector has connected, or connects within WAIT, and not
    // been served yet.
    bool knocked_within(std::chrono::milliseconds wait) {
        // Only polls, so the connection stays queued for serve() to accept.
        pollfd p{listener_.get(), POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
    }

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
        // The device is offered only after the client has answered the seat. Any request is taken
        // as that answer; its content is not checked.
        if (!server_->next()) return false;                             // bind
        server_->send(msg(seat, 4, {lo(dev), hi(dev), 1}));             // device
        server_->send(str_msg(dev, 5, {lo(kKeyboard), hi(kKeyboard)}, "ei_keyboard", {1}));
        server_->send(msg(dev, 6, {}));    // done
        server_->send(msg(dev, 7, {11}));  // resumed
        // RESUMED_BEFORE is the number of such log lines before this call: with 2 already logged,
        // the wait is for 3. Count them before serving, or a line from an earlier connection is
        // mistaken for this one.
        return eitest::wait_log(log, "libei: device RESUMED", resumed_before + 1);
    }
    // The evdev codes of the keys pressed on this server's keyboard.
    std::vector<std::uint32_t> keys_pressed() {
        std::vector<std::uint32_t> keys;
        if (!server_) return keys;
        // Reads until 300 ms pass without a request, and each request starts that time anew.
        // Releases and requests for other objects are consumed and dropped, so a second call
        // reports only later presses.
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
    // Must differ from the seat and device ids in serve(), which take kConnection + 1 and + 2.
    static constexpr std::uint64_t kKeyboard = kConnection + 3;
    fs::path socket_;
    fs::path relay_;
    UniqueFd listener_;
    std::optional<ScriptedServer> server_;
};

}  // namespace eistest
