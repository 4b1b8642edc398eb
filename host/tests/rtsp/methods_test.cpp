// The answers of each RTSP method, called directly with a peer address.
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <fstream>

#include "../gs_stream/udp_pair.hpp"
#include "env_guard.hpp"
#include "gamestream/rtsp/methods.hpp"
#include "gamestream/state/launch_end.hpp"
#include "gamestream/state/stream_flags.hpp"
#include "log_capture.hpp"
#include "media_ping.hpp"
#include "recorded_starts.hpp"
#include "rtsp_reply.hpp"

namespace {

using namespace strevalix_host;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using Peer = std::optional<tcp::endpoint>;

// DESCRIBE must return exactly these bytes, so the order of the lines and the repeated
// surround-params line both count.
const char* const GOLDEN_SDP =
    "a=x-ss-general.featureFlags:0\r\n"
    "a=x-ss-general.encryptionSupported:1\r\n"
    "a=x-ss-general.encryptionRequested:1\r\n"
    "sprop-parameter-sets=AAAAAU\r\n"
    "a=rtpmap:98 AV1/90000\r\n"
    "a=fmtp:97 surround-params=21101\r\n"
    "a=fmtp:97 surround-params=21101\r\n"
    "a=fmtp:97 surround-params=642012453\r\n"
    "a=fmtp:97 surround-params=660012345\r\n"
    "a=fmtp:97 surround-params=85301245673\r\n"
    "a=fmtp:97 surround-params=88001234567\r\n";

// The body names no bitrate, FEC count or packet duration, so the defaults of 20000 kbps, 2
// packets and 5 ms show up in the results. Format 1 selects H265, and audio quality 1 selects high
// quality.
const char* const ANNOUNCE_BODY =
    "v=0\r\n"
    "a=x-nv-video[0].clientViewportWd:1280 \r\n"
    "a=x-nv-video[0].clientViewportHt:720 \r\n"
    "a=x-nv-video[0].maxFPS:30 \r\n"
    "a=x-nv-video[0].packetSize:1392 \r\n"
    "a=x-nv-vqos[0].bitStreamFormat:1 \r\n"
    "a=x-nv-audio.surround.numChannels:6 \r\n"
    "a=x-nv-audio.surround.AudioQuality:1 \r\n";

// The port is the same for each peer, because the launching-client check compares addresses only;
// the refusal log does print it.
Peer peer_at(const char* ip) {
    return tcp::endpoint(make_address(ip), 50000);
}

// Each test gets a new AppState and a temporary configuration directory. Requests go straight to
// handle_request without a connection, and the starters record what PLAY would start instead of
// running streams.
class MethodsTest : public ::testing::Test {
  protected:
    // The catalogue PLAY looks the launched app up in: one entry, 12345.
    // SETUP and PLAY bind the media ports at ports of the system's choice.
    void SetUp() override {
        // This has to happen before the first SETUP or PLAY, since they bind the ports. Port 0
        // lets the system pick free ones, so tests do not collide with each other or with a
        // running host.
        app->media_ports.bind_to(0, 0);
        env.set("STREVALIX_CONFIG_DIR", cfg.path().string());
        // Home, the XDG directories and the search path are redirected or cleared as well, so that
        // what is installed on the test machine cannot change the result.
        env.set("HOME", (cfg.path() / "home").string());
        env.unset("XDG_CONFIG_HOME");
        env.unset("XDG_DATA_HOME");
        env.set("PATH", (cfg.path() / "bin").string());
        // The temporary stream is closed at the end of this statement, so the catalogue is
        // completely written before a PLAY reads it. The quotes in the title later check the
        // escaping in the log.
        std::ofstream(cfg.path() / "apps.json")
            << R"([{"id": 12345, "title": "Test \"Game\"", "cmd": "true"}])";
    }

    sxtest::EnvGuard env;
    sxtest::TempDir cfg;
    std::shared_ptr<AppState> app = std::make_shared<AppState>();
    // The record is shared with the starters built from it on the next line. Members are
    // initialised in the order of declaration, so it must stay above them.
    std::shared_ptr<sxtest::RecordedStarts> rec = std::make_shared<sxtest::RecordedStarts>();
    rtsp::Starters starters = sxtest::recording_starters(rec);

    // Stores a launch in the state directly, replacing an earlier one. A null address leaves
    // client_ip unset, which makes a launch that no peer can match. The negative rikeyid shows
    // whether the sign survives the way to the audio start.
    void launch_from(const char* ip) {
        LaunchSession s;
        s.rikey.fill(0xAB);
        s.rikeyid = -7;
        s.appid = 12345;
        s.width = 1280;
        s.height = 720;
        s.ping_payload = {'9', '1', 'c', '0', 'f', '3', '7', 'a',
                          '2', 'e', '4', 'b', '6', 'd', '8', '5'};
        if (ip) s.client_ip = make_address(ip);
        std::lock_guard lock(app->launch_session.mutex);
        app->launch_session.value = s;
    }

    // Builds the request as the parser would hand it over, so framing plays no part here. Every
    // request carries CSeq 4, and the echo is checked on every reply, refusals included. Without a
    // peer argument the request has no known address.
    sxtest::RtspReply ask(const std::string& method, const std::string& uri = "rtsp://h:48010",
                          const Peer& peer = std::nullopt, const std::string& body = "") {
        rtsp::Request req{method, uri, "4", method + " " + uri + " RTSP/1.0\r\nCSeq: 4", body};
        const auto reply = sxtest::parse_reply(rtsp::handle_request(req, app, peer, starters));
        EXPECT_EQ(reply.header("CSeq"), "4");
        return reply;
    }

    // Returns a copy made under the lock, so a test can keep it and compare it after later
    // requests.
    std::optional<StreamConfig> stream() {
        std::lock_guard lock(app->negotiated_stream.mutex);
        return app->negotiated_stream.value;
    }
    AudioParams audio() {
        std::lock_guard lock(app->negotiated_audio.mutex);
        return app->negotiated_audio.value;
    }
};

