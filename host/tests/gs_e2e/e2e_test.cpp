// `serve --gamestream` end to end against a client written from the
// protocol: pairing with the PIN handed over on the management API, the
// app list, a launch, RTSP in Moonlight's order with one connection per
// request, the video stream reassembled (packets erased and rebuilt from
// parity) and decoded, the audio decrypted and decoded, a forced keyframe,
// TEARDOWN and PLAY at once, the management stop, a refused PLAY and
// /cancel. The host runs in a forked child in this test's private network
// namespace.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <future>
#include <numeric>
#include <regex>

#include "../mgmt/routes/pairing_client.hpp"
#include "env_guard.hpp"
#include "gs_client.hpp"
#include "host_child.hpp"
#include "host_process.hpp"
#include "process.hpp"

namespace {

using namespace std::chrono_literals;
using gse2e::Bytes;

constexpr const char* kUnified = "unified host: GameStream/Moonlight compat + native strevalix/1";
constexpr const char* kBase = "rtsp://127.0.0.1:48010";
const std::array<std::uint8_t, 16> kKey = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                           0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
constexpr std::int32_t kKeyId = -7;

const char* const kAnnounce =
    "v=0\r\n"
    "a=x-nv-video[0].clientViewportWd:640 \r\n"
    "a=x-nv-video[0].clientViewportHt:360 \r\n"
    "a=x-nv-video[0].maxFPS:30 \r\n"
    "a=x-nv-video[0].packetSize:1024 \r\n"
    "a=x-nv-vqos[0].bitStreamFormat:0 \r\n"
    "a=x-nv-vqos[0].fec.minRequiredFecPackets:2 \r\n"
    "a=x-nv-audio.surround.numChannels:2 \r\n"
    "a=x-nv-aqos.packetDuration:5 \r\n"
    // Audio encryption asked for.
    "a=x-nv-general.featureFlags:32 \r\n";

struct MgmtReply {
    std::string code;
    std::string body;
};

// A request to the management API with the bearer token, by curl.
MgmtReply mgmt(const std::string& method, const std::string& path, const std::string& json = "") {
    std::vector<std::string> argv = {"/usr/bin/curl",
                                     "-ksS",
                                     "--noproxy",
                                     "*",
                                     "--max-time",
                                     "20",
                                     "-X",
                                     method,
                                     "-H",
                                     std::string("Authorization: Bearer ") + gse2e::kMgmtToken,
                                     "-w",
                                     "\n%{http_code}"};
    if (!json.empty()) {
        argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data", json});
    }
    argv.push_back("https://127.0.0.1:47990/api/v1" + path);
    const auto r = sxtest::run(argv, sxtest::current_env());
    const auto cut = r.out.rfind('\n');
    if (cut == std::string::npos) return {"", r.out + r.err};
    return {r.out.substr(cut + 1), r.out.substr(0, cut)};
}

std::string hex(const std::array<std::uint8_t, 16>& key) {
    std::string out;
    for (const auto b : key) out += fmt::format("{:02x}", b);
    return out;
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Pings `udp` until datagrams come, then gathers until `enough` says so or
// `limit` passes.
std::vector<Bytes> gather(const gse2e::UdpClient& udp,
                          const std::function<bool(const std::vector<Bytes>&)>& enough,
                          std::chrono::milliseconds limit = 30s) {
    std::vector<Bytes> got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && !enough(got)) {
        if (got.empty()) udp.ping();
        auto more = udp.drain(100ms, 4096);
        got.insert(got.end(), std::make_move_iterator(more.begin()),
                   std::make_move_iterator(more.end()));
    }
    return got;
}

std::set<std::uint32_t> frames_of(const std::vector<Bytes>& datagrams) {
    std::set<std::uint32_t> out;
    for (const auto& d : datagrams) {
        if (d.size() >= 32) out.insert(gse2e::frame_index(d));
    }
    return out;
}

// The synthetic picture: a uniform background with one band of white rows
// (height / 20 of them). True when the decoded luma shows exactly that, or
// the background is too bright to tell the band apart.
bool shows_band(const gse2e::Picture& p, std::string& why) {
    std::vector<double> rows;
    for (int y = 0; y < p.height; ++y) {
        const auto* row = p.luma.data() + static_cast<std::ptrdiff_t>(y) * p.width;
        rows.push_back(std::accumulate(row, row + p.width, 0.0) / p.width);
    }
    auto sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    const double background = sorted[sorted.size() / 2];
    if (background > 190) return true;
    std::vector<int> bright;
    for (int y = 0; y < p.height; ++y) {
        if (rows[static_cast<std::size_t>(y)] > background + 30)
            bright.push_back(y);
        else if (std::abs(rows[static_cast<std::size_t>(y)] - background) > 8) {
            why = fmt::format("row {} is {} against a background of {}", y,
                              rows[static_cast<std::size_t>(y)], background);
            return false;
        }
    }
    const int want = p.height / 20;
    if (bright.empty() || std::abs(static_cast<int>(bright.size()) - want) > 3 ||
        bright.back() - bright.front() + 1 != static_cast<int>(bright.size())) {
        why = fmt::format("{} bright rows from {}, want one band of {}", bright.size(),
                          bright.empty() ? -1 : bright.front(), want);
        return false;
    }
    return true;
}

class GsEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override { start({}); }
    void start(const std::map<std::string, std::string>& env) {
        // Forked before this test starts any thread.
        host = std::make_unique<sxtest::HostProcess>(
            [this, env] { return gse2e::serve_child(cfg(), env); }, tmp.path() / "host.log");
        ASSERT_TRUE(host->wait_for(kUnified)) << host->log();
        const auto made =
            sxtest::run({"/usr/bin/openssl", "req", "-x509", "-nodes", "-days", "2", "-subj",
                         "/CN=e2e", "-newkey", "rsa:2048", "-keyout",
                         (tmp.path() / "c.key").string(), "-out", (tmp.path() / "c.crt").string()},
                        sxtest::current_env());
        ASSERT_EQ(made.status, 0) << made.err;
        client = std::make_unique<sxtest::PairingClient>("e2e", tmp.path() / "c.crt",
                                                         tmp.path() / "c.key");
        ASSERT_TRUE(sxtest::wait_until(
            [&] { return client->fetch("/serverinfo?uniqueid=e2e", false).http_status == 200; },
            30s, 50ms))
            << host->log();
    }
    void TearDown() override {
        if (host && host->running()) {
            host->signal(SIGTERM);
            const auto status = host->wait_exit(30s);
            EXPECT_EQ(status, std::optional<int>(0)) << host->log();
        }
    }
    std::filesystem::path cfg() const { return tmp.path() / "cfg"; }

