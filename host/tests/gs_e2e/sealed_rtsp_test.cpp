// RTSP through the real host with a device that shares the client's
// address: its plain set-up and one sealed under a key of its own get
// nothing back while the client's sealed set-up and stream go on, and idle
// connections it holds neither outlast 2 s nor keep the client's requests
// out. The host runs in a forked child in this test's private network
// namespace.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "e2e_fixture.hpp"
#include "rtsp/sealed_peer.hpp"

namespace {

using namespace gse2e_test;
using namespace std::chrono_literals;
using gse2e::Bytes;

constexpr const char* kSealedBase = "rtspenc://127.0.0.1:48010";

// The device's SETUP of every stream and its PLAY, plain and sealed under
// `key` from request number `seq` on: what came back for each.
std::vector<gse2e::RawExchange> device_tries(const std::array<std::uint8_t, 16>& key,
                                             std::uint32_t seq) {
    std::vector<gse2e::RawExchange> out;
    std::vector<std::string> requests;
    for (const char* stream : {"video/0/0", "audio/0/0", "control/13/0"}) {
        requests.push_back(
            gse2e::rtsp_request_text("SETUP", std::string(kSealedBase) + "/streamid=" + stream, 1));
    }
    requests.push_back(gse2e::rtsp_request_text("PLAY", std::string(kSealedBase) + "/", 2));
    for (const auto& text : requests) {
        out.push_back(gse2e::rtsp_raw(text));
        out.push_back(gse2e::rtsp_raw(sxtest::seal_request(text, key, seq++)));
    }
    return out;
}

TEST_F(GsEndToEnd, ADeviceOnTheClientsAddressCannotTakeASealedSetUp) {
    ASSERT_NO_FATAL_FAILURE(pair());
    ASSERT_NO_FATAL_FAILURE(launch(1, true));
    auto wrong = kKey;
    wrong[5] ^= 0x40;
    for (const auto& r : device_tries(wrong, 1)) {
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.bytes, "") << "the host answered the device";
    }
    ASSERT_NO_FATAL_FAILURE(setup(true));
    ASSERT_EQ(rtsp("PLAY", kBase).status, 200) << host->log();
    gse2e::UdpClient video(47998, video_ping);
    auto& audio = *audio_udp;
    const auto enough = [](const std::vector<Bytes>& got) { return got.size() >= 20; };
    ASSERT_GE(gather(video, enough).size(), 20u) << host->log();
    ASSERT_GE(gather(audio, enough).size(), 20u) << host->log();
    // Again while the client streams: nothing for the device, and the
    // streams stay with the client.
    for (const auto& r : device_tries(wrong, 100)) {
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.bytes, "");
    }
    video.drain_queued();
    audio.drain_queued();
    EXPECT_GE(gather(video, enough).size(), 20u) << host->log();
    EXPECT_GE(gather(audio, enough).size(), 20u) << host->log();
    const auto log = host->log();
    EXPECT_EQ(count_of(log, "RTSP request not sealed under the launch key"), 8u) << log;
    EXPECT_EQ(count_of(log, "RTSP request does not open under the launch key"), 8u) << log;
    EXPECT_EQ(count_of(log, "RTSP PLAY — starting video stream"), 1u) << log;
    EXPECT_EQ(count_of(log, "stream stopped"), 0u) << log;
}

// A connection to 127.0.0.1:48010 that sends nothing.
int idle_connection() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(48010);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return fd;
}

TEST_F(GsEndToEnd, IdleConnectionsOfTheClientsAddressNeitherLastNorLockItOut) {
    ASSERT_NO_FATAL_FAILURE(pair());
    ASSERT_NO_FATAL_FAILURE(launch(1, true));
    ASSERT_NO_FATAL_FAILURE(setup(true));
    // A connection without a request is closed 2 s after it opened, long
    // before the receive timeout of each read.
    const auto opened = std::chrono::steady_clock::now();
    const auto silent = gse2e::rtsp_raw("");
    const auto held = std::chrono::steady_clock::now() - opened;
    EXPECT_TRUE(silent.closed);
    EXPECT_EQ(silent.bytes, "");
    EXPECT_GE(held, 2s);
    EXPECT_LT(held, 12s);

    // Two idle connections from the client's address, opened again the
    // instant the host closes one; the client's PLAYs go on across several
    // of their 2 s lives. They are open (queued for the host's accept)
    // before the client's first.
    std::atomic<bool> stop{false};
    std::atomic<bool> open{false};
    std::atomic<int> reopened{0};
    std::thread holder([&] {
        int idle[2] = {idle_connection(), idle_connection()};
        open = true;
        while (!stop) {
            pollfd p[2] = {{idle[0], POLLIN, 0}, {idle[1], POLLIN, 0}};
            if (::poll(p, 2, 10) <= 0) continue;
            for (std::size_t i = 0; i < 2; ++i) {
                if (p[i].revents == 0) continue;
                ::close(idle[i]);
                idle[i] = idle_connection();
                ++reopened;
            }
        }
        for (const int fd : idle) ::close(fd);
    });
    while (!open) std::this_thread::sleep_for(1ms);
    int answered = 0;
    for (int i = 0; i < 40; ++i) {
        answered += rtsp("PLAY", kBase).status == 200;
        std::this_thread::sleep_for(150ms);
    }
    stop = true;
    holder.join();
    EXPECT_EQ(answered, 40) << host->log();
    EXPECT_GE(reopened.load(), 2);
}

}  // namespace
