// The app list and the launch session over the real front: paired and
// unpaired clients made by openssl, requests by curl (a second client from
// 127.0.0.2), the apps catalogue from a private configuration directory.
#include "gamestream/http_front/launch.hpp"
#include "gamestream/http_front/xml_reply.hpp"
#include "gamestream/state/apps.hpp"
#include "library/custom.hpp"
#include "log_capture.hpp"
#include "session_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace nvhttp = strevalix_host::nvhttp;
using strevalix_host::AppState;
using strevalix_host::IpAddress;
using strevalix_host::LaunchSession;
using sxtest::Proto;

using sxtest::Session;

// Sixteen bytes counting from 0 to 15, written as 32 lower-case digits. The log check in the
// launch test searches for this exact text.
constexpr const char* kKey = "000102030405060708090a0b0c0d0e0f";

// A std::string copy, so reply bodies can be compared with it directly.
const std::string kRefusal(nvhttp::REFUSAL_BODY);

// The whole reply to a launch or a resume. The closing element is named by last, "gamesession" for
// a launch and "resume" for a resume, and the scheme is "rtsp" or, for a sealed session,
// "rtspenc".
std::string launch_reply(const char* last, const char* scheme = "rtsp") {
    return std::string(
               "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"200\">\n"
               "<sessionUrl0>") +
           scheme + "://10.1.2.3:48010</sessionUrl0>\n<" + last + ">1</" + last + ">\n</root>\n";
}

// Calls the parsers directly, without a front. decode_rikey() reports an error, while the mode,
// key id and corever parsers fall back to a default for input they cannot use.
TEST(LaunchParameters, KeyModeAndKeyId) {
    using Key = std::array<std::uint8_t, 16>;
    const Key seq = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // Either key is set and must be the result, or error holds the start of the expected message.
    struct KeyCase {
        std::optional<std::string> value;
        std::optional<Key> key;
        std::string error;
    };
    // Letter case does not matter, and bytes past the sixteenth are dropped: 48 digits give the
    // same key as the first 32. Thirty-one digits fail as hex because a digit has no partner,
    // whereas 30 decode to 15 bytes and are too short. The last value has the right length but
    // wrong digits.
    const std::vector<KeyCase> keys = {
        {kKey, seq, ""},
        {"000102030405060708090A0B0C0D0E0F", seq, ""},
        {std::string(kKey) + "ffeeddccbbaa9988", seq, ""},
        {std::nullopt, std::nullopt, "missing rikey"},
        {std::string(kKey).substr(0, 31), std::nullopt, "rikey hex: "},
        {std::string(kKey).substr(0, 30), std::nullopt, "rikey too short"},
        {"", std::nullopt, "rikey too short"},
        {"zz0102030405060708090a0b0c0d0e0f", std::nullopt, "rikey hex: "},
    };
    for (const auto& c : keys) {
        SCOPED_TRACE(c.value.value_or("(none)"));
        const auto got = nvhttp::decode_rikey(c.value);
        if (c.key) {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, *c.key);
        } else {
            ASSERT_FALSE(got);
            // Compared by its start, since the hex error goes on with details of its own.
            EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
            // Looks for the value without its first two characters in the message. Very short
            // values are skipped: substr(2) throws for a string shorter than two, and an empty
            // remainder would be found in any message.
            if (c.value && c.value->size() > 4) {
                EXPECT_EQ(got.error().message().find(c.value->substr(2)), std::string::npos)
                    << "the value is never quoted";
            }
        }
    }
    struct ModeCase {
        std::optional<std::string> value;
        nvhttp::Mode want;
    };
    // The default mode; the launch test below shows it stored as 1920x1080 at 60 when a client
    // sends an unusable mode.
    const nvhttp::Mode def{};
    // A mode is taken whole or not at all: "1280x720x" does not keep its width. A fourth part is
    // ignored, an upper-case X does not separate, and zeros are passed on as sent. A plus sign is
    // accepted and a minus is not, and 4294967296 is one more than 32 unsigned bits can hold.
    const std::vector<ModeCase> modes = {
        {"1280x720x120", {1280, 720, 120}},
        {"1280x720", def},
        {"1280x720x120x5", {1280, 720, 120}},
        {"1280X720X120", def},
        {std::nullopt, def},
        {"0x0x0", {0, 0, 0}},
        {"1280xx120", def},
        {"1280x720x", def},
        {"4294967296x720x60", def},
        {"-1x720x60", def},
        {"+1280x720x60", {1280, 720, 60}},
    };
    for (const auto& c : modes) EXPECT_EQ(nvhttp::parse_mode(c.value), c.want) << *c.value;
    // Signed 32-bit numbers, with 0 for whatever does not parse as a whole: 2147483647 still fits,
    // 2147483648 becomes 0, and so does "5 " with its trailing blank. The lowest value is written
    // as a subtraction because 2147483648 does not fit an int.
    const std::vector<std::pair<std::optional<std::string>, std::int32_t>> ids = {
        {"-5", -5},
        {"+7", 7},
        {"abc", 0},
        {std::nullopt, 0},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", 0},
        {"+-5", 0},
        {"", 0},
        {"5 ", 0},
    };
    for (const auto& [value, want] : ids) EXPECT_EQ(nvhttp::parse_rikeyid(value), want);
    // True needs a whole number of at least 1: "+1" counts, while "1a" is not read as 1.
    const std::vector<std::pair<std::optional<std::string>, bool>> corevers = {
        {"1", true}, {"2", true},  {"+1", true},  {"0", false},  {std::nullopt, false},
        {"", false}, {"x", false}, {"-1", false}, {"1a", false},
    };
    for (const auto& [value, want] : corevers) {
        EXPECT_EQ(nvhttp::speaks_sealed_rtsp(value), want) << value.value_or("(none)");
    }
}