TEST_F(MethodsTest, OptionsAndDescribeForAnyClient) {
    const auto options = ask("OPTIONS", "rtsp://h", peer_at("192.0.2.9"));
    EXPECT_EQ(options.status, "200 OK");
    EXPECT_EQ(options.names(), (std::vector<std::string>{"CSeq", "Public", "Content-Length"}));
    EXPECT_EQ(options.header("Public"), "OPTIONS DESCRIBE SETUP ANNOUNCE PLAY TEARDOWN");
    // No launch exists and no peer is given here, and the URI does not matter: DESCRIBE gives the
    // same answer to everyone.
    for (const char* uri : {"rtsp://10.1.1.1:48010", "", "*", "rtsp://h/streamid=video"}) {
        const auto d = ask("DESCRIBE", uri);
        EXPECT_EQ(d.status, "200 OK");
        EXPECT_EQ(d.names(), (std::vector<std::string>{"CSeq", "Content-Type", "Content-Length"}));
        EXPECT_EQ(d.header("Content-Type"), "application/sdp");
        EXPECT_EQ(d.body, GOLDEN_SDP);
        // The body already equals the constant, so this count guards the constant itself against
        // an accidental edit.
        EXPECT_EQ(d.body.size(), 377U);
    }
}

TEST_F(MethodsTest, SetupSelectsTheStreamByItsWordAndHandsOutTheLaunchsSecrets) {
    struct Case {
        const char* uri;
        const char* port;  // nullptr: 404
        const char* header;
    };
    // The word after streamid= must match exactly, including its case, and what follows the next
    // slash is ignored. With two streamid= parts the first one decides, so videostreamid=audio
    // still means video, while video2 is unknown.
    const Case cases[] = {
        {"rtsp://h:48010/streamid=video/0/0", "47998", "X-SS-Ping-Payload"},
        {"rtsp://h:48010/streamid=audio/0/0", "48000", "X-SS-Ping-Payload"},
        {"rtsp://h:48010/streamid=control/13/0", "47999", "X-SS-Connect-Data"},
        {"streamid=videostreamid=audio", "47998", "X-SS-Ping-Payload"},
        {"rtsp://h:48010/streamid=Video/0/0", nullptr, nullptr},
        {"rtsp://h:48010/video/0/0", nullptr, nullptr},
        {"rtsp://h:48010/streamid=", nullptr, nullptr},
        {"rtsp://h:48010/streamid=video2", nullptr, nullptr},
    };
    launch_from("198.51.100.1");
    {
        std::lock_guard lock(app->launch_session.mutex);
        // This payload differs from the one launch_from stores and must come back unchanged,
        // capitals included.
        app->launch_session.value->ping_payload = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                   '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
        // The value is above 2147483647, the largest signed 32-bit number, so it would be printed
        // as negative if it were treated as signed.
        app->launch_session.value->connect_data = 4000000000U;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        const auto r = ask("SETUP", c.uri, peer_at("198.51.100.1"));
        if (!c.port) {
            EXPECT_EQ(r.status, "404 Not Found");
            EXPECT_EQ(r.names(), (std::vector<std::string>{"CSeq", "Content-Length"}));
            continue;
        }
        EXPECT_EQ(r.status, "200 OK");
        EXPECT_EQ(r.names(), (std::vector<std::string>{"CSeq", "Session", "Transport", c.header,
                                                       "Content-Length"}));
        EXPECT_EQ(r.header("Session"), "BCCEFADEDDEA;timeout = 90");
        // The answer names the fixed port of each stream, even though the fixture has the sockets
        // bound elsewhere.
        EXPECT_EQ(r.header("Transport"), std::string("server_port=") + c.port);
        EXPECT_EQ(r.header(c.header),
                  std::string(c.header) == "X-SS-Connect-Data" ? "4000000000" : "0123456789ABCDEF");
        EXPECT_EQ(r.body, "");
    }
}

