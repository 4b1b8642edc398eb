// The statistics routes over real HTTPS: a capture armed, fed through the
// recorder as the streaming loops feed it, watched, stopped and saved; the
// recordings listed, read and deleted in a real captures directory; save,
// read and delete failures made real on the file system; ids that try to
// leave the directory.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "answer_check.hpp"
#include "log_capture.hpp"
#include "server_fixture.hpp"

namespace sxtest {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using strevalix_host::stats_recorder::StatsSample;

const std::string BEARER = std::string("Authorization: Bearer ") + TOKEN;
const std::string START = "/api/v1/stats/capture/start";
const std::string STOP = "/api/v1/stats/capture/stop";
const std::string STATUS = "/api/v1/stats/capture/status";
const std::string LIVE = "/api/v1/stats/capture/live";
const std::string RECORDINGS = "/api/v1/stats/recordings";
// The path as the API document spells it, with {id} left as it stands. It is passed to the answer
// log to name the operation and is not itself requested.
const std::string RECORDING = "/api/v1/stats/recordings/{id}";
constexpr const char* NO_RECORDING = R"({"error":"no recording with that id"})";
// Compared as text, so the order of the members counts as well as their values.
constexpr const char* IDLE = R"({"armed":false,"sample_count":0,"started_unix_ms":0,"kind":""})";

// A file that cannot be opened reads as an empty string, so a comparison with the expected text
// fails instead of throwing.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held. The temporary stream is closed when the statement ends, so a
// request made right after sees the full text.
void write_file(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

StatsSample sample(float fps, float mbps) {
    StatsSample s;
    // A stage is a name with its p50 and p99 in microseconds. 120.5 and 900.25 are exact in binary
    // and must come back unchanged from the saved file.
    s.stages = {{"capture", 120.5f, 900.25f}, {"encode", 2100.0f, 4000.0f}};
    s.fps = fps;
    s.repeat_fps = 0.5f;
    s.mbps = mbps;
    s.bitrate_kbps = 20000;
    s.frames_dropped = 1;
    return s;
}

// The part of a compact recording between "meta": and ,"samples".
std::string meta_text(const std::string& capture) {
    const auto start = capture.find("{\"meta\":");
    const auto end = capture.find(",\"samples\":");
    if (start != 0 || end == std::string::npos) return {};
    return capture.substr(8, end - 8);
}

// Builds the compact text of a recording without samples of its own. The id goes in unescaped, so
// it must not contain quotes or backslashes. With samples false the member is left out entirely,
// which gives a file that can be listed but not read whole.
std::string recording_json(const std::string& id, std::uint64_t started, bool samples = true) {
    const std::string meta = R"({"id":")" + id + R"(","started_unix_ms":)" +
                             std::to_string(started) +
                             R"(,"duration_ms":5,"kind":"native","width":1,"height":2,"fps":3,)"
                             R"("codec":"h264","client":"c","sample_count":0})";
    return R"({"meta":)" + meta + (samples ? R"(,"samples":[]})" : "}");
}

// Every test gets a server, a recorder and a captures directory of its own from the base fixture.
// Requests go through call or answers.call, so that TearDown can hold the collected answers
// against the API document; one made with curl directly would escape that check.
class StatsRoutesTest : public MgmtServerTest {
  protected:
    void SetUp() override {
        MgmtServerTest::SetUp();
        captures = dir.path() / "cfg" / "captures";
        // The tests write into this directory themselves, so it must exist once the server is up.
        ASSERT_TRUE(fs::is_directory(captures));
    }
    void TearDown() override { answers.expect_all_documented(dir.path()); }

    // The two paths differ for a single recording: path is what is sent, with the real id, and
    // doc_path the template the answer is filed under. The token is sent with each request; tests
    // of other credentials use answers.call directly.
    Curl call(const std::string& method, const std::string& path, const std::string& doc_path,
              bool path_as_is = false) {
        return answers.call(
            {.method = method, .path = path, .headers = {BEARER}, .path_as_is = path_as_is},
            doc_path);
    }
    Curl start() { return call("POST", START, START); }
    Curl stop() { return call("POST", STOP, STOP); }
    Curl status() { return call("GET", STATUS, STATUS); }
    Curl live() { return call("GET", LIVE, LIVE); }
    Curl recordings() { return call("GET", RECORDINGS, RECORDINGS); }
    // The id is put into the path as it is, so a caller that needs special characters has to pass
    // them percent-encoded.
    Curl get(const std::string& id) { return call("GET", RECORDINGS + "/" + id, RECORDING); }
    Curl drop(const std::string& id) { return call("DELETE", RECORDINGS + "/" + id, RECORDING); }
    // This is the recorder the server was given, so samples pushed here show up in the answers of
    // the routes.
    strevalix_host::stats_recorder::StatsRecorder& recorder() { return *server->stats(); }

    fs::path captures;
    AnswerLog answers;
};

TEST_F(StatsRoutesTest, CaptureCycle) {
    // Captures for the whole test, so the counts below add up over all requests made so far.
    LogCapture log{strevalix::log::Level::Info};
    // Idle.
    EXPECT_EQ(status().body, IDLE);
    const Curl idle_stop = stop();
    EXPECT_EQ(idle_stop.status, 204u);
    EXPECT_EQ(idle_stop.body, "");
    // A 204 has no body, so it must not name a content type either.
    EXPECT_EQ(idle_stop.headers.count("content-type"), 0u);
    const Curl idle_live = live();
    EXPECT_EQ(idle_live.status, 404u);
    EXPECT_EQ(idle_live.body, R"({"error":"no capture is currently recording"})");

    // Armed twice: one capture, the second answer shows the samples since.
    const json first = json::parse(start().body);
    EXPECT_EQ(first["armed"], true);
    EXPECT_EQ(first["sample_count"], 0);
    EXPECT_EQ(first["kind"], "");
    const auto session = recorder().register_session("native", 1920, 1080, 60, "h265", "console");
    // Neither 59.9 nor 0.1 has an exact float value; they are chosen to show below that the JSON
    // carries the short form and not the digits of the stored value.
    recorder().push_sample(session, sample(59.9f, 0.1f));
    recorder().push_sample(session, sample(60.0f, 12.75f));
    const Curl again = start();
    // Arming again must neither reset the samples nor move the start time. json is the ordered
    // variant here, so dump writes the members in the order given, and that order has to be the
    // server's.
    EXPECT_EQ(again.body, json({{"armed", true},
                                {"sample_count", 2},
                                {"started_unix_ms", first["started_unix_ms"]},
                                {"kind", "native"}})
                              .dump());
    EXPECT_EQ(status().body, again.body);
    // The line is logged for both starts, although the second found the capture already armed, and
    // both carry the same start time.
    EXPECT_EQ(log.count("management API: stats capture armed"), 2u);
    EXPECT_EQ(log.count("started_unix_ms=" + first["started_unix_ms"].dump()), 2u);

    // Live: the summary counts the samples; floats as the recorder writes them.
    const Curl live1 = live();
    ASSERT_EQ(live1.status, 200u);
    const json l1 = json::parse(live1.body);
    EXPECT_EQ(l1["meta"]["sample_count"], l1["samples"].size());
    EXPECT_EQ(l1["samples"].size(), 2u);
    EXPECT_NE(live1.body.find(R"("fps":59.9,"repeat_fps":0.5,"mbps":0.1,)"), std::string::npos)
        << live1.body;
    // duration_ms counts whole milliseconds, so without a pause two quick requests could report
    // the same value and the strict comparison would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const json l2 = json::parse(live().body);
    EXPECT_GT(l2["meta"]["duration_ms"].get<std::uint64_t>(),
              l1["meta"]["duration_ms"].get<std::uint64_t>());

    // Stopped and saved: the summary, the file, the log.
    const Curl saved = stop();
    ASSERT_EQ(saved.status, 200u) << saved.body;
    const json meta = json::parse(saved.body);
    const std::string id = meta["id"];
    // An id is the UTC time with hyphens in place of the colons, then the size of the session, as
    // in 2001-02-03T04-05-06Z_1920x1080.
    EXPECT_TRUE(std::regex_match(id, std::regex(R"(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ_1920x1080)")))
        << id;
    EXPECT_EQ(meta["sample_count"], 2);
    EXPECT_EQ(meta["codec"], "h265");
    EXPECT_EQ(meta["client"], "console");
    // The rate given to register_session, not one taken from the samples, whose first value was
    // 59.9.
    EXPECT_EQ(meta["fps"], 60);
    // The answer to stop is byte for byte the meta part of the file, and the list and the read
    // below are compared with the same text.
    EXPECT_EQ(meta_text(read_file(captures / (id + ".json"))), saved.body);
    EXPECT_EQ(log.count("management API: stats capture saved"), 1u);
    EXPECT_EQ(log.count("id=" + id), 1u);
    // A save ends the capture: status is idle again, a second stop has nothing to save and live
    // has nothing to show.
    EXPECT_EQ(status().body, IDLE);
    EXPECT_EQ(stop().status, 204u);
    EXPECT_EQ(live().status, 404u);

    // The recording: listed, read back with stop's meta and the same floats.
    EXPECT_EQ(recordings().body, "[" + saved.body + "]");
    const Curl back = get(id);
    ASSERT_EQ(back.status, 200u);
    EXPECT_EQ(meta_text(back.body), saved.body);
    EXPECT_EQ(back.body, read_file(captures / (id + ".json")));
    EXPECT_NE(back.body.find(R"("p50_us":120.5,"p99_us":900.25)"), std::string::npos);

    // Deleted once.
    const Curl gone = drop(id);
    EXPECT_EQ(gone.status, 204u);
    EXPECT_EQ(gone.body, "");
    EXPECT_EQ(gone.headers.count("content-type"), 0u);
    EXPECT_EQ(log.count("management API: recording deleted"), 1u);
    EXPECT_FALSE(fs::exists(captures / (id + ".json")));
    // Deleting twice answers like an id that was never there, and so does reading a deleted
    // recording.
    EXPECT_EQ(drop(id).body, NO_RECORDING);
    EXPECT_EQ(get(id).body, NO_RECORDING);
    EXPECT_EQ(recordings().body, "[]");
}

// With no session registered the description has nothing to draw on: the texts are empty, the
// numbers zero, and the id ends in 0x0. The capture is still saved and gets a file.
TEST_F(StatsRoutesTest, StopBeforeAnySessionSavesAnEmptyDescription) {
    start();
    const Curl saved = stop();
    ASSERT_EQ(saved.status, 200u) << saved.body;
    const json meta = json::parse(saved.body);
    const std::string id = meta["id"];
    EXPECT_TRUE(id.ends_with("Z_0x0")) << id;
    for (const char* text : {"kind", "codec", "client"}) EXPECT_EQ(meta[text], "") << text;
    for (const char* n : {"width", "height", "fps", "sample_count"}) EXPECT_EQ(meta[n], 0) << n;
    // Spells out the complete file, which shows that samples is written as an empty array and not
    // left out.
    EXPECT_EQ(read_file(captures / (id + ".json")),
              R"({"meta":)" + saved.body + R"(,"samples":[]})");
}

// Two captures in one second with one size: both kept, the second under a
// suffixed id that its answer and its file carry.
TEST_F(StatsRoutesTest, SameSecondRecordingsKeepBoth) {
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        start();
        const Curl saved = stop();
        ASSERT_EQ(saved.status, 200u);
        ids.push_back(json::parse(saved.body)["id"]);
        EXPECT_EQ(meta_text(read_file(captures / (ids.back() + ".json"))), saved.body);
    }
    // The first 20 characters are the time up to and including the Z. The two captures may fall on
    // either side of a change of second, so the suffix -2 is expected only when the times agree;
    // otherwise the ids differ by themselves.
    if (ids[0].substr(0, 20) == ids[1].substr(0, 20)) {
        EXPECT_EQ(ids[1], ids[0] + "-2");
    } else {
        EXPECT_NE(ids[1], ids[0]);
    }
    EXPECT_EQ(json::parse(recordings().body).size(), 2u);
}

TEST_F(StatsRoutesTest, FailedSaveKeepsTheCaptureArmedUntilTheDirectoryIsBack) {
    start();
    const auto session = recorder().register_session("gamestream", 1280, 720, 30, "h264", "tv");
    for (int i = 0; i < 3; ++i) recorder().push_sample(session, sample(30.0f, 5.0f));
    // With the directory gone the save fails for real, with error 2 of the operating system. The
    // capture must survive this: it stays armed with its three samples.
    fs::remove_all(captures);
    const Curl failed = stop();
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(failed.body,
              R"x({"error":"could not save capture: No such file or directory (os error 2)"})x");
    const json armed = json::parse(status().body);
    EXPECT_EQ(armed["armed"], true);
    EXPECT_EQ(armed["sample_count"], 3);
    EXPECT_EQ(armed["kind"], "gamestream");
    // The session registered before the failed save is still good, and its fourth sample joins the
    // three already held.
    recorder().push_sample(session, sample(30.0f, 5.0f));

    fs::create_directory(captures);
    const Curl saved = stop();
    ASSERT_EQ(saved.status, 200u) << saved.body;
    EXPECT_EQ(json::parse(saved.body)["sample_count"], 4);
    // The same start time shows that this is the old capture carried on and not a new one begun
    // after the failure.
    EXPECT_EQ(json::parse(saved.body)["started_unix_ms"], armed["started_unix_ms"]);
    EXPECT_EQ(json::parse(get(json::parse(saved.body)["id"]).body)["samples"].size(), 4u);
    EXPECT_EQ(status().body, IDLE);
}

TEST_F(StatsRoutesTest, ListSkipsWhatIsNotARecording) {
    // Debug level, so that even a low-level remark about a skipped file would be caught by the
    // check for silence below.
    LogCapture log{strevalix::log::Level::Debug};
    EXPECT_EQ(recordings().body, "[]");  // an empty directory
    // Each of these five must be left out of the list for its own reason: a wrong extension, a
    // temporary file, a name with nothing before .json, a meta without its client member, and a
    // directory. Their start time of 9 would otherwise put the four files at the end of the list.
    write_file(captures / "notes.txt", recording_json("notes", 9));
    write_file(captures / "half.json.tmp", recording_json("half", 9));
    write_file(captures / ".json", recording_json("hidden", 9));
    write_file(captures / "nofield.json",
               R"({"meta":{"id":"nofield","started_unix_ms":9,"duration_ms":5,"kind":"native",)"
               R"("width":1,"height":2,"fps":3,"codec":"h264","sample_count":0},"samples":[]})");
    fs::create_directory(captures / "folder.json");
    write_file(captures / "old.json", recording_json("old", 100));
    write_file(captures / "new.json", recording_json("new", 300));
    write_file(captures / "headonly.json", recording_json("headonly", 200, false));
    // The name and the id inside differ on purpose: the list shows the stored id, while reading
    // goes by the file name.
    write_file(captures / "file-name.json", recording_json("stored-id", 150));
    write_file(captures / "tie-a.json", recording_json("tie-a", 50));
    write_file(captures / "tie-b.json", recording_json("tie-b", 50));
    log.clear();

    // Two recordings with the same start time have no order of their own. The expected order is
    // read from the directory, after the last file is written, since a later change could alter
    // it.
    std::vector<std::string> ties;  // the directory's own order
    for (const auto& e : fs::directory_iterator(captures)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("tie-")) ties.push_back(name.substr(0, 5));
    }
    const json listed = json::parse(recordings().body);
    std::vector<std::string> ids;
    for (const auto& m : listed) ids.push_back(m["id"]);
    // Newest first by started_unix_ms: 300, 200, 150, 100, then the two at 50.
    EXPECT_EQ(ids,
              (std::vector<std::string>{"new", "headonly", "stored-id", "old", ties[0], ties[1]}));
    EXPECT_EQ(listed[0].dump(), json::parse(meta_text(recording_json("new", 300))).dump());
    // Skipped silently.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("stats_recorder"), std::string::npos) << line;
        EXPECT_EQ(line.find(captures.string()), std::string::npos) << line;
    }

    // Listed without samples, but not readable whole.
    const Curl head = get("headonly");
    EXPECT_EQ(head.status, 500u);
    const std::string error = json::parse(head.body)["error"];
    EXPECT_EQ(error, "could not read recording: recording `headonly` is malformed");
    // The answer names the recording and the fault, never the file's path
    // or bytes; the detail goes to the log.
    write_file(captures / "leaky.json", "{\"meta\": \"secret-bytes-0123");
    // Clears what the headonly read logged, so that the counts of 1 below belong to this request.
    log.clear();
    const Curl leaky = get("leaky");
    EXPECT_EQ(leaky.status, 500u);
    EXPECT_EQ(json::parse(leaky.body)["error"],
              "could not read recording: recording `leaky` is malformed");
    EXPECT_EQ(leaky.body.find("secret"), std::string::npos) << leaky.body;
    EXPECT_EQ(leaky.body.find(captures.string()), std::string::npos) << leaky.body;
    EXPECT_EQ(log.count("management API: recording not readable"), 1u);
    EXPECT_EQ(log.count((captures / "leaky.json").string()), 1u);
    // Read by its file name, not by the id inside.
    EXPECT_EQ(get("stored-id").body, NO_RECORDING);
    const Curl by_name = get("file-name");
    EXPECT_EQ(by_name.status, 200u);
    EXPECT_EQ(json::parse(by_name.body)["meta"]["id"], "stored-id");

    // A directory named like a recording: neither readable nor removable.
    const Curl folder = get("folder");
    EXPECT_EQ(folder.status, 500u);
    EXPECT_EQ(json::parse(folder.body)["error"],
              "could not read recording: recording `folder` cannot be read");
    // The delete fails with the error of the operating system for a directory, number 21, and must
    // leave the directory in place.
    const Curl folder_drop = drop("folder");
    EXPECT_EQ(folder_drop.status, 500u);
    EXPECT_EQ(folder_drop.body,
              R"x({"error":"could not delete recording: Is a directory (os error 21)"})x");
    EXPECT_TRUE(fs::is_directory(captures / "folder.json"));

    // A temporary left beside a recording stays when the recording goes.
    write_file(captures / "old.json.tmp", "partial");
    EXPECT_EQ(drop("old").status, 204u);
    EXPECT_TRUE(fs::exists(captures / "old.json.tmp"));

    // No directory at all lists as nothing.
    fs::remove_all(captures);
    // A missing directory counts as an empty list here, while a save into a missing directory is
    // an error, as the test before shows.
    EXPECT_EQ(recordings().body, "[]");
}

