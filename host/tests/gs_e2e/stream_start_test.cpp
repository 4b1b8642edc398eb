// The first pings of a stream that replaces a running one, and junk floods
// at the media ports, against `serve --gamestream` in a forked child: the
// client pings the audio port right after its audio SETUP and the video port
// after PLAY, as the client library does, each holding its second ping until
// the host has answered the first.
#include <iostream>

#include "e2e_fixture.hpp"
#include "udp_flood.hpp"

namespace {

using namespace gse2e_test;
using namespace std::chrono_literals;
using gse2e::Bytes;

// Longer than a stream waits for its first ping: a host that missed the
// first ping answers only after the second, or never.
constexpr auto kHold = 12s;
// How long a stream goes on without a proven ping.
constexpr auto kPingDeadline = 4s;

const std::array<std::uint8_t, 16> kSecondKey = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0x06, 0x17,
                                                 0x28, 0x39, 0x4A, 0x5B, 0x6C, 0x7D, 0x8E, 0x9F};

class GsStreamStart : public GsEndToEnd {
  protected:
    // Launched, set up and playing, with pictures and sound arriving at
    // sockets that ping every 500 ms.
    void play() {
        ASSERT_NO_FATAL_FAILURE(launch(1, true));
        ASSERT_NO_FATAL_FAILURE(setup(true));
        ASSERT_EQ(rtsp("PLAY", kBase).status, 200) << host->log();
        video = std::make_unique<gse2e::UdpClient>(47998, video_ping, source);
        video->keep_pinging();
        const auto got = gather(*video, [](const std::vector<Bytes>& d) {
            return frames_of(d).contains(1) && frames_of(d).size() >= 5;
        });
        ASSERT_TRUE(frames_of(got).contains(1)) << "no video\n" << host->log();
        ASSERT_FALSE(
            gather(*audio_udp, [](const std::vector<Bytes>& d) { return d.size() >= 10; }).empty())
            << "no audio\n"
            << host->log();
    }

    // SETUP (its audio ping right after the audio SETUP), PLAY, then the
    // first video ping: each stream answers its first ping, the video
    // with frame 1, a keyframe.
    void play_again_heard_from_the_first_pings() {
        audio_hold = kHold;
        ASSERT_NO_FATAL_FAILURE(setup(true));
        ASSERT_EQ(rtsp("PLAY", kBase).status, 200) << host->log();
        const auto played = std::chrono::steady_clock::now();
        gse2e::UdpClient new_video(47998, video_ping, source);
        new_video.keep_pinging(kHold);
        auto first = first_picture(new_video, played, kHold + 10s);
        ASSERT_TRUE(first.after) << "no picture\n" << host->log();
        EXPECT_EQ(new_video.pings_before_answer(), 1u) << "the first video ping went unheard";
        const auto frames = gse2e::reassemble(first.datagrams, {});
        ASSERT_FALSE(frames.frames.empty());
        EXPECT_EQ(frames.frames.front().index, 1u);
        EXPECT_TRUE(frames.frames.front().keyframe);
        EXPECT_FALSE(
            gather(
                *audio_udp, [](const std::vector<Bytes>& d) { return !d.empty(); }, kHold + 10s)
                .empty())
            << "no audio\n"
            << host->log();
        EXPECT_EQ(audio_udp->pings_before_answer(), 1u) << "the first audio ping went unheard";
        // Recorded, not judged: the time from PLAY's answer to the first
        // whole picture.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*first.after).count();
        RecordProperty("time_to_first_picture_ms", static_cast<int>(ms));
        std::cout << "time to first picture after PLAY: " << ms << " ms\n";
    }

    std::unique_ptr<gse2e::UdpClient> video;
};

// The client leaves (its pings stop) and resumes a second later, while its
// streams still run: the resumed streams hear its first pings.
TEST_F(GsStreamStart, AResumeASecondAfterTheClientLeftHearsItsFirstPings) {
    ASSERT_NO_FATAL_FAILURE(pair());
    ASSERT_NO_FATAL_FAILURE(play());
    video.reset();
    audio_udp->stop_pinging();
    const auto left = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(left + 1s);
    const auto resumed = client->fetch("/resume?uniqueid=e2e&rikey=" + hex(kKey) +
                                           "&rikeyid=" + std::to_string(kKeyId) + "&corever=1",
                                       true);
    ASSERT_EQ(resumed.http_status, 200);
    ASSERT_NO_FATAL_FAILURE(expect_session_url(resumed.body, true));
    // Resumed within the pings' deadline: the old streams were running.
    EXPECT_EQ(count_of(host->log(), "resume — the replaced session's streams stop"), 1u)
        << host->log();
    ASSERT_NO_FATAL_FAILURE(play_again_heard_from_the_first_pings());
    EXPECT_EQ(count_of(host->log(), " ERROR "), 0u) << host->log();
}