// A client that sends corever 1 or higher speaks sealed RTSP: its session
// URL says "rtspenc://" and the session records it; a resume decides anew
// with its own key, and one without a usable key answers for the session
// as it stands.
TEST_F(Session, CoreverAsksForSealedRtsp) {
    const std::string launch = std::string("/launch?rikey=") + kKey;
    const std::string resume = std::string("/resume?rikey=") + kKey;
    struct Step {
        std::string target;
        const char* last;
        const char* scheme;
    };
    // The order matters, since all steps share one session slot. The bare resume in the third step
    // answers rtspenc because the second launch was sealed. The fourth brings a key but no corever
    // and so returns to rtsp. In the last, corever=1 comes without a key, so the unsealed session
    // of the launch before it stands.
    const Step steps[] = {
        {launch, "gamesession", "rtsp"},
        {launch + "&corever=1", "gamesession", "rtspenc"},
        {"/resume", "resume", "rtspenc"},
        {resume, "resume", "rtsp"},
        {resume + "&corever=2", "resume", "rtspenc"},
        {launch + "&corever=0", "gamesession", "rtsp"},
        {"/resume?corever=1", "resume", "rtsp"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.target);
        EXPECT_EQ(get(step.target, &paired).body, launch_reply(step.last, step.scheme));
        const auto s = slot();
        ASSERT_TRUE(s.has_value());
        // The URL and the stored flag must agree, or the client would speak a different form of
        // RTSP from the one its session expects.
        EXPECT_EQ(s->sealed_rtsp, std::string(step.scheme) == "rtspenc");
    }
}