TEST_F(StatsRoutesTest, IdsNeverLeaveTheCapturesDirectory) {
    // One level above captures, so that ../victim with .json added would reach it if the decoded
    // id were joined to the directory.
    const fs::path victim = captures.parent_path() / "victim.json";
    write_file(victim, recording_json("victim", 1));
    // A real file inside the directory, yet its id is refused: a blank is not allowed in an id, so
    // the answer is the same 404.
    write_file(captures / "a b.json", recording_json("a b", 1));
    struct Row {
        std::string id;
        // Set for the rows made of plain dots, which curl would otherwise resolve before sending,
        // so the server would not see them.
        bool as_is;
    };
    const Row rows[] = {{"..", true},         {"%2e%2e", false},          {"..%2Fvictim", false},
                        {"a%20b", false},     {"%2E%2E%2Fvictim", false}, {".", true},
                        {"victim%00", false}, {"%2Fvictim", false}};
    for (const auto& row : rows) {
        for (const char* method : {"GET", "DELETE"}) {
            const Curl c = call(method, RECORDINGS + "/" + row.id, RECORDING, row.as_is);
            EXPECT_EQ(c.status, 404u) << method << " " << row.id << ": " << c.body;
            // The body is the one for an unknown id, so the answer does not reveal that an id was
            // refused or that a file exists.
            EXPECT_EQ(c.body, NO_RECORDING) << method << " " << row.id;
        }
    }
    // The rows include DELETE, so the victim must still be there with its content unchanged, and
    // the file with the blank in its name too.
    EXPECT_EQ(read_file(victim), recording_json("victim", 1));
    EXPECT_TRUE(fs::exists(captures / "a b.json"));
}

