// `serve --gamestream` end to end against a client written from the
// protocol: pairing with the PIN handed over on the management API, the
// app list, a launch, RTSP in Moonlight's order with one connection per
// request, the video stream reassembled (packets erased and rebuilt from
// parity) and decoded, the audio decrypted and decoded, a forced keyframe,
// TEARDOWN and PLAY at once, the management stop, a refused PLAY and
// /cancel. The host runs in a forked child in this test's private network
// namespace.
#include <algorithm>
#include <iostream>

#include "control/enet_wire.hpp"
#include "e2e_fixture.hpp"

namespace {

using namespace gse2e_test;
using namespace std::chrono_literals;
using gse2e::Bytes;

TEST_F(GsEndToEnd, PairLaunchStreamRestartStopAndCancel) {
    ASSERT_NO_FATAL_FAILURE(pair());
    const auto info = client->fetch("/serverinfo?uniqueid=e2e", true);
    EXPECT_NE(info.body.find("<PairStatus>1</PairStatus>"), std::string::npos) << info.body;
    const auto apps = client->fetch("/applist?uniqueid=e2e", true);
    EXPECT_NE(apps.body.find("<App>"), std::string::npos) << apps.body;
    // As the client library asks: sealed RTSP.
    ASSERT_NO_FATAL_FAILURE(launch(1, true));
    ASSERT_NO_FATAL_FAILURE(setup(true));
    const auto play = rtsp("PLAY", kBase);
    ASSERT_EQ(play.status, 200) << host->log();

    const auto played = std::chrono::steady_clock::now();

    // Video: the picture through libx264, every third frame with a data
    // packet erased per block and rebuilt from parity.
    gse2e::UdpClient video(47998, video_ping);
    video.keep_pinging();
    auto& audio = *audio_udp;
    auto audio_gathered = std::async(std::launch::async, [&] {
        return gather(audio, [](const std::vector<Bytes>& got) { return got.size() >= 300; });
    });
    auto first = first_picture(video, played);
    const auto datagrams = gather(
        video, [&](const std::vector<Bytes>& got) { return frames_of(got).size() >= 45; }, 30s,
        std::move(first.datagrams));
    const auto audio_packets = audio_gathered.get();
    ASSERT_GE(frames_of(datagrams).size(), 45u) << host->log();
    std::set<std::uint32_t> erase;
    for (std::uint32_t f = 0; f < 60; f += 3) erase.insert(f);
    const auto assembled = gse2e::reassemble(datagrams, erase);
    EXPECT_TRUE(assembled.faults.empty()) << assembled.faults.front();
    // Only the frame cut off by the end of the gathering may be incomplete.
    EXPECT_LE(assembled.lost.size(), 1u);
    unsigned rebuilt = 0;
    for (const auto& f : assembled.frames) rebuilt += f.rebuilt;
    EXPECT_GE(rebuilt, 10u);
    ASSERT_FALSE(assembled.frames.empty());
    // The client takes the stream's first frame: number 1, a keyframe.
    EXPECT_EQ(assembled.dropped_early, 0u);
    EXPECT_EQ(assembled.frames.front().index, 1u);
    EXPECT_TRUE(assembled.frames.front().keyframe);
    // Recorded, not judged: the time from PLAY's reply to the first whole
    // frame, the stream's wait for the first ping included.
    ASSERT_TRUE(first.after);
    const auto first_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(*first.after).count();
    RecordProperty("time_to_first_picture_ms", static_cast<int>(first_ms));
    std::cout << "time to first picture: " << first_ms << " ms\n";
    // Only the first: keyframes come when asked for.
    EXPECT_EQ(std::count_if(assembled.frames.begin(), assembled.frames.end(),
                            [](const gse2e::VideoFrame& f) { return f.keyframe; }),
              1);
    std::string error;
    const auto pictures = gse2e::decode_h264(assembled.frames, error);
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_GE(pictures.size() + 2, assembled.frames.size());
    for (const auto& p : pictures) {
        ASSERT_EQ(p.width, 640);
        ASSERT_EQ(p.height, 360);
        std::string why;
        EXPECT_TRUE(shows_band(p, why)) << why;
    }

    // Audio, encrypted as asked: every packet decrypts and decodes to the
    // two tones.
    std::vector<Bytes> opus;
    for (const auto& d : audio_packets) {
        const auto p = gse2e::parse_audio(d);
        ASSERT_TRUE(p);
        ASSERT_EQ(p->payload_type, 97);
        auto plain = gse2e::decrypt_audio(kKey, static_cast<std::uint32_t>(kKeyId), *p);
        ASSERT_TRUE(plain) << "packet " << p->seq << " does not decrypt";
        opus.push_back(std::move(*plain));
    }
    const auto pcm = gse2e::decode_opus(opus, {}, error);
    ASSERT_TRUE(error.empty()) << error;
    // Skip the encoder's start-up.
    const std::vector<float> steady(pcm.begin() + static_cast<long>(pcm.size() / 4), pcm.end());
    const auto left = gse2e::tone_of(steady, 2, 0), right = gse2e::tone_of(steady, 2, 1);
    EXPECT_NEAR(left.hz, gse2e::kLeftHz, 50);
    EXPECT_NEAR(right.hz, gse2e::kRightHz, 100);
    EXPECT_GT(left.rms, 0.15);

    // A keyframe forced through the management API comes within a few
    // frames of the request (what queued before it is drained first).
    std::uint32_t newest = *frames_of(datagrams).rbegin();
    const auto backlog = video.drain_queued();
    if (!backlog.empty()) newest = std::max(newest, *frames_of(backlog).rbegin());
    const auto idr = mgmt("POST", "/session/idr");
    EXPECT_EQ(idr.code, "202") << idr.body;
    const auto is_key_after = [newest](const gse2e::VideoFrame& f) {
        return f.keyframe && f.index > newest;
    };
    const auto after =
        gather(video, [](const std::vector<Bytes>& got) { return frames_of(got).size() >= 30; });
    const auto later = gse2e::reassemble(after, {});
    EXPECT_TRUE(std::any_of(later.frames.begin(), later.frames.end(), is_key_after))
        << "no keyframe after the request";
    EXPECT_EQ(count_of(host->log(), "keyframe"), 0u) << "the request logs nothing";

    // TEARDOWN and PLAY at once: both streams start again, for sockets of
    // the client's that are new (the old ones fall silent, or their pings
    // would take the new streams back).
    video.stop_pinging();
    audio.stop_pinging();
    EXPECT_EQ(rtsp("TEARDOWN", kBase).status, 200);
    EXPECT_EQ(rtsp("PLAY", kBase).status, 200);
    gse2e::UdpClient video2(47998, video_ping), audio2(48000, audio_ping);
    video2.keep_pinging();
    audio2.keep_pinging();
    const auto again = gather(video2, [](const std::vector<Bytes>& got) {
        return frames_of(got).contains(1) && frames_of(got).size() >= 5;
    });
    EXPECT_TRUE(frames_of(again).contains(1)) << "no new video stream\n" << host->log();
    // The new stream, too, starts at frame 1 with a keyframe.
    const auto restarted = gse2e::reassemble(again, {});
    EXPECT_EQ(restarted.dropped_early, 0u);
    ASSERT_FALSE(restarted.frames.empty()) << host->log();
    EXPECT_EQ(restarted.frames.front().index, 1u);
    EXPECT_TRUE(restarted.frames.front().keyframe);
    EXPECT_FALSE(
        gather(audio2, [](const std::vector<Bytes>& got) { return got.size() >= 20; }).empty());
    EXPECT_TRUE(host->wait_for("video stream stopped", 10s));

    // The management stop ends both threads and the launch.
    const auto stop = mgmt("DELETE", "/session");
    EXPECT_EQ(stop.code, "204") << stop.body;
    EXPECT_TRUE(sxtest::wait_until(
        [&] {
            const auto log = host->log();
            return count_of(log, "video stream stopped") == 2 &&
                   count_of(log, "audio stream stopped") == 2;
        },
        15s, 50ms))
        << host->log();
    EXPECT_EQ(count_of(host->log(), "management API: session stopped"), 1u);
    const auto status = mgmt("GET", "/status");
    EXPECT_EQ(status.code, "200");
    EXPECT_NE(status.body.find("\"session\":null"), std::string::npos) << status.body;
    EXPECT_EQ(mgmt("POST", "/session/idr").code, "409");
    // Without a launch no key opens the sealed PLAY: it goes unanswered.
    const auto late = rtsp("PLAY", kBase);
    EXPECT_EQ(late.curl_code, -1);
    EXPECT_EQ(late.status, 0);
    const auto cancel = client->fetch("/cancel?uniqueid=e2e", true);
    EXPECT_EQ(cancel.http_status, 200);
    EXPECT_NE(cancel.body.find("<cancel>1</cancel>"), std::string::npos) << cancel.body;
    EXPECT_EQ(host->log().find(" ERROR "), std::string::npos) << host->log();
}

// Strangers' pings from the client's own address, the bare word and a wrong
// payload, neither take the video and audio nor end them; the client's ping
// from a new port takes them over (a NAT rebinding), and the port it left
// closing ends nothing.
TEST_F(GsEndToEnd, ForgedPingsNeitherTakeNorEndTheStreams) {
    ASSERT_NO_FATAL_FAILURE(pair());
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(setup(true));
    ASSERT_EQ(rtsp("PLAY", kBase).status, 200);
    struct Plane {
        std::uint16_t port;
        std::string payload;
        gse2e::UdpClient bare, wrong;
        std::unique_ptr<gse2e::UdpClient> client;
        Plane(std::uint16_t p, const std::string& ping)
            : port(p), payload(ping), bare(p, ""), wrong(p, std::string(16, '0')) {}
        // The strangers ping along with the client until the stream answers.
        bool answered(const gse2e::UdpClient& c) const {
            for (int i = 0; i < 200; ++i) {
                bare.ping();
                wrong.ping();
                c.ping();
                if (!c.drain(100ms, 20).empty()) return true;
            }
            return false;
        }
    };
    Plane planes[] = {{47998, video_ping}, {48000, audio_ping}};
    planes[0].client = std::make_unique<gse2e::UdpClient>(47998, video_ping);
    // The socket the client pinged the audio port from since its SETUP,
    // pinging from here on with the strangers alone.
    audio_udp->stop_pinging();
    planes[1].client = std::move(audio_udp);
    for (auto& p : planes) {
        ASSERT_TRUE(p.answered(*p.client)) << p.port << "\n" << host->log();
    }
    for (auto& p : planes) {
        SCOPED_TRACE(p.port);
        auto rebound = std::make_unique<gse2e::UdpClient>(p.port, p.payload);
        ASSERT_TRUE(p.answered(*rebound)) << "the client's new port got nothing\n" << host->log();
        EXPECT_TRUE(p.bare.drain_queued().empty());
        EXPECT_TRUE(p.wrong.drain_queued().empty());
        p.client->drain_queued();
        EXPECT_GE(rebound->drain(2s, 20).size(), 20u);
        EXPECT_TRUE(p.client->drain_queued().empty()) << "the old port still gets the stream";
        rebound.reset();  // port-unreachable from here on
        std::this_thread::sleep_for(500ms);
        gse2e::UdpClient back(p.port, p.payload);
        EXPECT_TRUE(p.answered(back)) << "the stream ended at the closed port\n" << host->log();
    }
    const auto log = host->log();
    EXPECT_EQ(count_of(log, "client endpoint moved"), 4u) << log;
    EXPECT_EQ(count_of(log, "client unreachable"), 0u) << log;
    EXPECT_EQ(count_of(log, "stream stopped"), 0u) << log;
}

// Each video packet dropped with a chance of 5 %: every frame is rebuilt
// from parity to the exact bytes of the synthetic picture (rawvideo labelled
// AV1), or counted lost; none is corrupt.
class GsEndToEndLossy : public GsEndToEnd {
  protected:
    void SetUp() override { start({{"STREVALIX_VIDEO_DROP", "5"}}); }
};

TEST_F(GsEndToEndLossy, DroppedPacketsAreRebuiltOrTheFrameCountedLost) {
    ASSERT_NO_FATAL_FAILURE(pair());
    ASSERT_NO_FATAL_FAILURE(launch());
    std::string body = kAnnounce;
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"Wd:640", "Wd:160"},
             {"Ht:360", "Ht:90"},
             {"bitStreamFormat:0", "bitStreamFormat:2"}}) {
        body.replace(body.find(from), from.size(), to);
    }
    ASSERT_NO_FATAL_FAILURE(setup(true, body));
    ASSERT_EQ(rtsp("PLAY", kBase).status, 200);
    gse2e::UdpClient video(47998, video_ping);
    const auto datagrams =
        gather(video, [](const std::vector<Bytes>& got) { return frames_of(got).size() >= 60; });
    const auto assembled = gse2e::reassemble(datagrams, {});
    EXPECT_TRUE(assembled.faults.empty()) << assembled.faults.front();
    unsigned rebuilt = 0;
    for (const auto& f : assembled.frames) {
        rebuilt += f.rebuilt;
        std::string why;
        EXPECT_TRUE(gse2e::is_synthetic_picture(f.payload, 160, 90, why))
            << "frame " << f.index << ": " << why;
    }
    EXPECT_GT(rebuilt, 10u) << "nothing was dropped";
    ASSERT_FALSE(assembled.frames.empty());
    EXPECT_GE(assembled.frames.size(), 3 * assembled.lost.size()) << "most frames come through";
}