TEST_F(Session, AppListByteForByteAndEscaped) {
    // The raw string leaves the JSON escapes to the JSON reader. The second title is the literal
    // text of an entity followed by the character 1, to show that an ampersand is escaped again
    // even when it already looks escaped.
    std::ofstream(cfg / "apps.json")
        << R"([{"id":7,"title":"A & <B> \"q\""},{"id":8,"title":"&amp;\u0001"}])";
    // An entry of the game library, which is listed after those of apps.json.
    ASSERT_TRUE(strevalix_host::library::save_custom(
        {{"g", "Game", {}, strevalix_host::library::LaunchSpec{"command", "true"}}}));
    // Library entries have no number of their own; it is derived from the text id, here
    // "custom:g", so the test asks the same function instead of fixing a number.
    const std::string id = std::to_string(strevalix_host::gamestream::library_app_id("custom:g"));
    const std::string want =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"200\">\n"
        "<App>\n<IsHdrSupported>0</IsHdrSupported>\n"
        "<AppTitle>A &amp; &lt;B&gt; \"q\"</AppTitle>\n<ID>7</ID>\n</App>\n"
        "<App>\n<IsHdrSupported>0</IsHdrSupported>\n"
        "<AppTitle>&amp;amp;\xEF\xBF\xBD</AppTitle>\n<ID>8</ID>\n</App>\n"
        "<App>\n<IsHdrSupported>0</IsHdrSupported>\n<AppTitle>Game</AppTitle>\n<ID>" +
        id + "</ID>\n</App>\n</root>\n";
    const auto r = get("/applist", &paired);
    EXPECT_EQ(r.code, "200");
    EXPECT_EQ(r.content_type, "application/xml");
    EXPECT_EQ(r.body, want);
    // Two opening lines, five for each of three apps and one closing line: 2 + 3 x 5 + 1 = 18.
    EXPECT_EQ(sxtest::lines(r.body).size(), 18u);
    // Parsing the reply must give back the titles as the catalogue holds them, apart from the
    // replaced control character. XPath counts from 1.
    EXPECT_EQ(sxtest::xpath(r.body, "string(/root/App[1]/AppTitle)", tmp.path()), "A & <B> \"q\"");
    EXPECT_EQ(sxtest::xpath(r.body, "string(/root/App[2]/AppTitle)", tmp.path()),
              "&amp;\xEF\xBF\xBD");
    EXPECT_EQ(sxtest::xpath(r.body, "string(/root/App[3]/ID)", tmp.path()), id);

    sxtest::LogCapture logs;
    EXPECT_EQ(get_plain("/applist").body, kRefusal);
    EXPECT_EQ(get("/applist", &stranger).body, kRefusal);
    // One warning for the request over plain HTTP and one for the stranger's certificate.
    EXPECT_EQ(logs.count("applist rejected — client is not paired"), 2u);
}

// Logs at TRACE from before the front starts until after it stops: the
// level is installed while no other thread logs.
class TracedSession : public Session {
  protected:
    void SetUp() override {
        // Has to come before Session::SetUp(), which starts the front and with it the threads that
        // log.
        traced.emplace(strevalix::log::Level::Trace);
        Session::SetUp();
    }
    void TearDown() override {
        // Ending the runtime first stops the front's threads, so the capture is taken down when
        // none of them can still be logging.
        runtime.reset();
        traced.reset();
    }
    // Optional so that SetUp() and TearDown() choose when capturing begins and ends, rather than
    // the lifetime of the fixture object.
    std::optional<sxtest::LogCapture> traced;
};

