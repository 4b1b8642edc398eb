// Stopping the GameStream session and asking for a keyframe over the
// management API, with the streaming flags and slots set by the test.
#include <gtest/gtest.h>

#include <string>

#include "routes_fixture.hpp"

namespace sxtest {
namespace {

using nlohmann::json;

constexpr const char* SESSION = "/api/v1/session";
constexpr const char* IDR = "/api/v1/session/idr";
constexpr const char* STOPPED = "strevalix_host::mgmt: management API: session stopped";

// The tests write the streaming flags and slots straight into the server's AppState, send the
// request and read the same state back, so no real stream is needed. Both helpers go through
// call(), so their answers are also held against the document in TearDown.
class SessionRoutesTest : public RoutesTest {
  protected:
    Curl stop() { return call({.method = "DELETE", .path = SESSION, .headers = {BEARER}}); }
    Curl idr() { return call({.method = "POST", .path = IDR, .headers = {BEARER}}); }
    void streaming(bool video, bool audio) {
        app().video_running = video;
        app().audio_running = audio;
        {
            // The server runs beside the test, so each slot is written under its own mutex. The
            // inner block releases this lock before the next one is taken, so the two are not held
            // together.
            std::lock_guard lock(app().launch_session.mutex);
            strevalix_host::LaunchSession s;
            s.width = 1280;
            s.height = 720;
            s.fps = 60;
            app().launch_session.value = s;
        }
        std::lock_guard lock(app().negotiated_stream.mutex);
        app().negotiated_stream.value = strevalix_host::StreamConfig{.width = 1280, .height = 720};
    }
    // The stopped lines of `log`, each reduced to its fields.
    static std::vector<std::string> stopped(LogCapture& log) {
        std::vector<std::string> out;
        for (auto l : log.lines()) {
            // A line ending in "session stopped was_streaming=true" becomes " was_streaming=true".
            // The leading space stays, which is why the expected strings start with one. Lines
            // without the marker are skipped.
            const auto at = l.find(STOPPED);
            if (at == std::string::npos) continue;
            while (!l.empty() && l.back() == '\n') l.pop_back();
            out.push_back(l.substr(at + std::string(STOPPED).size()));
        }
        return out;
    }
};

TEST_F(SessionRoutesTest, StopClearsFlagsAndSlotsWhateverRan) {
    start();
    LogCapture log;
    // Nothing runs here, and the second round repeats the first: a stop without a session still
    // answers 204 with no body, and it still logs its line.
    for (int i = 0; i < 2; ++i) {
        const auto r = stop();
        EXPECT_EQ(r.status, 204u);
        EXPECT_TRUE(r.body.empty());
    }
    EXPECT_EQ(stopped(log),
              (std::vector<std::string>{" was_streaming=false", " was_streaming=false"}));

    streaming(true, true);
    // Raised before the stop, so the check below can tell a flag left alone from one that was
    // cleared.
    app().idr_requested = true;
    // Drops the two earlier lines, so the comparison sees only what the next stop logs.
    log.clear();
    EXPECT_EQ(stop().status, 204u);
    EXPECT_EQ(stopped(log), std::vector<std::string>{" was_streaming=true"});
    EXPECT_FALSE(app().video_running);
    EXPECT_FALSE(app().audio_running);
    EXPECT_TRUE(app().idr_requested) << "the keyframe flag is left to the video thread";
    // The slots are read back through the status route, which also shows that a client sees null
    // for both after the stop.
    const json status = json::parse(get("/api/v1/status").body);
    EXPECT_TRUE(status["session"].is_null());
    EXPECT_TRUE(status["stream"].is_null());
    EXPECT_EQ(status["video_streaming"], false);
    EXPECT_EQ(status["audio_streaming"], false);

    // Audio alone still running is stopped too; video had already ended.
    streaming(false, true);
    log.clear();
    EXPECT_EQ(stop().status, 204u);
    // The logged field follows the video flag alone: with video false and audio true it says
    // false, although audio was running and is stopped.
    EXPECT_EQ(stopped(log), std::vector<std::string>{" was_streaming=false"});
    EXPECT_FALSE(app().audio_running);
}

TEST_F(SessionRoutesTest, KeyframeOnlyWhileVideoRuns) {
    start();
    struct Row {
        bool video, audio;
        unsigned status;
    };
    for (const Row row : {Row{false, false, 409}, Row{false, true, 409}, Row{true, false, 202},
                          Row{true, true, 202}}) {
        // The trace names a failing row by its two flags, e.g. "10" for video without audio.
        SCOPED_TRACE(std::to_string(row.video) + std::to_string(row.audio));
        app().video_running = row.video;
        app().audio_running = row.audio;
        // An accepted row leaves the flag up, so it is lowered again; otherwise a refused row
        // could not show that the route left it alone.
        app().idr_requested = false;
        LogCapture log;
        const auto r = idr();
        EXPECT_EQ(r.status, row.status);
        if (row.status == 409) {
            EXPECT_EQ(json::parse(r.body)["error"], "no active video stream");
            EXPECT_FALSE(app().idr_requested);
        } else {
            EXPECT_TRUE(r.body.empty());
            EXPECT_TRUE(app().idr_requested);
            EXPECT_EQ(idr().status, 202u) << "a request not acted on yet";
            EXPECT_TRUE(app().idr_requested);
        }
        // The route writes nothing (the connection's own lines, such as a
        // loaded machine's slow handshake, are not its, nor the server's
        // word that it listens, which may come a moment after its port
        // takes the first connection).
        for (const auto& line : log.lines()) {
            if (line.find("management API listening") != std::string::npos) continue;
            EXPECT_EQ(line.find("strevalix_host::mgmt"), std::string::npos) << line;
        }
    }
    // Video has to run before this stop, or the 409 that follows would not show that the stop
    // itself ended keyframe requests.
    streaming(true, true);
    EXPECT_EQ(stop().status, 204u);
    EXPECT_EQ(idr().status, 409u) << "right after a stop";
}

TEST_F(SessionRoutesTest, CredentialsAndMethods) {
    start();
    app().video_running = true;
    EXPECT_EQ(call({.method = "DELETE", .path = SESSION}).status, 401u);
    EXPECT_EQ(call({.method = "POST", .path = IDR}).status, 401u);
    EXPECT_TRUE(app().video_running) << "refused requests change nothing";
    // The false keeps the 405 answers out of the list that TearDown checks.
    EXPECT_EQ(call({.method = "GET", .path = SESSION, .headers = {BEARER}}, false).status, 405u);
    EXPECT_EQ(call({.method = "GET", .path = IDR, .headers = {BEARER}}, false).status, 405u);
}

}  // namespace
}  // namespace sxtest