// 5.1 audio: every four data packets carry two parity packets; one erased
// packet per block is rebuilt from them byte for byte, and the whole stream
// decrypts and decodes to the tones of the first two channels.
TEST_F(GsEndToEnd, SurroundAudioPacketsAreRebuiltFromParity) {
    ASSERT_NO_FATAL_FAILURE(pair());
    ASSERT_NO_FATAL_FAILURE(launch());
    std::string body = kAnnounce;
    body.replace(body.find("numChannels:2"), 13, "numChannels:6");
    ASSERT_NO_FATAL_FAILURE(setup(true, body));
    ASSERT_EQ(rtsp("PLAY", kBase).status, 200);
    const auto datagrams =
        gather(*audio_udp, [](const std::vector<Bytes>& got) { return got.size() >= 600; });
    std::map<std::uint16_t, gse2e::AudioPacket> data;
    std::map<std::uint16_t, std::array<Bytes, 2>> parity;  // by base sequence
    for (const auto& d : datagrams) {
        const auto p = gse2e::parse_audio(d);
        ASSERT_TRUE(p);
        if (p->payload_type == 97) {
            data[p->seq] = *p;
        } else {
            ASSERT_EQ(p->payload_type, 127);
            ASSERT_GE(p->payload.size(), 12u);
            const auto shard = p->payload[0];
            const auto base = static_cast<std::uint16_t>(p->payload[2] << 8 | p->payload[3]);
            ASSERT_LT(shard, 2);
            EXPECT_EQ(base % 4, 0);
            EXPECT_EQ(p->seq, base + 4 + shard);
            parity[base][shard].assign(p->payload.begin() + 12, p->payload.end());
        }
    }
    unsigned rebuilt = 0;
    for (const auto& [base, shards] : parity) {
        std::array<Bytes, 4> ct;
        bool whole = !shards[0].empty();
        for (std::uint16_t i = 0; i < 4 && whole; ++i) {
            const auto found = data.find(static_cast<std::uint16_t>(base + i));
            whole = found != data.end();
            if (whole) ct[i] = found->second.payload;
        }
        if (!whole) continue;
        const int lost = rebuilt % 4;
        const Bytes erased = ct[static_cast<std::size_t>(lost)];
        ct[static_cast<std::size_t>(lost)].assign(erased.size(), 0);
        EXPECT_EQ(gse2e::rebuild_audio(ct, lost, shards[0]), erased) << "block " << base;
        ++rebuilt;
    }
    EXPECT_GE(rebuilt, 50u);
    std::vector<Bytes> opus;
    for (const auto& [seq, p] : data) {
        auto plain = gse2e::decrypt_audio(kKey, static_cast<std::uint32_t>(kKeyId), p);
        ASSERT_TRUE(plain) << "packet " << seq << " does not decrypt";
        opus.push_back(std::move(*plain));
    }
    std::string error;
    const auto pcm = gse2e::decode_opus(opus, {6, 4, 2, {0, 1, 2, 3, 4, 5}}, error);
    ASSERT_TRUE(error.empty()) << error;
    const std::vector<float> steady(pcm.begin() + static_cast<long>(pcm.size() / 4), pcm.end());
    EXPECT_NEAR(gse2e::tone_of(steady, 6, 0).hz, gse2e::kLeftHz, 50);
    EXPECT_NEAR(gse2e::tone_of(steady, 6, 1).hz, gse2e::kRightHz, 100);
    EXPECT_LT(gse2e::tone_of(steady, 6, 4).rms, 0.05);
}