TEST_F(MethodsTest, SetupRefusesAnyoneButTheLaunchingClient) {
    const char* const uri = "rtsp://h:48010/streamid=video/0/0";
    EXPECT_EQ(ask("SETUP", uri, peer_at("198.51.100.1")).status, "401 Unauthorized");
    launch_from("198.51.100.1");
    // The empty peer stands for a connection whose address is unknown; it is refused just like a
    // wrong address.
    for (const Peer& peer : {peer_at("198.51.100.2"), Peer{}}) {
        const auto r = ask("SETUP", uri, peer);
        EXPECT_EQ(r.status, "401 Unauthorized");
        EXPECT_EQ(r.names(), (std::vector<std::string>{"CSeq", "Content-Length"}));
    }
    // The refused attempts have not used up the launch, so the right client still gets its answer.
    EXPECT_EQ(ask("SETUP", uri, peer_at("198.51.100.1")).status, "200 OK");
}

TEST_F(MethodsTest, UnknownMethodsAreNotImplemented) {
    // Method names are compared with their case, so play is not PLAY. The 501 comes although
    // nothing was launched, which means that the client check does not come first for unknown
    // methods.
    for (const char* method : {"play", "Play", "GET", "GET_PARAMETER", ""}) {
        SCOPED_TRACE(method);
        // A new capture for each method lets the counts below start at zero.
        sxtest::LogCapture logs;
        const auto r = ask(method, "rtsp://h", peer_at("10.0.0.5"));
        EXPECT_EQ(r.status, "501 Not Implemented");
        EXPECT_EQ(r.names(), (std::vector<std::string>{"CSeq", "Content-Length"}));
        EXPECT_EQ(logs.count("RTSP unsupported method"), 1U);
        EXPECT_EQ(logs.count(std::string("method=") + method), 1U);
    }
}