// Every statistics route needs the token: a paired native certificate,
// which opens the library list, opens none of them.
TEST_F(StatsRoutesTest, EveryStatsRouteNeedsTheToken) {
    const std::vector<std::pair<std::string, std::string>> ops = {
        {"POST", START}, {"POST", STOP}, {"GET", STATUS}, {"GET", LIVE}, {"GET", RECORDINGS},
    };
    constexpr const char* BAD =
        R"x({"error":"missing or invalid credentials (a paired client cert, or a bearer token)"})x";
    for (const auto& [method, path] : ops) {
        // The certificate is one the native store lists and no token is sent; doc_path equals path
        // as none of these paths has a parameter.
        const Curl c = answers.call({.method = method, .path = path, .cert = &trusted}, path);
        EXPECT_EQ(c.status, 401u) << method << " " << path;
        EXPECT_EQ(c.body, BAD);
    }
    for (const char* method : {"GET", "DELETE"}) {
        // No recording x exists, so 401 instead of 404 shows that the credentials are checked
        // before the id is looked up.
        const Curl c = answers.call({.method = method, .path = RECORDINGS + "/x", .cert = &trusted},
                                    RECORDING);
        EXPECT_EQ(c.status, 401u) << method;
    }
    // The start request was among those refused, so a capture armed here would mean the handler
    // had run in spite of the 401.
    EXPECT_FALSE(recorder().armed());
    // The same certificate with the token passes.
    EXPECT_EQ(answers.call({.path = STATUS, .headers = {BEARER}, .cert = &trusted}, STATUS).status,
              200u);
}

}  // namespace
}  // namespace sxtest