TEST_F(TracedSession, LaunchStoresTheSessionOfTheLastPairedClient) {
    auto& logs = *traced;
    // The app id is sent as %2B9, which decodes to "+9" and is stored as 9; an unescaped plus
    // would have become a blank.
    const std::string query =
        std::string("/launch?rikey=") + kKey + "&rikeyid=-5&mode=1280x720x120&appid=%2B9&sops=1";
    // A null entry stands for a request over plain HTTP. The cast gives both entries the same
    // type, which the braced list needs.
    for (const sxtest::ClientCert* who : {&stranger, static_cast<sxtest::ClientCert*>(nullptr)}) {
        const auto r = who ? get(query, who) : get_plain(query);
        EXPECT_EQ(r.code, "200");
        EXPECT_EQ(r.body, kRefusal);
    }
    EXPECT_EQ(logs.count("launch rejected — client is not paired"), 2u);
    // The key in the refused requests was valid, so an empty slot shows that the gate comes before
    // anything is stored.
    EXPECT_FALSE(slot().has_value());

    auto r = get(query, &paired);
    EXPECT_EQ(r.content_type, "application/xml");
    EXPECT_EQ(r.body, launch_reply("gamesession"));
    ASSERT_TRUE(sxtest::xml_parses(r.body, tmp.path()));
    auto s = slot();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->rikey,
              (std::array<std::uint8_t, 16>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(s->rikeyid, -5);
    EXPECT_EQ(std::tie(s->width, s->height, s->fps, s->appid),
              std::make_tuple(1280u, 720u, 120u, 9u));
    EXPECT_EQ(s->client_ip, boost::asio::ip::make_address("127.0.0.1"));
    EXPECT_EQ(s->client_fingerprint, paired.fingerprint);
    EXPECT_EQ(logs.count("launch — session created; RTSP at rtsp://10.1.2.3:48010"), 1u);
    // Kept for comparison with the secrets of the later launch.
    const auto first = *s;

    // Failed launches leave the slot as it was.
    for (const std::string& bad :
         std::vector<std::string>{"", "rikey=0011", "rikey=xyz", "rikey=" + std::string(31, 'a')}) {
        // The second client is paired, as its launch further down shows, so these requests fail on
        // their keys. The client gets the same body as an unpaired one; the reason appears in the
        // log alone.
        r = get("/launch?" + bad, &second, "127.0.0.2");
        EXPECT_EQ(r.body, kRefusal) << bad;
    }
    EXPECT_EQ(logs.count("launch failed"), 4u);
    EXPECT_TRUE(logs.saw("missing rikey"));
    EXPECT_TRUE(logs.saw("rikey too short"));
    // From "xyz" and from the 31 digits. The request without a key and the two-byte "0011" account
    // for the other two of the four failures.
    EXPECT_EQ(logs.count("rikey hex: "), 2u);
    // Compares the whole session, so a failed launch may not alter a single compared field of the
    // one that stands.
    EXPECT_EQ(slot(), s);

    // A valid key is enough for a launch: the unusable app id falls back to 1, the unusable mode
    // to the default and the absent key id to 0. The session of the first client is replaced,
    // although another client owned it.
    r = get("/launch?rikey=FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF&appid=x&mode=1x2", &second,
            "127.0.0.2");
    EXPECT_EQ(r.body, launch_reply("gamesession"));
    s = slot();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->rikey, (std::array<std::uint8_t, 16>{255, 255, 255, 255, 255, 255, 255, 255, 255,
                                                      255, 255, 255, 255, 255, 255, 255}));
    EXPECT_EQ(s->rikeyid, 0);
    EXPECT_EQ(std::tie(s->width, s->height, s->fps, s->appid),
              std::make_tuple(1920u, 1080u, 60u, 1u));
    EXPECT_EQ(s->client_ip, boost::asio::ip::make_address("127.0.0.2"));
    EXPECT_EQ(s->client_fingerprint, second.fingerprint);
    // Each launch draws its own stream secrets: the ping payload is 16
    // hexadecimal digits.
    for (const LaunchSession* launch : {&first, static_cast<const LaunchSession*>(&*s)}) {
        const std::string payload(launch->ping_payload.begin(), launch->ping_payload.end());
        EXPECT_EQ(payload.find_first_not_of("0123456789ABCDEF"), std::string::npos) << payload;
    }
    EXPECT_NE(first.ping_payload, s->ping_payload);
    EXPECT_NE(first.connect_data, s->connect_data);

    // The fixture captures at TRACE, so even the most detailed lines are searched. For the second
    // key, sixteen digits are enough to match, so half of it in a line would be found too.
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find(kKey), std::string::npos) << line;
        EXPECT_EQ(line.find("FFFFFFFFFFFFFFFF"), std::string::npos) << line;
    }
}