    // Pairs with the PIN handed over by the management API.
    void pair() {
        auto verdict = std::async(std::launch::async, [&] { return client->pair("4271"); });
        bool handed = false;
        for (int i = 0; i < 200 && !handed; ++i) {
            handed = mgmt("POST", "/pair/pin", R"({"pin":"4271"})").code == "204";
            if (!handed) std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(handed) << host->log();
        ASSERT_EQ(verdict.get(), 1) << host->log();
        ASSERT_TRUE(client->host_checked());
    }

    void launch() {
        const auto reply =
            client->fetch("/launch?uniqueid=e2e&appid=1&mode=640x360x30&rikey=" + hex(kKey) +
                              "&rikeyid=" + std::to_string(kKeyId),
                          true);
        ASSERT_EQ(reply.http_status, 200);
        ASSERT_NE(reply.body.find("<sessionUrl0>rtsp://"), std::string::npos) << reply.body;
    }

    gse2e::RtspReply rtsp(const std::string& method, const std::string& uri,
                          const std::string& body = "") {
        return gse2e::rtsp(method, uri, ++cseq, session, body);
    }

    // OPTIONS, DESCRIBE, SETUP of the three streams (in one connection each),
    // ANNOUNCE when `announce`.
    void setup(bool announce, const std::string& announce_body = kAnnounce) {
        const auto options = rtsp("OPTIONS", kBase);
        ASSERT_EQ(options.curl_code, 0) << host->log();
        EXPECT_EQ(options.status, 200);
        EXPECT_EQ(options.header("Public"), "OPTIONS DESCRIBE SETUP ANNOUNCE PLAY TEARDOWN");
        const auto describe = rtsp("DESCRIBE", kBase);
        EXPECT_EQ(describe.status, 200);
        EXPECT_EQ(describe.body.size(), 377u);
        EXPECT_NE(describe.body.find("a=rtpmap:98 AV1/90000\r\n"), std::string::npos);
        const auto flag = describe.body.find("a=x-ss-general.encryptionRequested:");
        ASSERT_NE(flag, std::string::npos) << describe.body;
        sealed_control = describe.body[flag + 35] == '1';
        const std::pair<const char*, const char*> streams[] = {
            {"video/0/0", "47998"}, {"audio/0/0", "48000"}, {"control/13/0", "47999"}};
        for (const auto& [name, port] : streams) {
            const auto r = rtsp("SETUP", std::string(kBase) + "/streamid=" + name);
            EXPECT_EQ(r.status, 200) << name;
            EXPECT_EQ(r.header("Transport"), std::string("server_port=") + port);
            const std::string id = r.header("Session");
            session = id.substr(0, id.find(';'));
        }
        EXPECT_FALSE(session.empty());
        if (announce) {
            const auto a = rtsp("ANNOUNCE", std::string(kBase) + "/streamid=video", announce_body);
            EXPECT_EQ(a.status, 200) << host->log();
        }
    }

    sxtest::TempDir tmp;
    std::unique_ptr<sxtest::HostProcess> host;
    std::unique_ptr<sxtest::PairingClient> client;
    long cseq = 0;
    std::string session;
    // The control stream is sealed (DESCRIBE's encryptionRequested).
    bool sealed_control = false;
};

TEST_F(GsEndToEnd, PairLaunchStreamRestartStopAndCancel) {
    ASSERT_NO_FATAL_FAILURE(pair());
    const auto info = client->fetch("/serverinfo?uniqueid=e2e", true);
    EXPECT_NE(info.body.find("<PairStatus>1</PairStatus>"), std::string::npos) << info.body;
    const auto apps = client->fetch("/applist?uniqueid=e2e", true);
    EXPECT_NE(apps.body.find("<App>"), std::string::npos) << apps.body;
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(setup(true));
    const auto play = rtsp("PLAY", kBase);
    ASSERT_EQ(play.status, 200) << host->log();

    // Video: the picture through libx264, every third frame with a data
    // packet erased per block and rebuilt from parity.
    gse2e::UdpClient video(47998), audio(48000);
    auto audio_gathered = std::async(std::launch::async, [&] {
        return gather(audio, [](const std::vector<Bytes>& got) { return got.size() >= 300; });
    });
    const auto datagrams =
        gather(video, [](const std::vector<Bytes>& got) { return frames_of(got).size() >= 45; });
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
    EXPECT_EQ(assembled.frames.front().index, 0u);
    EXPECT_TRUE(assembled.frames.front().keyframe);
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
    const auto pcm = gse2e::decode_opus_stereo(opus, error);
    ASSERT_TRUE(error.empty()) << error;
    // Skip the encoder's start-up.
    const std::vector<float> steady(pcm.begin() + static_cast<long>(pcm.size() / 4), pcm.end());
    const auto left = gse2e::tone_of(steady, 0), right = gse2e::tone_of(steady, 1);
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

    // TEARDOWN and PLAY at once: both streams start again.
    EXPECT_EQ(rtsp("TEARDOWN", kBase).status, 200);
    EXPECT_EQ(rtsp("PLAY", kBase).status, 200);
    gse2e::UdpClient video2(47998), audio2(48000);
    const auto again = gather(video2, [](const std::vector<Bytes>& got) {
        return frames_of(got).contains(0) && frames_of(got).size() >= 5;
    });
    EXPECT_TRUE(frames_of(again).contains(0)) << "no new video stream\n" << host->log();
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
    EXPECT_EQ(rtsp("PLAY", kBase).status, 401);
    const auto cancel = client->fetch("/cancel?uniqueid=e2e", true);
    EXPECT_EQ(cancel.http_status, 200);
    EXPECT_NE(cancel.body.find("<cancel>1</cancel>"), std::string::npos) << cancel.body;
    EXPECT_EQ(host->log().find(" ERROR "), std::string::npos) << host->log();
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
    gse2e::UdpClient video(47998);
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

// The control channel, sealed as DESCRIBE asks: the start messages, keys,
// pointer and a button reach the injector in order; an unsealed message does
// not; a pad's arrival fails once (no uinput here) with its ERROR.
TEST_F(GsEndToEnd, ControlChannelCarriesSealedInputAndAPadArrival) {
    ASSERT_NO_FATAL_FAILURE(pair());
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(setup(true));
    ASSERT_TRUE(sealed_control) << "the host does not ask for a sealed control stream";
    ASSERT_EQ(rtsp("PLAY", kBase).status, 200);
    gse2e::UdpClient video(47998);
    EXPECT_FALSE(
        gather(video, [](const std::vector<Bytes>& got) { return got.size() >= 10; }).empty());

    gse2e::ControlClient control(kKey);
    ASSERT_TRUE(control.connect(10s)) << host->log();
    control.send(control_message(0x0305, {0, 0}));           // START A
    control.send(control_message(0x0307, {0, 0, 0, 0x0a}));  // START B
    const Bytes key_a = {0, 0x41, 0x80, 0x01, 0, 0};
    control.send_raw(input_message(3, key_a));  // unsealed: never acted on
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
    control.disconnect();
    EXPECT_TRUE(host->wait_for("control: client disconnected", 10s)) << host->log();
}

// PLAY before any ANNOUNCE streams audio only: the keyframe route refuses,
// the management stop ends the audio thread.
TEST_F(GsEndToEnd, AudioOnlyStreamRefusesAKeyframeAndStops) {
    ASSERT_NO_FATAL_FAILURE(pair());
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(setup(false));
    ASSERT_EQ(rtsp("PLAY", kBase).status, 200);
    gse2e::UdpClient audio(48000);
    EXPECT_GE(gather(audio, [](const std::vector<Bytes>& got) { return got.size() >= 20; }).size(),
              20u);
    const auto idr = mgmt("POST", "/session/idr");
    EXPECT_EQ(idr.code, "409");
    EXPECT_NE(idr.body.find("no active video stream"), std::string::npos) << idr.body;
    EXPECT_EQ(mgmt("DELETE", "/session").code, "204");
    EXPECT_TRUE(host->wait_for("audio stream stopped", 15s)) << host->log();
    EXPECT_EQ(count_of(host->log(), "RTSP PLAY — starting video stream"), 0u);
}

// SIGTERM while both streams run: the threads end and the process exits 0.
TEST_F(GsEndToEnd, SigtermMidStreamEndsTheStreamsAndExitsZero) {
    ASSERT_NO_FATAL_FAILURE(pair());
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(setup(true));
    ASSERT_EQ(rtsp("PLAY", kBase).status, 200);
    gse2e::UdpClient video(47998), audio(48000);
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