// Every refusal of the launching-client check: 401 without headers, and
// nothing changes.
TEST_F(MethodsTest, RefusedClientsChangeNothing) {
    struct Case {
        const char* name;
        const char* launch_ip;  // nullptr: launch without an address
        bool launched;
        Peer peer;
        const char* play_warning;  // "" when PLAY logs nothing
    };
    const Case cases[] = {
        {"no launch", "10.0.0.5", false, peer_at("10.0.0.5"), "no paired `/launch` session"},
        {"other address", "10.0.0.5", true, peer_at("10.0.0.6"),
         "peer IP does not match the launching client"},
        {"mapped form", "10.0.0.5", true, peer_at("::ffff:10.0.0.5"),
         "peer IP does not match the launching client"},
        {"no peer", "10.0.0.5", true, std::nullopt, ""},
        {"launch without address", nullptr, true, peer_at("10.0.0.5"), ""},
    };
    StreamConfig kept;
    // Width 7 cannot come from ANNOUNCE_BODY, which says 1280, so a refused ANNOUNCE that still
    // wrote would be noticed. The audio values below differ from both that body and the defaults
    // for the same reason.
    kept.width = 7;
    const AudioParams kept_audio{8, true, 10, false};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(app->launch_session.mutex);
            // The launch of the previous case has to go, or the case without a launch would find
            // one.
            app->launch_session.value.reset();
        }
        if (c.launched) launch_from(c.launch_ip);
        app->negotiated_stream.value = kept;
        app->negotiated_audio.value = kept_audio;
        app->video_running = true;
        app->audio_running = true;
        sxtest::LogCapture logs;
        for (const char* method : {"ANNOUNCE", "TEARDOWN"}) {
            const auto r = ask(method, "rtsp://h", c.peer, ANNOUNCE_BODY);
            EXPECT_EQ(r.status, "401 Unauthorized");
            EXPECT_EQ(r.names(), (std::vector<std::string>{"CSeq", "Content-Length"}));
        }
        // Only PLAY logs its refusals; ANNOUNCE and TEARDOWN refuse without a line.
        EXPECT_TRUE(logs.lines().empty());
        // With both flags down, a PLAY that was wrongly let through would raise them and reach the
        // starters, and the checks at the end would see it.
        app->video_running = false;
        app->audio_running = false;
        const auto play = ask("PLAY", "rtsp://h", c.peer);
        EXPECT_EQ(play.status, "401 Unauthorized");
        EXPECT_EQ(play.names(), (std::vector<std::string>{"CSeq", "Content-Length"}));
        const auto lines = logs.lines();
        if (std::string(c.play_warning).empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            // The capture has been open since before ANNOUNCE and TEARDOWN, so the single line
            // must come from PLAY.
            ASSERT_EQ(lines.size(), 1U);
            EXPECT_NE(lines[0].find(c.play_warning), std::string::npos) << lines[0];
        }
        EXPECT_EQ(stream(), kept);
        EXPECT_EQ(audio(), kept_audio);
        EXPECT_FALSE(app->video_running);
        EXPECT_FALSE(app->audio_running);
        EXPECT_EQ(rec->videos() + rec->audios(), 0U);
    }
}