// A control message: type and payload length (little-endian), payload.
Bytes control_message(std::uint16_t type, const Bytes& payload) {
    Bytes out = {static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(type >> 8),
                 static_cast<std::uint8_t>(payload.size()),
                 static_cast<std::uint8_t>(payload.size() >> 8)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// An input message: big-endian size, the magic (little-endian), the event.
Bytes input_message(std::uint32_t magic, const Bytes& event) {
    const std::uint32_t size = static_cast<std::uint32_t>(4 + event.size());
    Bytes payload = {
        static_cast<std::uint8_t>(size >> 24),  static_cast<std::uint8_t>(size >> 16),
        static_cast<std::uint8_t>(size >> 8),   static_cast<std::uint8_t>(size),
        static_cast<std::uint8_t>(magic),       static_cast<std::uint8_t>(magic >> 8),
        static_cast<std::uint8_t>(magic >> 16), static_cast<std::uint8_t>(magic >> 24)};
    payload.insert(payload.end(), event.begin(), event.end());
    return control_message(0x0206, payload);
}

// The control channel, sealed as DESCRIBE asks: a CONNECT without the
// connect data SETUP handed out draws nothing; the start messages, keys,
// pointer and a button reach the injector in order, once each even when a
// second connection replays one; an unsealed message does not; a pad's
// arrival fails once (no uinput here) with its ERROR.
TEST_F(GsEndToEnd, ControlChannelCarriesSealedInputAndAPadArrival) {
    ASSERT_NO_FATAL_FAILURE(pair());
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(setup(true));
    ASSERT_TRUE(sealed_control) << "the host does not ask for a sealed control stream";
    ASSERT_EQ(rtsp("PLAY", kBase).status, 200);
    gse2e::UdpClient video(47998, video_ping);
    video.keep_pinging();
    EXPECT_FALSE(
        gather(video, [](const std::vector<Bytes>& got) { return got.size() >= 10; }).empty());

    {
        gse2e::ControlClient stranger(kKey);
        EXPECT_FALSE(stranger.connect(1500ms, connect_data + 1));
    }
    gse2e::ControlClient control(kKey);
    ASSERT_TRUE(control.connect(10s, connect_data)) << host->log();
    control.send(control_message(0x0305, {0, 0}));           // START A
    control.send(control_message(0x0307, {0, 0, 0, 0x0a}));  // START B
    const Bytes key_a = {0, 0x41, 0x80, 0x01, 0, 0};
    control.send_raw(input_message(3, key_a), 1);  // unsealed: never acted on
    control.send(input_message(3, key_a));
    control.send(input_message(4, key_a));
    control.send(input_message(7, {0x00, 0x05, 0xFF, 0xFD}));  // relative move 5, -3
    control.send(input_message(8, {0x01}));
    control.send(input_message(0x55000004, {0, 1, 0, 0}));  // pad 0 arrives
    control.send(input_message(0x55000004, {1, 1, 0, 0}));  // pad 1: no second attempt
    control.service(300ms);

    const std::vector<std::string> injected = {
        "injected kind=0 a=65 b=0 c=0 d=1", "injected kind=1 a=65 b=0 c=0 d=1",
        "injected kind=2 a=0 b=5 c=-3 d=0", "injected kind=4 a=1 b=0 c=0 d=0"};
    ASSERT_TRUE(host->wait_for(injected.back(), 15s)) << host->log();
    gse2e::ControlClient replayer(kKey);
    ASSERT_TRUE(replayer.connect(10s, connect_data)) << host->log();
    replayer.send_raw(gse2e::seal_control(kKey, 2, input_message(3, key_a)));
    replayer.service(300ms);
    const Bytes key_b = {0, 0x42, 0x80, 0x01, 0, 0};
    control.send(input_message(3, key_b));
    ASSERT_TRUE(host->wait_for("injected kind=0 a=66", 15s)) << host->log();
    const std::string log = host->log();
    std::size_t at = 0;
    for (const auto& line : injected) {
        const auto found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " missing or out of order\n" << log;
        at = found;
        EXPECT_EQ(count_of(log, line), 1u) << line;
    }
    EXPECT_EQ(count_of(log,
                       "control: GCM scheme locked in scheme=Scheme { key_rev: false, nonce: "
                       "V2 { seq_be: false, marker: [67, 67] }, tag_first: true, aad: false }"),
              1u)
        << log;
    EXPECT_EQ(count_of(log, "control: IDR request → keyframe ty=0x0305"), 1u) << log;
    EXPECT_EQ(count_of(log, "virtual gamepad creation failed — controller input disabled"), 1u)
        << log;
    EXPECT_EQ(count_of(log, "control: GCM decrypt failed"), 0u) << log;
    // The host acknowledges the client's leaving but keeps the connection
    // for ENet's timeout: anyone can forge a DISCONNECT.
    EXPECT_TRUE(control.disconnect());
    EXPECT_EQ(count_of(host->log(), "control: client disconnected"), 0u) << host->log();
}

// A client that stops closes its control connection and stops pinging; one
// that vanishes just stops pinging. Either way its streams end once its
// pings have stopped for their deadline, and a resume, with stream secrets
// of its own, streams again at once from frame 1.
TEST_F(GsEndToEnd, AClientThatLeftResumesWithStreamsOfItsOwn) {
    ASSERT_NO_FATAL_FAILURE(pair());
    ASSERT_NO_FATAL_FAILURE(launch(1, true));
    ASSERT_NO_FATAL_FAILURE(setup(true));
    ASSERT_EQ(rtsp("PLAY", kBase).status, 200);
    const auto streams_stopped = [&](std::size_t n) {
        return sxtest::wait_until(
            [&] {
                const auto log = host->log();
                return count_of(log, "video stream stopped") == n &&
                       count_of(log, "audio stream stopped") == n &&
                       count_of(log, "video: client pings stopped") == n &&
                       count_of(log, "audio: client pings stopped") == n;
            },
            30s, 50ms);
    };
    // Plays until both streams come, pinging (the audio since its SETUP);
    // the pings stop as it returns.
    const auto play_a_while = [&] {
        gse2e::UdpClient video(47998, video_ping);
        video.keep_pinging();
        auto& audio = *audio_udp;
        const auto got = gather(video, [](const std::vector<Bytes>& d) {
            return frames_of(d).contains(1) && frames_of(d).size() >= 5;
        });
        const auto frames = gse2e::reassemble(got, {});
        ASSERT_FALSE(frames.frames.empty()) << "no stream\n" << host->log();
        EXPECT_EQ(frames.frames.front().index, 1u);
        EXPECT_TRUE(frames.frames.front().keyframe);
        EXPECT_FALSE(
            gather(audio, [](const std::vector<Bytes>& d) { return d.size() >= 10; }).empty());
        audio.stop_pinging();
    };
    const auto resume = [&] {
        const std::string old_ping = video_ping;
        const auto resumed = client->fetch("/resume?uniqueid=e2e&rikey=" + hex(kKey) +
                                               "&rikeyid=" + std::to_string(kKeyId) + "&corever=1",
                                           true);
        ASSERT_EQ(resumed.http_status, 200);
        ASSERT_NE(resumed.body.find("<resume>1</resume>"), std::string::npos) << resumed.body;
        ASSERT_NO_FATAL_FAILURE(expect_session_url(resumed.body, true));
        ASSERT_NO_FATAL_FAILURE(setup(true));
        EXPECT_NE(video_ping, old_ping);
        ASSERT_EQ(rtsp("PLAY", kBase).status, 200);
    };
    {
        gse2e::ControlClient control(kKey);
        ASSERT_TRUE(control.connect(10s, connect_data)) << host->log();
        control.send(control_message(0x0305, {0, 0}));  // START A
        ASSERT_TRUE(host->wait_for("control: IDR request", 10s)) << host->log();
        ASSERT_NO_FATAL_FAILURE(play_a_while());
        EXPECT_TRUE(control.disconnect());
    }
    EXPECT_TRUE(streams_stopped(1)) << host->log();
    ASSERT_NO_FATAL_FAILURE(resume());

    // No control connection this time: the client vanishes without a word.
    ASSERT_NO_FATAL_FAILURE(play_a_while());
    EXPECT_TRUE(streams_stopped(2)) << host->log();
    ASSERT_NO_FATAL_FAILURE(resume());
    ASSERT_NO_FATAL_FAILURE(play_a_while());
    EXPECT_EQ(count_of(host->log(), "RTSP PLAY — starting video stream"), 3u) << host->log();
    EXPECT_EQ(count_of(host->log(), "RTSP PLAY — stream already running"), 0u) << host->log();
    EXPECT_EQ(count_of(host->log(), " ERROR "), 0u) << host->log();
}

// Forged DISCONNECTs and junk from the client's address, over the ports
// around its control connection's and every peer id and session, end
// neither the connection nor the streams: the video goes on, and the
// client's input still arrives.
TEST_F(GsEndToEnd, ForgedDatagramsFromTheClientsAddressEndNothing) {
    ASSERT_NO_FATAL_FAILURE(pair());
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(setup(true));
    ASSERT_EQ(rtsp("PLAY", kBase).status, 200);
    control_test::ForgedUdp forger;
    ASSERT_TRUE(forger.ready()) << "no raw socket in this namespace";
    gse2e::UdpClient video(47998, video_ping);
    video.keep_pinging();
    EXPECT_FALSE(
        gather(video, [](const std::vector<Bytes>& got) { return got.size() >= 10; }).empty());
    gse2e::ControlClient control(kKey);
    ASSERT_TRUE(control.connect(10s, connect_data)) << host->log();
    control.send(control_message(0x0305, {0, 0}));  // START A
    ASSERT_TRUE(host->wait_for("control: IDR request", 10s)) << host->log();
    const int port = control.local_port();
    ASSERT_NE(port, 0);
    Bytes junk(24);
    for (int from = std::max(49152, port - 300); from <= std::min(65535, port + 300); ++from) {
        for (std::uint16_t peer = 0; peer < 4; ++peer) {
            for (std::uint8_t session = 0; session < 4; ++session) {
                for (const bool reliable : {true, false}) {
                    auto d = control_test::peer_header(peer, session, reliable);
                    control_test::put_disconnect(d, reliable);
                    forger.send(d, static_cast<std::uint16_t>(from), 47999);
                }
                auto d = control_test::peer_header(peer, session);
                for (std::size_t i = 0; i < junk.size(); ++i) {
                    junk[i] = static_cast<std::uint8_t>(from * 31 + peer * 7 + session + i);
                }
                control_test::put_send_reliable(d, 0, 2, junk);
                control_test::put_send_reliable(d, 0, 3, junk);
                forger.send(d, static_cast<std::uint16_t>(from), 47999);
            }
        }
        if (from % 50 == 0) control.service(1ms);
    }
    control.send(input_message(3, {0, 0x41, 0x80, 0x01, 0, 0}));
    control.service(300ms);
    ASSERT_TRUE(host->wait_for("injected kind=0 a=65", 15s)) << host->log();
    video.drain_queued();
    EXPECT_GE(video.drain(2s, 20).size(), 20u) << "the video stopped\n" << host->log();
    EXPECT_EQ(count_of(host->log(), "control: client disconnected"), 0u) << host->log();
    EXPECT_EQ(count_of(host->log(), "video stream stopped"), 0u) << host->log();
}

// PLAY before any ANNOUNCE streams audio only: the keyframe route refuses,
// the management stop ends the audio thread.
TEST_F(GsEndToEnd, AudioOnlyStreamRefusesAKeyframeAndStops) {
    ASSERT_NO_FATAL_FAILURE(pair());
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(setup(false));
    ASSERT_EQ(rtsp("PLAY", kBase).status, 200);
    EXPECT_GE(
        gather(*audio_udp, [](const std::vector<Bytes>& got) { return got.size() >= 20; }).size(),
        20u);
    const auto idr = mgmt("POST", "/session/idr");
    EXPECT_EQ(idr.code, "409");
    EXPECT_NE(idr.body.find("no active video stream"), std::string::npos) << idr.body;
    EXPECT_EQ(mgmt("DELETE", "/session").code, "204");
    EXPECT_TRUE(host->wait_for("audio stream stopped", 15s)) << host->log();
    EXPECT_EQ(count_of(host->log(), "RTSP PLAY — starting video stream"), 0u);
}

// Unpairing the client mid-stream ends what it launched: both stream threads
// stop, and RTSP refuses the client from then on.
TEST_F(GsEndToEnd, UnpairingMidStreamEndsTheLaunch) {
    ASSERT_NO_FATAL_FAILURE(pair());
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(setup(true));
    ASSERT_EQ(rtsp("PLAY", kBase).status, 200);
    gse2e::UdpClient video(47998, video_ping);
    video.keep_pinging();
    auto& audio = *audio_udp;
    EXPECT_FALSE(
        gather(video, [](const std::vector<Bytes>& got) { return got.size() >= 20; }).empty());
    EXPECT_FALSE(
        gather(audio, [](const std::vector<Bytes>& got) { return got.size() >= 20; }).empty());
    const auto clients = mgmt("GET", "/clients");
    std::smatch found;
    const std::regex fingerprint("\"fingerprint\":\"([0-9a-f]{64})\"");
    ASSERT_TRUE(std::regex_search(clients.body, found, fingerprint)) << clients.body;
    const std::string fp = found[1];
    EXPECT_EQ(mgmt("DELETE", "/clients/" + fp).code, "204");
    EXPECT_TRUE(sxtest::wait_until(
        [&] {
            const auto log = host->log();
            return count_of(log, "video stream stopped") == 1 &&
                   count_of(log, "audio stream stopped") == 1;
        },
        15s, 50ms))
        << host->log();
    EXPECT_EQ(count_of(host->log(),
                       "management API: client unpaired fingerprint=" + fp + " session_ended=true"),
              1u)
        << host->log();
    EXPECT_EQ(rtsp("PLAY", kBase).status, 401);
    EXPECT_EQ(rtsp("SETUP", std::string(kBase) + "/streamid=video/0/0").status, 401);
    EXPECT_NE(mgmt("GET", "/status").body.find("\"session\":null"), std::string::npos);
    EXPECT_EQ(count_of(host->log(), "RTSP PLAY — starting video stream"), 1u);
}

// SIGTERM while both streams run: the threads end and the process exits 0.
TEST_F(GsEndToEnd, SigtermMidStreamEndsTheStreamsAndExitsZero) {
    ASSERT_NO_FATAL_FAILURE(pair());
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(setup(true));
    ASSERT_EQ(rtsp("PLAY", kBase).status, 200);
    gse2e::UdpClient video(47998, video_ping);
    video.keep_pinging();
    auto& audio = *audio_udp;
    EXPECT_FALSE(
        gather(video, [](const std::vector<Bytes>& got) { return got.size() >= 50; }).empty());
    EXPECT_FALSE(
        gather(audio, [](const std::vector<Bytes>& got) { return got.size() >= 20; }).empty());
    host->signal(SIGTERM);
    const auto status = host->wait_exit(30s);
    ASSERT_EQ(status, std::optional<int>(0)) << host->log();
    const auto log = host->log();
    EXPECT_EQ(count_of(log, "video stream stopped"), 1u) << log;
    EXPECT_EQ(count_of(log, "audio stream stopped"), 1u) << log;
}

}  // namespace