// A second client launches while the first one streams on and keeps
// pinging: the second's streams hear its first pings, and the first
// client's pings take nothing back.
TEST_F(GsStreamStart, ASecondClientTakingOverIsHeardFromItsFirstPings) {
    ASSERT_NO_FATAL_FAILURE(pair());
    ASSERT_NO_FATAL_FAILURE(play());
    const auto first_video = std::move(video);
    const auto first_audio = std::move(audio_udp);
    ASSERT_NO_FATAL_FAILURE(pair_another_client("127.0.0.2", kSecondKey));
    ASSERT_NO_FATAL_FAILURE(launch(1, true));
    EXPECT_EQ(count_of(host->log(), "launch — the replaced session's streams stop"), 1u)
        << host->log();
    ASSERT_NO_FATAL_FAILURE(play_again_heard_from_the_first_pings());
    // The first client pings on, and gets nothing.
    first_video->drain_queued();
    first_audio->drain_queued();
    EXPECT_TRUE(first_video->drain(1500ms, 1).empty());
    EXPECT_TRUE(first_audio->drain_queued().empty());
    EXPECT_EQ(count_of(host->log(), " ERROR "), 0u) << host->log();
}

// Junk as fast as the loopback carries it, at both media ports, from a
// stranger's address (the launch's pings among it) and from the client's
// own, for longer than the pings' deadline: both streams go on, their
// pictures and sound keep coming, and they go on after the flood.
TEST_F(GsStreamStart, AJunkFloodNeitherEndsNorStallsTheStreams) {
    ASSERT_NO_FATAL_FAILURE(pair());
    ASSERT_NO_FATAL_FAILURE(play());
    auto stranger_junk = sxtest::junk_shapes(video_ping);
    stranger_junk.push_back(sxtest::ping_datagram(video_ping, 3));
    stranger_junk.push_back(sxtest::ping_datagram(audio_ping, 3));
    auto junk = sxtest::junk_shapes(video_ping);
    for (auto& shape : sxtest::junk_shapes(audio_ping)) junk.push_back(std::move(shape));
    std::optional<sxtest::UdpFlood> stranger, neighbour;
    stranger.emplace("127.0.0.3", std::vector<std::uint16_t>{47998, 48000}, stranger_junk);
    neighbour.emplace("127.0.0.1", std::vector<std::uint16_t>{47998, 48000}, junk);

    const auto start = std::chrono::steady_clock::now();
    const auto end = start + kPingDeadline + 3s;
    std::set<std::uint32_t> frames, late_frames;
    std::size_t audio_packets = 0, late_audio = 0;
    while (std::chrono::steady_clock::now() < end) {
        const bool late = std::chrono::steady_clock::now() > end - 2s;
        for (const auto f : frames_of(video->drain(100ms, 4096))) {
            frames.insert(f);
            if (late) late_frames.insert(f);
        }
        const auto sound = audio_udp->drain_queued().size();
        audio_packets += sound;
        if (late) late_audio += sound;
    }
    stranger->stop();
    neighbour->stop();
    const double rate = stranger->rate() + neighbour->rate();
    const std::uint64_t sent = stranger->sent() + neighbour->sent();
    RecordProperty("flood_per_second", static_cast<int>(rate));
    std::cout << "flood: " << static_cast<int>(rate) << " datagrams a second, " << frames.size()
              << " frames and " << audio_packets << " audio packets meanwhile\n";
    EXPECT_GE(sent, 200'000u) << "too small a flood to tell";
    EXPECT_FALSE(late_frames.empty()) << "the pictures stopped\n" << host->log();
    EXPECT_GT(late_audio, 0u) << "the sound stopped\n" << host->log();
    const auto log = host->log();
    EXPECT_EQ(count_of(log, "client pings stopped"), 0u) << log;
    EXPECT_EQ(count_of(log, "stream stopped"), 0u) << log;
    EXPECT_GE(gather(*video, [](const std::vector<Bytes>& d) { return frames_of(d).size() >= 10; })
                  .size(),
              10u);
}

}  // namespace