TEST_F(MethodsTest, RefusalLogsNameTheAddresses) {
    sxtest::LogCapture logs;
    ask("PLAY", "rtsp://h", peer_at("10.0.0.6"));
    launch_from("10.0.0.5");
    ask("PLAY", "rtsp://h", peer_at("10.0.0.6"));
    const auto lines = logs.lines();
    // The first PLAY finds no launch and logs the peer with its port. The second finds one for
    // another client and logs the wanted and the actual address.
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_NE(lines[0].find("peer=Some(10.0.0.6:50000)"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("want=10.0.0.5"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("got=10.0.0.6"), std::string::npos) << lines[1];
}

TEST_F(MethodsTest, PlayBeforeAnnounceStartsAudioOnly) {
    launch_from("10.0.0.5");
    sxtest::LogCapture logs;
    const auto r = ask("PLAY", "rtsp://h", peer_at("10.0.0.5"));
    EXPECT_EQ(r.status, "200 OK");
    EXPECT_EQ(r.names(), (std::vector<std::string>{"CSeq", "Session", "Content-Length"}));
    EXPECT_EQ(r.header("Session"), "BCCEFADEDDEA;timeout = 90");
    EXPECT_EQ(rec->videos(), 0U);
    ASSERT_EQ(rec->audios(), 1U);
    // Audio can start without an ANNOUNCE because its parameters have usable defaults: stereo,
    // normal quality, 5 ms and no encryption. Video has no default size, so it is left out, yet
    // the reply is still 200.
    EXPECT_EQ(rec->audio[0].params, (AudioParams{2, false, 5, false}));
    EXPECT_TRUE(rec->audio_locked[0]);
    // The video flag must stay down when no video was started, since a raised flag cannot be
    // raised again and would block a later start.
    EXPECT_FALSE(app->video_running);
    EXPECT_TRUE(app->audio_running);
    EXPECT_EQ(logs.count("RTSP PLAY — no negotiated config (ANNOUNCE missing)"), 1U);
    EXPECT_EQ(logs.count("RTSP PLAY — starting audio stream"), 1U);
}

TEST_F(MethodsTest, AnnouncePlayAgainTeardownPlay) {
    launch_from("10.0.0.5");
    const Peer client = peer_at("10.0.0.5");
    sxtest::LogCapture logs;
    EXPECT_EQ(ask("ANNOUNCE", "rtsp://h", client, ANNOUNCE_BODY).status, "200 OK");
    EXPECT_EQ(logs.count("RTSP ANNOUNCE — negotiated stream config"), 1U);
    // Size, frame rate, packet size and codec come from the body; bitrate, min_fec and hdr are
    // defaults.
    EXPECT_EQ(logs.count("cfg=StreamConfig { width: 1280, height: 720, fps: 30, packet_size: "
                         "1392, bitrate_kbps: 20000, codec: H265, min_fec: 2, hdr: false }"),
              1U);
    EXPECT_EQ(logs.count("RTSP ANNOUNCE — negotiated audio params"), 1U);
    // Kept for the second PLAY below, which must start from the same configuration without a new
    // ANNOUNCE.
    const auto cfg = stream();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(audio(), (AudioParams{6, true, 5, false}));

    EXPECT_EQ(ask("PLAY", "rtsp://h", client).status, "200 OK");
    ASSERT_EQ(rec->videos(), 1U);
    ASSERT_EQ(rec->audios(), 1U);
    EXPECT_EQ(rec->video[0].config, *cfg);
    EXPECT_EQ(rec->video[0].appid, 12345U);
    EXPECT_EQ(rec->video[0].client_ip, make_address("10.0.0.5"));
    // Compares the shared pointers, so the stream must work on the same state object and not on a
    // copy.
    EXPECT_EQ(rec->video[0].app, app);
    EXPECT_EQ(rec->audio[0].rikey[15], 0xAB);
    EXPECT_EQ(rec->audio[0].rikeyid, -7);
    EXPECT_EQ(rec->audio[0].client_ip, make_address("10.0.0.5"));
    EXPECT_EQ(rec->audio[0].params, (AudioParams{6, true, 5, false}));
    // Both streams learn their endpoint from pings of this launch alone.
    const std::string_view payload = "91c0f37a2e4b6d85";
    // The payload is sixteen characters without a terminating zero, so the length has to be given.
    EXPECT_EQ(std::string_view(rec->video[0].ping_payload.data(), 16), payload);
    EXPECT_EQ(std::string_view(rec->audio[0].ping_payload.data(), 16), payload);
    // Each stream owns the flag PLAY raised.
    EXPECT_EQ(rec->video[0].generation, app->video_generation.load());
    EXPECT_EQ(rec->audio[0].generation, app->audio_generation.load());
    // Generation 0 lowers the flag whatever its state, so a stream started by PLAY must never
    // carry it.
    EXPECT_NE(rec->audio[0].generation, 0U);
    EXPECT_EQ(logs.count("RTSP PLAY — starting video stream"), 1U);
    ASSERT_TRUE(rec->video[0].entry);
    EXPECT_EQ(rec->video[0].entry->title, "Test \"Game\"");
    EXPECT_EQ(rec->video[0].entry->cmd, "true");
    // The entry holds the title with plain quotes, while the log line escapes them.
    EXPECT_EQ(logs.count(R"(app=Some(AppEntry { title: "Test \"Game\"", cmd: Some("true"), )"
                         R"(library_id: None, id: 12345, compositor: None }))"),
              1U);

    const auto again = ask("PLAY", "rtsp://h", client);
    EXPECT_EQ(again.status, "200 OK");
    EXPECT_EQ(again.header("Session"), "BCCEFADEDDEA;timeout = 90");
    EXPECT_EQ(logs.count("RTSP PLAY — stream already running"), 1U);
    // The repeated PLAY is answered like the first but starts nothing: the total is still one
    // video and one audio start.
    EXPECT_EQ(rec->videos() + rec->audios(), 2U);

    EXPECT_EQ(ask("TEARDOWN", "rtsp://h", client).status, "200 OK");
    EXPECT_FALSE(app->video_running);
    EXPECT_FALSE(app->audio_running);
    // TEARDOWN stops the streams but keeps the launch and the negotiated parameters, which is why
    // the PLAY below succeeds right away.
    EXPECT_TRUE(app->launch_session.value);
    EXPECT_EQ(ask("PLAY", "rtsp://h", client).status, "200 OK");
    ASSERT_EQ(rec->videos(), 2U);
    ASSERT_EQ(rec->audios(), 2U);
    EXPECT_EQ(rec->video[1].config, *cfg);
    // The number must grow with each start; otherwise the first stream, ending late, could lower
    // the flag of the second.
    EXPECT_GT(rec->video[1].generation, rec->video[0].generation);
    EXPECT_EQ(rec->video[1].generation, app->video_generation.load());
    EXPECT_EQ(rec->audio[1].params, rec->audio[0].params);
    EXPECT_GT(rec->audio[1].generation, rec->audio[0].generation);
    EXPECT_EQ(rec->audio[1].generation, app->audio_generation.load());
}

// SETUP binds the stream's port and arms it for the launch before it
// answers: the client pings the audio port as soon as the audio SETUP is
// answered, before PLAY, and the stream PLAY starts hears that ping first.
// PLAY leases the ports SETUP bound to the streams it starts.
TEST_F(MethodsTest, TheStreamsOfPlayHearThePingsSentSinceSetup) {
    // The pings are real datagrams sent over the loopback interface, so the launching client has
    // to be 127.0.0.1.
    launch_from("127.0.0.1");
    const Peer client = peer_at("127.0.0.1");
    const std::string_view payload = "91c0f37a2e4b6d85";
    // The port number is looked up at the moment of sending, because the system picks it when
    // SETUP binds the port. The call is therefore useful only after the SETUP of the same stream.
    const auto send_ping = [&](gamestream::MediaKind kind, std::uint32_t seq) {
        sxtest::UdpReceiver from("127.0.0.1");
        sxtest::send_to_port(from.fd(), app->media_ports.number(kind),
                             sxtest::ping_datagram(payload, seq));
    };
    ASSERT_EQ(ask("SETUP", "rtsp://h:48010/streamid=audio/0/0", client).status, "200 OK");
    // This ping arrives before PLAY has started anything, so it must wait on the bound port until
    // the audio stream reads it.
    send_ping(gamestream::MediaKind::audio, 1);
    ASSERT_EQ(ask("SETUP", "rtsp://h:48010/streamid=video/0/0", client).status, "200 OK");
    ASSERT_EQ(ask("ANNOUNCE", "rtsp://h", client, ANNOUNCE_BODY).status, "200 OK");
    ASSERT_EQ(ask("PLAY", "rtsp://h", client).status, "200 OK");
    // The video ping comes after PLAY instead, which shows that the port handed to the stream is
    // the one still receiving.
    send_ping(gamestream::MediaKind::video, 1);
    ASSERT_EQ(rec->videos(), 1U);
    ASSERT_EQ(rec->audios(), 1U);
    for (const auto& [name, media, kind] :
         {std::tuple{"video", rec->video[0].media, gamestream::MediaKind::video},
          std::tuple{"audio", rec->audio[0].media, gamestream::MediaKind::audio}}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(media.port);
        // PLAY must pass on the port that SETUP bound; a newly bound one would have lost the audio
        // ping.
        EXPECT_EQ(media.port->port(), app->media_ports.number(kind));
        // The outer result reports an error and the inner one is empty without a ping, so both are
        // checked before the sequence number is read.
        const auto first = media.port->await(media.mark, std::chrono::seconds(10), {});
        ASSERT_TRUE(first) << first.error().message();
        ASSERT_TRUE(*first);
        EXPECT_EQ((*first)->sequence, 1U);
    }
}

// The launch ends (cancel, stop route, unpairing) while PLAY is starting the
// streams: whichever stream PLAY starts after the end, no flag stays raised
// and PLAY is refused.
TEST_F(MethodsTest, LaunchEndedWhilePlayStartsLeavesNoStreamRunning) {
    for (const bool during_video : {true, false}) {
        SCOPED_TRACE(during_video ? "ended as video starts" : "ended as audio starts");
        // Each pass needs its own launch, since the previous pass ended the one before.
        launch_from("10.0.0.5");
        const Peer client = peer_at("10.0.0.5");
        ASSERT_EQ(ask("ANNOUNCE", "rtsp://h", client, ANNOUNCE_BODY).status, "200 OK");
        // The record outlives a pass, and the count of two below is meant for this pass alone.
        rec->clear();
        auto recording = sxtest::recording_starters(rec);
        auto end = [this] { end_launch(*app); };
        if (during_video) {
            // The launch ends inside the starter, after the start is recorded. PLAY is still in
            // the middle of its work at that point, so the timing is the same on every run and
            // needs no second thread.
            starters.video = [recording, end](rtsp::VideoStart s) {
                recording.video(std::move(s));
                end();
            };
        } else {
            starters.audio = [recording, end](rtsp::AudioStart s) {
                recording.audio(std::move(s));
                end();
            };
        }
        // PLAY has to look at the launch again after its starts, because the check at its
        // beginning had passed.
        EXPECT_EQ(ask("PLAY", "rtsp://h", client).status, "401 Unauthorized");
        EXPECT_FALSE(app->video_running);
        EXPECT_FALSE(app->audio_running);
        // Even when the launch ends during the video start, the audio start is still made; the
        // flags are taken down afterwards.
        EXPECT_EQ(rec->videos() + rec->audios(), 2U) << "both starts were asked for";
        EXPECT_EQ(ask("PLAY", "rtsp://h", client).status, "401 Unauthorized");
        // Without this the hook of the first pass would remain and end the launch during video in
        // the second pass too.
        starters = recording;
    }
}

TEST_F(MethodsTest, PlayOfAnAppTheCatalogueLacksStartsVideoWithoutAnEntry) {
    launch_from("10.0.0.5");
    {
        std::lock_guard lock(app->launch_session.mutex);
        // The catalogue contains only 12345, so the look-up of 777 finds nothing.
        app->launch_session.value->appid = 777;
    }
    const Peer client = peer_at("10.0.0.5");
    ASSERT_EQ(ask("ANNOUNCE", "rtsp://h", client, ANNOUNCE_BODY).status, "200 OK");
    sxtest::LogCapture logs;
    EXPECT_EQ(ask("PLAY", "rtsp://h", client).status, "200 OK");
    ASSERT_EQ(rec->videos(), 1U);
    // The id is still passed on, so the video starter can tell which app was asked for even
    // without an entry.
    EXPECT_EQ(rec->video[0].appid, 777U);
    EXPECT_FALSE(rec->video[0].entry);
    EXPECT_EQ(logs.count("RTSP PLAY — starting video stream"), 1U);
    EXPECT_EQ(logs.count("app=None"), 1U);
}

TEST_F(MethodsTest, AnnounceWithoutVideoKeysKeepsTheOldConfig) {
    launch_from("fd00::5");
    const Peer client = peer_at("fd00::5");
    ASSERT_EQ(ask("ANNOUNCE", "rtsp://h", client, ANNOUNCE_BODY).status, "200 OK");
    const auto before = stream();
    sxtest::LogCapture logs;
    // Height and packet size are missing, so the video part is dropped as a whole and the width of
    // 640 is not merged into the old configuration. The reply is 200 all the same.
    const auto r = ask("ANNOUNCE", "rtsp://h", client,
                       "a=x-nv-video[0].clientViewportWd:640\na=x-nv-aqos.packetDuration:10\n");
    EXPECT_EQ(r.status, "200 OK");
    EXPECT_EQ(r.names(), (std::vector<std::string>{"CSeq", "Content-Length"}));
    EXPECT_EQ(stream(), before);
    // Audio is read separately and replaced completely: the duration comes from this body, while
    // channels and quality fall back to their defaults instead of keeping 6 and high.
    EXPECT_EQ(audio(), (AudioParams{2, false, 10, false}));
    EXPECT_EQ(logs.count("RTSP ANNOUNCE — missing required video config keys"), 1U);
    // Zero viewports are refused like the missing keys.
    ask("ANNOUNCE", "rtsp://h", client,
        "a=x-nv-video[0].clientViewportWd:0\na=x-nv-video[0].clientViewportHt:720\n"
        "a=x-nv-video[0].packetSize:1024\n");
    EXPECT_EQ(stream(), before);
    EXPECT_EQ(logs.count("RTSP ANNOUNCE: zero viewport size — rejecting"), 1U);
}

// An old stream that ends by itself after TEARDOWN and a new PLAY leaves the
// new stream's flag up; the newest stream's own end lowers it.
TEST(StreamFlags, OnlyTheNewestStreamLowersItsFlag) {
    AppState app;
    // The bindings are const, yet running is assigned below: it refers to the flag inside app, so
    // these helper objects must not outlive app.
    for (const auto& [name, flag] :
         {std::pair{"video", video_flag(app)}, std::pair{"audio", audio_flag(app)}}) {
        SCOPED_TRACE(name);
        const auto first = flag.raise();
        ASSERT_TRUE(first);
        EXPECT_FALSE(flag.raise()) << "raised while a stream runs";
        flag.running = false;  // TEARDOWN
        const auto second = flag.raise();
        ASSERT_TRUE(second);
        EXPECT_GT(*second, *first);
        // The first stream reports its end with the lower number, so the call returns false and
        // leaves the flag of the second stream up.
        EXPECT_FALSE(flag.lower_if_newest(*first));
        EXPECT_TRUE(flag.running);
        EXPECT_TRUE(flag.lower_if_newest(*second));
        EXPECT_FALSE(flag.running);
        // A stream started without a PLAY's generation is never superseded.
        flag.running = true;
        EXPECT_TRUE(flag.lower_if_newest(0));
        EXPECT_FALSE(flag.running);
    }
}

}  // namespace
