// The deadline-bounded Unix connect: its outcomes against a live, a hung and
// a missing listener, and for paths no socket address holds.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "full_listener.hpp"
#include "util/unix_connect.hpp"

namespace {

using namespace strevalix_host;
using namespace std::chrono_literals;

// Returns an empty UniqueFd when any step fails. A failed socket() needs no check of its own,
// since bind() then fails on the invalid descriptor.
UniqueFd listen_at(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf() ends the path with a NUL even when it has to cut it, so the full structure size
    // can be passed to bind().
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), 4) != 0) {
        return UniqueFd();
    }
    return fd;
}

TEST(UnixConnect, ConnectsOrNamesTheCauseByTheDeadline) {
    sxtest::TempDir dir;
    const std::string live = (dir.path() / "live").string();
    const std::string hung = (dir.path() / "hung").string();
    auto listener = listen_at(live);
    ASSERT_TRUE(listener);
    sxtest::FullListener full(hung);
    ASSERT_TRUE(full.full());
    struct Case {
        const char* what;
        std::string path;
        int error;  // 0: connects
    };
    // The long path has 201 bytes against the 108 that sun_path holds on Linux. The explicit
    // length 8 keeps the embedded NUL, which a plain C string would end at.
    const Case cases[] = {
        {"a live listener", live, 0},
        {"a listener whose queue stays full", hung, ETIMEDOUT},
        {"no socket", (dir.path() / "missing").string(), ENOENT},
        {"a path longer than a socket address", "/" + std::string(200, 'x'), ENAMETOOLONG},
        {"an empty path", "", EINVAL},
        {"a path with a NUL", std::string("/tmp/a\0b", 8), EINVAL},
    };
    for (const auto& c : cases) {
        // Starts as an error of 0, which matches no expected outcome, so a result that was never
        // assigned cannot pass.
        UnixConnect r = std::unexpected(0);
        // The 10 s guard is far above the 200 ms deadline, so a slow machine does not fail the
        // test but an endless connect does.
        ASSERT_TRUE(sxtest::returns_within(
            10s, full, [&] { r = connect_unix(c.path, std::chrono::steady_clock::now() + 200ms); }))
            << c.what << ": the connect waited past its deadline";
        if (c.error == 0) {
            ASSERT_TRUE(r) << c.what << ": errno " << r.error();
            // The caller must get a descriptor in blocking mode, with close-on-exec set.
            EXPECT_EQ(::fcntl(r->get(), F_GETFL) & O_NONBLOCK, 0)
                << c.what << ": still non-blocking";
            EXPECT_NE(::fcntl(r->get(), F_GETFD) & FD_CLOEXEC, 0) << c.what;
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), c.error) << c.what;
        }
    }
}

// A listener that frees a place before the deadline is connected to.
TEST(UnixConnect, AQueueThatFreesUpBeforeTheDeadlineConnects) {
    sxtest::TempDir dir;
    const std::string path = (dir.path() / "busy").string();
    sxtest::FullListener busy(path);
    ASSERT_TRUE(busy.full());
    // Frees the queue after 100 ms, so the connect has to keep waiting on a full queue instead of
    // giving up at once.
    std::thread freeing([&] {
        std::this_thread::sleep_for(100ms);
        busy.drain();
    });
    auto r = connect_unix(path, std::chrono::steady_clock::now() + 20s);
    // Must come before the scope ends, because destroying a joinable std::thread terminates the
    // process.
    freeing.join();
    EXPECT_TRUE(r) << "errno " << (r ? 0 : r.error());
}

}  // namespace