TEST_F(Session, ResumeAndCancelFollowTheSlot) {
    sxtest::LogCapture logs;
    // Being paired is not enough: with an empty slot there is nothing to resume, and the client
    // gets the refusal body without a warning in the log.
    EXPECT_EQ(get("/resume?rikey=00&rikeyid=1", &paired).body, kRefusal) << "before any launch";
    // Nothing is logged but the front's own start-up line, which may follow
    // the connects that showed its ports open.
    for (const auto& line : logs.lines()) {
        EXPECT_NE(line.find("nvhttp listening"), std::string::npos) << line;
    }
    EXPECT_EQ(get(std::string("/launch?rikey=") + kKey, &paired).body, launch_reply("gamesession"));
    const auto launched = slot();
    // No stream runs in this test; the flags are set by hand so that it can watch which requests
    // clear them.
    app->video_running = true;
    app->audio_running = true;
    // The session was launched by the other client: any paired client may resume it.
    EXPECT_EQ(get("/resume", &second).body, launch_reply("resume"));
    // Two bytes are too short for a key, so the key id 3 that comes with them is not taken either,
    // as the comparison of the whole slot shows.
    EXPECT_EQ(get("/resume?rikey=0011&rikeyid=3", &second).body, launch_reply("resume"));
    EXPECT_EQ(slot(), launched) << "a resume without a usable key changes nothing";
    EXPECT_TRUE(app->video_running && app->audio_running) << "nor stops the streams";
    EXPECT_EQ(get("/resume", &stranger).body, kRefusal);
    EXPECT_EQ(get_plain("/cancel").body, kRefusal);
    EXPECT_EQ(logs.count("resume rejected — client is not paired"), 1u);
    EXPECT_EQ(logs.count("cancel rejected — client is not paired"), 1u);
    // Neither the refused resume nor the refused cancel may touch the session.
    EXPECT_EQ(slot(), launched);

    // A resume with a key of its own: the client seals its control messages
    // with it, so the session takes it, the resuming client becomes its
    // owner and the stream secrets are drawn anew.
    EXPECT_EQ(
        get("/resume?rikey=FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF&rikeyid=-2", &second, "127.0.0.2").body,
        launch_reply("resume"));
    const auto resumed = slot();
    ASSERT_TRUE(resumed.has_value());
    EXPECT_EQ(resumed->rikey,
              (std::array<std::uint8_t, 16>{255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                                            255, 255, 255, 255, 255}));
    EXPECT_EQ(resumed->rikeyid, -2);
    EXPECT_EQ(resumed->client_ip, boost::asio::ip::make_address("127.0.0.2"));
    EXPECT_EQ(resumed->client_fingerprint, second.fingerprint);
    // Mode and app stay those of the launch; a resume replaces the key, the owner and the secrets.
    EXPECT_EQ(std::tie(resumed->width, resumed->height, resumed->fps, resumed->appid),
              std::tie(launched->width, launched->height, launched->fps, launched->appid));
    EXPECT_NE(resumed->ping_payload, launched->ping_payload);
    // The running streams answer only the old payload: they end, so that
    // the resuming client's PLAY starts streams of its own.
    EXPECT_FALSE(app->video_running);
    EXPECT_FALSE(app->audio_running);
    EXPECT_EQ(logs.count("resume — the replaced session's streams stop"), 1u);
    // This key is well formed, so the refusal comes from the gate, and the slot must still hold
    // what the second client stored.
    EXPECT_EQ(get("/resume?rikey=00112233445566778899AABBCCDDEEFF", &stranger).body, kRefusal);
    EXPECT_EQ(slot(), resumed);
    app->video_running = true;
    EXPECT_EQ(get(std::string("/launch?rikey=") + kKey, &second).body, launch_reply("gamesession"));
    EXPECT_FALSE(app->video_running) << "a new launch ends the streams of the one it replaces";

    app->video_running = true;
    app->audio_running = true;
    // Set beforehand so that the check after the loop can tell whether cancel clears more than it
    // should.
    app->idr_requested = true;
    // Cancelling twice must be harmless: the second request finds no session, yet it gets the same
    // answer and writes the same log line, hence the count of 2 below.
    for (int i = 0; i < 2; ++i) {
        const auto r = get("/cancel", &paired);
        EXPECT_EQ(r.content_type, "application/xml");
        EXPECT_EQ(r.body, nvhttp::CANCEL_BODY);
        // The body is compared with the front's own constant, so the fixed length is what would
        // reveal a change to that text.
        EXPECT_EQ(r.body.size(), 89u);
        EXPECT_TRUE(sxtest::xml_parses(r.body, tmp.path()));
    }
    EXPECT_EQ(logs.count("cancel — launch session cleared, streams stopping"), 2u);
    EXPECT_FALSE(slot().has_value());
    EXPECT_FALSE(app->video_running);
    EXPECT_FALSE(app->audio_running);
    EXPECT_TRUE(app->idr_requested) << "cancel touches only the slot and the running flags";
    // The slot is empty again, so a resume is refused just as it was before the first launch.
    EXPECT_EQ(get("/resume", &paired).body, kRefusal) << "after cancel";
}

TEST_F(Session, RoutesAnswerGetOnly) {
    // The client is paired, so the 405 is due to the method and not to the gate.
    for (const char* path : {"/launch", "/resume", "/cancel", "/applist"}) {
        const auto r = sxtest::curl(path, Proto::Http11, &paired, true, tmp.path(), "POST");
        EXPECT_EQ(r.code, "405") << path;
        EXPECT_TRUE(r.body.empty());
    }
    // A broken escape gives 400, not the 200 with the refusal body that a decodable but unusable
    // key would get.
    EXPECT_EQ(get("/launch?rikey=%zz", &paired).code, "400") << "the query is decoded first";
}

}  // namespace
