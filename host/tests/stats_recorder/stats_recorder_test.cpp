/*
 * Drives StatsRecorder against files in temporary directories: arming and stopping captures, the
 * sample cap, ids and paths, listing, failed or interrupted saves, and use from several threads.
 * The usual path is create, start_capture, register_session and push_sample, then stop_capture,
 * which writes a JSON file whose id read_recording and delete_recording accept. Several tests move
 * both clocks by hand through Clocks, so that times and ids are exact. LogCapture sees just the
 * lines logged while it lives, so where a test declares it decides which calls are counted.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <limits>

#include <fstream>
#include <thread>

#include "env_guard.hpp"
#include "log_capture.hpp"
#include "state_files.hpp"
#include "stats_recorder/stats_recorder.hpp"
#include "util/atomic_file.hpp"

using namespace strevalix_host::stats_recorder;
namespace write_faults = strevalix_host::write_faults;
using strevalix_host::ErrorKind;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Clocks the test moves by hand; the wall clock starts at 2026-06-26 20:14:03.500 UTC.
struct Clocks {
    // Held by shared pointer because get() hands copies to the recorder's clock functions: a later
    // advance() is then seen by a recorder that already exists.
    std::shared_ptr<std::atomic<std::int64_t>> mono_ms =
        std::make_shared<std::atomic<std::int64_t>>(5000);
    std::shared_ptr<std::atomic<std::int64_t>> wall_ms =
        std::make_shared<std::atomic<std::int64_t>>(1782504843500);
    // The lambdas capture the pointers and not this, so they stay valid after the Clocks object is
    // gone.
    StatsClocks get() const {
        auto m = mono_ms;
        auto w = wall_ms;
        return {
            [m] {
                return std::chrono::steady_clock::time_point(std::chrono::milliseconds(m->load()));
            },
            [w] {
                return std::chrono::system_clock::time_point(std::chrono::milliseconds(w->load()));
            }};
    }
    // Moves both clocks by the same amount, so a capture's duration and its wall-clock time stay
    // in step.
    void advance(std::chrono::milliseconds d) {
        mono_ms->fetch_add(d.count());
        wall_ms->fetch_add(d.count());
    }
};

// Leaves t_ms and session_id at their defaults, because the recorder sets them from its clock and
// from the push_sample argument. Tests use fps as a tag to tell samples apart.
StatsSample a_sample(float fps = 60.0f) {
    StatsSample s;
    s.stages = {{"capture", 1.0f, 2.0f},
                {"submit", 3.0f, 4.0f},
                {"encode", 5.0f, 6.0f},
                {"send", 7.0f, 8.0f}};
    s.fps = fps;
    s.bitrate_kbps = 20000;
    return s;
}

}  // namespace

TEST(CaptureId, CalendarAndSize) {
    EXPECT_EQ(capture_id(1782504843123, 5120, 1440), "2026-06-26T20-14-03Z_5120x1440");
    EXPECT_EQ(capture_id(0, 0, 0), "1970-01-01T00-00-00Z_0x0");
    EXPECT_EQ(capture_id(951782400000, 1, 2), "2000-02-29T00-00-00Z_1x2");  // leap day
    // Milliseconds are cut, not rounded: rounding 59.999 seconds up would give an id in the year
    // 2100.
    EXPECT_EQ(capture_id(4102444799999, 7, 8), "2099-12-31T23-59-59Z_7x8");
}

TEST(StatsRecorder, SessionsSeedAndSamples) {
    sxtest::TempDir dir;
    Clocks clk;
    auto rec = StatsRecorder::create(dir.path() / "captures", clk.get());
    sxtest::LogCapture logs;

    // Idle: ids are handed out, nothing is stored or logged.
    EXPECT_FALSE(rec->armed());
    // Ids start at 0 and are used up even while idle, which is why the first session registered
    // after the start gets 1.
    EXPECT_EQ(rec->register_session("native", 1, 1, 1, "x", "y"), 0u);
    rec->push_sample(0, a_sample());
    EXPECT_FALSE(rec->live_capture());
    EXPECT_EQ(rec->capture_status().started_unix_ms, 0u);
    EXPECT_EQ(rec->capture_status().kind, "");

    auto st = rec->start_capture();
    EXPECT_TRUE(st.armed);
    EXPECT_TRUE(rec->armed());
    EXPECT_EQ(st.started_unix_ms, 1782504843500u);
    EXPECT_EQ(st.kind, "");
    // The first session registered during the capture fills in its kind, size and codec. The
    // second gets the next id but leaves them alone, so the capture's id below ends in 2560x1600
    // and not 1920x1080.
    EXPECT_EQ(rec->register_session("native", 2560, 1600, 90, "hevc", "deck"), 1u);
    EXPECT_EQ(rec->register_session("gamestream", 1920, 1080, 60, "h264", "tv"), 2u);
    // Sample times count from the start of the capture: 2001 ms here, then 2001 + 1999 = 4000 ms
    // for the second sample.
    clk.advance(2001ms);
    rec->push_sample(1, a_sample());
    clk.advance(1999ms);
    rec->push_sample(2, a_sample(30.0f));

    // Starting again changes nothing.
    auto again = rec->start_capture();
    EXPECT_EQ(again.started_unix_ms, st.started_unix_ms);
    EXPECT_EQ(again.sample_count, 2u);
    EXPECT_EQ(again.kind, "native");

    auto live = rec->live_capture();
    ASSERT_TRUE(live);
    // The id carries the start second, 20-14-03, although the wall clock has moved on by four
    // seconds.
    EXPECT_EQ(live->meta.id, "2026-06-26T20-14-03Z_2560x1600");
    EXPECT_EQ(live->meta.duration_ms, 4000u);
    EXPECT_EQ(live->meta.codec, "hevc");
    ASSERT_EQ(live->samples.size(), 2u);
    EXPECT_EQ(live->samples[0].t_ms, 2001u);
    EXPECT_EQ(live->samples[0].session_id, 1u);
    EXPECT_EQ(live->samples[1].t_ms, 4000u);
    EXPECT_EQ(live->samples[1].session_id, 2u);

    // Nothing is pushed after this step, so the saved duration of 4000 + 500 = 4500 ms shows that
    // it runs up to the stop and not to the last sample.
    clk.advance(500ms);
    auto saved = rec->stop_capture();
    // The result has two layers: the outer one tells whether the stop failed, the inner one holds
    // the saved meta and is empty if no capture was running.
    ASSERT_TRUE(saved);
    ASSERT_TRUE(*saved);
    EXPECT_FALSE(rec->armed());
    EXPECT_EQ((*saved)->duration_ms, 4500u);
    EXPECT_EQ((*saved)->sample_count, 2u);
    const fs::path file = dir.path() / "captures" / "2026-06-26T20-14-03Z_2560x1600.json";
    // The samples come from the earlier live copy, which is still complete because none were added
    // since. The file must match to_json byte for byte.
    EXPECT_EQ(sxtest::slurp_file(file), to_json(Capture{**saved, live->samples}));
    EXPECT_FALSE(fs::exists(dir.path() / "captures" / "2026-06-26T20-14-03Z_2560x1600.json.tmp"));
    auto read = rec->read_recording((*saved)->id);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->meta, **saved);

    // Ids keep counting across captures; a stop while idle writes nothing.
    EXPECT_EQ(rec->register_session("native", 1, 1, 1, "", ""), 3u);
    auto none = rec->stop_capture();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(logs.count("WARN"), 0u);
}

TEST(StatsRecorder, SampleCapWarnsOnce) {
    sxtest::TempDir dir;
    auto rec = StatsRecorder::create(dir.path());
    sxtest::LogCapture logs;
    rec->start_capture();
    // Fills the capture exactly to the cap, with the loop index as fps, and must not warn yet.
    for (std::size_t i = 0; i < kMaxSamples; ++i)
        rec->push_sample(0, a_sample(static_cast<float>(i)));
    EXPECT_EQ(logs.count("WARN"), 0u);
    // The first sample over the cap is dropped with a warning, the second is dropped silently.
    rec->push_sample(0, a_sample(-1.0f));
    rec->push_sample(0, a_sample(-2.0f));
    EXPECT_EQ(rec->capture_status().sample_count, kMaxSamples);
    EXPECT_EQ(logs.count("WARN"), 1u);
    // The text spells out max=5400, so a change to kMaxSamples needs a change here too.
    EXPECT_EQ(
        logs.count(
            "stats capture hit the sample cap — further samples dropped (oldest kept) max=5400"),
        1u);
    auto live = rec->live_capture();
    // The last kept sample is the one tagged kMaxSamples - 1, that is 5399; the ones tagged -1 and
    // -2 did not push out an older one.
    EXPECT_EQ(live->samples.back().fps, static_cast<float>(kMaxSamples - 1));

    // A new capture warns again.
    ASSERT_TRUE(rec->stop_capture());
    rec->start_capture();
    // The <= pushes one sample more than the cap, which brings the total to two warnings.
    for (std::size_t i = 0; i <= kMaxSamples; ++i) rec->push_sample(0, a_sample());
    EXPECT_EQ(logs.count("WARN"), 2u);
}

TEST(StatsRecorder, UnregisteredCaptureAndSameSecondIdsDoNotOverwrite) {
    sxtest::TempDir dir;
    Clocks clk;
    auto rec = StatsRecorder::create(dir.path(), clk.get());
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        rec->start_capture();
        // Session 7 was not registered. The sample is stored all the same, and the meta keeps its
        // empty strings and zero size.
        rec->push_sample(7, a_sample(static_cast<float>(i)));
        // The three captures start at 03.500, 03.600 and 03.700, so they share the base id and the
        // later two need the suffixes -2 and -3.
        clk.advance(100ms);  // same wall-clock second
        auto saved = rec->stop_capture();
        ASSERT_TRUE(saved && *saved);
        EXPECT_EQ((*saved)->kind, "");
        EXPECT_EQ((*saved)->codec, "");
        EXPECT_EQ((*saved)->client, "");
        EXPECT_EQ((*saved)->width, 0u);
        ids.push_back((*saved)->id);
    }
    EXPECT_EQ(ids,
              (std::vector<std::string>{"2026-06-26T20-14-03Z_0x0", "2026-06-26T20-14-03Z_0x0-2",
                                        "2026-06-26T20-14-03Z_0x0-3"}));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto c = rec->read_recording(ids[i]);
        ASSERT_TRUE(c) << c.error().message();
        // The id inside the file must carry the suffix as well, or the listed id would lead to
        // another recording.
        EXPECT_EQ(c->meta.id, ids[i]);
        // The fps tag is the loop index, so an overwritten file would show up as a wrong value.
        EXPECT_EQ(c->samples.at(0).fps, static_cast<float>(i));
    }
}

TEST(StatsRecorder, SaveFailureIsReturnedAndLogged) {
    sxtest::TempDir dir;
    const fs::path captures = dir.path() / "captures";
    // A regular file at this path makes the directory impossible to create. create() logs that and
    // still returns a usable recorder, so LogCapture has to be in place before it.
    sxtest::write_file(captures, "a file where the directory should be");
    sxtest::LogCapture logs;
    auto rec = StatsRecorder::create(captures);
    EXPECT_EQ(logs.count("could not create stats captures dir"), 1u);
    rec->start_capture();
    rec->push_sample(0, a_sample());
    const auto before = rec->capture_status();
    auto saved = rec->stop_capture();
    ASSERT_FALSE(saved);
    // Pins the Linux text and number for ENOTDIR.
    EXPECT_EQ(saved.error().message(), "Not a directory (os error 20)");
    EXPECT_EQ(logs.count("could not save stats capture"), 1u);
    EXPECT_TRUE(rec->list().empty());
    // The capture went back, armed, with its start and its samples.
    EXPECT_TRUE(rec->armed());
    const auto after = rec->capture_status();
    EXPECT_TRUE(after.armed);
    EXPECT_EQ(after.sample_count, 1u);
    EXPECT_EQ(after.started_unix_ms, before.started_unix_ms);
    // The restored capture still accepts samples, so the retried save must hold 1 + 1 = 2.
    rec->push_sample(0, a_sample());
    // Once the directory is there, the next stop saves all of it.
    fs::remove(captures);
    fs::create_directory(captures);
    auto retried = rec->stop_capture();
    ASSERT_TRUE(retried) << retried.error().message();
    ASSERT_TRUE(retried->has_value());
    EXPECT_EQ((*retried)->sample_count, 2u);
    EXPECT_EQ((*retried)->started_unix_ms, before.started_unix_ms);
    auto back = rec->read_recording((*retried)->id);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->samples.size(), 2u);
    EXPECT_FALSE(rec->armed());
}

// A capture armed while a failed save ran keeps the slot; the failed one
// is not put over it.
TEST(StatsRecorder, FailedSaveDoesNotReplaceANewerCapture) {
    sxtest::TempDir dir;
    const fs::path captures = dir.path() / "captures";
    auto rec = StatsRecorder::create(captures);
    rec->start_capture();
    rec->push_sample(0, a_sample());
    rec->push_sample(0, a_sample());
    std::atomic<bool> rearmed{false};
    // The hook runs inside stop_capture's write and calls start_capture on the same recorder. That
    // call can return only if the recorder does not hold the lock it needs while writing. The
    // returned ENOSPC then makes the save fail.
    write_faults::install([&](std::string_view) {
        // Holds the failing writer while a new capture is armed.
        rec->start_capture();
        rearmed = true;
        return ENOSPC;
    });
    auto saved = rec->stop_capture();
    // Cleared before the assertions, because a failed ASSERT leaves the test at once and the hook
    // refers to local variables.
    write_faults::clear();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "No space left on device (os error 28)");
    ASSERT_TRUE(rearmed);
    const auto status = rec->capture_status();
    EXPECT_TRUE(status.armed);
    // Zero samples identify the newer capture; the failed one had two.
    EXPECT_EQ(status.sample_count, 0u);
}

TEST(StatsRecorder, RecordingIdsStayInsideTheDirectory) {
    sxtest::TempDir dir;
    const fs::path captures = dir.path() / "captures";
    auto rec = StatsRecorder::create(captures);
    // Sits one level above the captures directory, where the id "../secret" would lead if it were
    // joined to the path unchecked.
    sxtest::write_file(dir.path() / "secret.json", R"({"meta":{}})");
    // Besides separators and dot names, the list has a space, a newline, non-ASCII letters and
    // U+2215, which looks like a slash. Path, read and delete must all refuse them with the same
    // message.
    for (const char* bad : {"", ".", "..", "../secret", "a/b", "/etc/passwd", "a b", "caf\xc3\xa9",
                            "a\\b", "x\n", "..\u2215secret"}) {
        auto p = rec->recording_path(bad);
        ASSERT_FALSE(p) << bad;
        EXPECT_EQ(p.error().kind(), ErrorKind::NotFound);
        EXPECT_EQ(p.error().message(), "invalid recording id");
        EXPECT_EQ(rec->read_recording(bad).error().message(), "invalid recording id");
        EXPECT_EQ(rec->delete_recording(bad).error().message(), "invalid recording id");
    }
    EXPECT_TRUE(fs::exists(dir.path() / "secret.json"));
    // Letters, digits, dot, underscore and hyphen are allowed. "..." is accepted because adding
    // .json makes it an ordinary file name, unlike the bare ids "." and "..".
    for (const char* good : {"2026-06-26T20-14-03Z_5120x1440", "...", "a.b_c-D9"}) {
        auto p = rec->recording_path(good);
        ASSERT_TRUE(p) << good;
        EXPECT_EQ(*p, captures / (std::string(good) + ".json"));
        EXPECT_EQ(p->parent_path(), captures);
    }
    auto missing = rec->read_recording("nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(rec->delete_recording("nope").error().kind(), ErrorKind::NotFound);
    // A file that exists but does not parse gives Internal, which keeps it apart from the NotFound
    // of an absent one.
    sxtest::write_file(captures / "broken.json", "{\"meta\":");
    auto broken = rec->read_recording("broken");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), ErrorKind::Internal);
}

TEST(StatsRecorder, ListNewestFirstSkippingJunkAndDeleteOwnFileOnly) {
    sxtest::TempDir dir;
    Clocks clk;
    auto rec = StatsRecorder::create(dir.path(), clk.get());
    std::vector<std::string> saved;
    for (int i = 0; i < 3; ++i) {
        rec->start_capture();
        // Registers a session but pushes no sample, so captures without samples are saved and
        // listed too. The width differs per round, and the clock moves an hour to give a clear
        // order.
        rec->register_session("native", 100 + static_cast<std::uint32_t>(i), 100, 60, "hevc", "");
        clk.advance(std::chrono::hours(1));
        saved.push_back((*rec->stop_capture())->id);
    }
    // Junk beside the recordings.
    sxtest::write_file(dir.path() / "half.json.tmp", to_json(Capture{}));
    sxtest::write_file(dir.path() / "notes.txt", "hello");
    sxtest::write_file(dir.path() / "garbage.json", "not json");
    sxtest::write_file(dir.path() / "nometa.json", R"({"samples":[]})");
    sxtest::write_file(dir.path() / "badmeta.json", R"({"meta":{"id":"x"}})");
    // Has a recording's file name but is a directory, so the extension alone must not be enough.
    fs::create_directory(dir.path() / "dir.json");
    sxtest::write_file(
        dir.path() / "nullsamples.json",
        R"({"meta":{"id":"old","started_unix_ms":5,"duration_ms":0,"kind":"","width":0,)"
        R"("height":0,"fps":0,"codec":"","client":"","sample_count":1},"samples":[null]})");

    std::vector<std::string> listed;
    for (const auto& m : rec->list()) listed.push_back(m.id);
    // Sorted by start time, newest first, which puts "old" with its start of 5 ms last. It is
    // listed despite its null sample, and under the id in its meta, not its file name nullsamples.
    EXPECT_EQ(listed, (std::vector<std::string>{saved[2], saved[1], saved[0], "old"}));

    // Written after the recorder was created, so the sweep at creation does not touch it, and
    // deleting the recording must leave it in place.
    sxtest::write_file(dir.path() / (saved[1] + ".json.tmp"), "left by a failed save");
    ASSERT_TRUE(rec->delete_recording(saved[1]));
    EXPECT_FALSE(fs::exists(dir.path() / (saved[1] + ".json")));
    EXPECT_TRUE(fs::exists(dir.path() / (saved[1] + ".json.tmp")));
    // Four recordings were listed and one was deleted.
    EXPECT_EQ(rec->list().size(), 3u);

    // An unreadable directory lists as empty.
    auto gone = StatsRecorder::create(dir.path() / "x");
    fs::remove(dir.path() / "x");
    EXPECT_TRUE(gone->list().empty());
}

TEST(StatsRecorder, ConcurrentProducersAndStops) {
    sxtest::TempDir dir;
    auto rec = StatsRecorder::create(dir.path());
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> pushed{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([&] {
            // Each thread registers once and keeps its id for later captures, so a sample may
            // carry an id that was given out during an earlier capture.
            std::optional<std::uint32_t> id;
            while (!stop.load()) {
                // The capture may stop between this check and the push below, so pushed counts
                // calls and can exceed the number of samples stored.
                if (!rec->armed()) {
                    std::this_thread::yield();
                    continue;
                }
                if (!id) id = rec->register_session("native", 640, 480, 30, "hevc", "c");
                rec->push_sample(*id, a_sample());
                ++pushed;
                std::this_thread::sleep_for(20us);
            }
        });
    }
    std::size_t total = 0;
    for (int round = 0; round < 10; ++round) {
        rec->start_capture();
        // A capture stops while the producers push: once they have pushed
        // into it (a busy machine may not run them for a while).
        const auto before = pushed.load();
        const auto limit = std::chrono::steady_clock::now() + 10s;
        // Waits for four further pushes from the threads together, not one from each. After ten
        // seconds it goes on anyway, so a stalled machine cannot hang the loop.
        while (pushed.load() < before + 4 && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(1ms);
        }
        auto saved = rec->stop_capture();
        ASSERT_TRUE(saved && *saved);
        auto c = rec->read_recording((*saved)->id);
        ASSERT_TRUE(c) << c.error().message();
        // The count in the meta and the samples in the file must come from the same moment, even
        // with pushes running during the stop.
        EXPECT_EQ(c->samples.size(), c->meta.sample_count);
        EXPECT_LE(c->samples.size(), kMaxSamples);
        total += c->samples.size();
    }
    stop = true;
    for (auto& t : producers) t.join();
    EXPECT_GT(total, 0u);
    // The rounds can fall within one second and share a size, so ten files also show that the ids
    // stayed distinct under load.
    EXPECT_EQ(rec->list().size(), 10u);
}

// A stop that overlaps a start must not leave the flag up with nothing
// recording: the start is held inside its critical section (through its wall
// clock) while the stop is already on its way.
TEST(StatsRecorder, ArmedFlagFollowsTheCaptureWhenStartAndStopOverlap) {
    sxtest::TempDir dir;
    auto entered = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    // The wall clock doubles as a gate: it reports that start_capture has reached it, then blocks
    // until the test lets go. Once released, later reads return at once.
    StatsClocks clocks{[] { return std::chrono::steady_clock::now(); },
                       [entered, release] {
                           entered->store(true);
                           while (!release->load()) std::this_thread::sleep_for(1ms);
                           return std::chrono::system_clock::now();
                       }};
    auto rec = StatsRecorder::create(dir.path(), clocks);
    // Needs its own thread, since start_capture blocks in the wall clock until release is set.
    std::thread starter([&] { rec->start_capture(); });
    while (!entered->load()) std::this_thread::sleep_for(1ms);
    std::thread stopper([&] { (void)rec->stop_capture(); });
    // Give the stop time to reach the recorder before the start finishes.
    std::this_thread::sleep_for(100ms);
    release->store(true);
    starter.join();
    stopper.join();
    // Asked separately from armed(), since the failure to catch is the two giving different
    // answers.
    EXPECT_FALSE(rec->capture_status().armed);
    EXPECT_FALSE(rec->armed());
}

// A sample with a rate or timing that is not a finite number never reaches
// a recording, so every saved recording reads back.
TEST(StatsRecorder, NonFiniteSamplesNeverSpoilARecording) {
    sxtest::TempDir dir;
    Clocks clk;
    auto rec = StatsRecorder::create(dir.path(), clk.get());
    rec->start_capture();
    rec->register_session("native", 1920, 1080, 60, "hevc", "");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    sxtest::LogCapture log;
    rec->push_sample(0, a_sample(30.0f));
    // Three bad values in five fields make 15 samples, one bad field in each. The stage timings
    // are spoiled at index 2 and index 0, so a check of the first stage alone would not do.
    for (const float bad : {nan, inf, -inf}) {
        StatsSample fps = a_sample(bad);
        StatsSample mbps = a_sample();
        mbps.mbps = bad;
        StatsSample repeat = a_sample();
        repeat.repeat_fps = bad;
        StatsSample p99 = a_sample();
        p99.stages[2].p99_us = bad;
        StatsSample p50 = a_sample();
        p50.stages[0].p50_us = bad;
        for (auto& s : {fps, mbps, repeat, p99, p50}) rec->push_sample(0, s);
    }
    rec->push_sample(0, a_sample(31.0f));
    // The 15 refused samples produce one line, not 15.
    EXPECT_EQ(log.count("stats sample with a value that is not a finite number dropped"), 1u);
    auto saved = rec->stop_capture();
    ASSERT_TRUE(saved && *saved);
    // What remains are the samples tagged 30 and 31, pushed before and after the bad ones, so a
    // refusal does not end the capture.
    EXPECT_EQ((*saved)->sample_count, 2u);
    auto back = rec->read_recording((*saved)->id);
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_EQ(back->samples.size(), 2u);
    EXPECT_EQ(back->samples[0].fps, 30.0f);
    EXPECT_EQ(back->samples[1].fps, 31.0f);
}

// A malformed recording's error names the id and the fault first; the
// parser's detail and the path only follow.
TEST(StatsRecorder, MalformedRecordingErrorsLeadWithTheId) {
    sxtest::TempDir dir;
    auto rec = StatsRecorder::create(dir.path());
    // The string and the object are both left open, so the parser fails at the end of the text.
    sxtest::write_file(dir.path() / "leaky.json", "{\"meta\": \"secret-bytes");
    auto r = rec->read_recording("leaky");
    ASSERT_FALSE(r);
    // The front of the chain is compared exactly, while the path is merely searched for in the
    // full message.
    EXPECT_EQ(r.error().chain().front(), "recording `leaky` is malformed");
    EXPECT_NE(r.error().message().find((dir.path() / "leaky.json").string()), std::string::npos);
    auto missing = rec->read_recording("gone");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain().front(), "no recording `gone`");
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

TEST(StatsRecorder, HostileRecordingFilesAnswerPromptly) {
    sxtest::TempDir dir;
    auto rec = StatsRecorder::create(dir.path());
    const sxtest::Watchdog watchdog(60);
    for (sxtest::Hostile h : sxtest::ALL_HOSTILE) {
        make_hostile(dir.path() / "bad.json", h);
        auto r = rec->read_recording("bad");
        ASSERT_FALSE(r) << hostile_name(h);
        // The file is present, so the answer must be Internal and not NotFound, and it must name
        // the path.
        EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
        EXPECT_NE(r.error().message().find((dir.path() / "bad.json").string()), std::string::npos)
            << r.error().message();
        // Listing meets the same file and has to skip it without failing.
        EXPECT_TRUE(rec->list().empty()) << hostile_name(h);
    }
}

TEST(StatsRecorder, FailedAndKilledSavesLeaveNoPartOfARecording) {
    sxtest::TempDir dir;
    Clocks clk;
    auto rec = StatsRecorder::create(dir.path(), clk.get());
    rec->start_capture();
    for (int i = 0; i < 50; ++i) rec->push_sample(0, a_sample());
    {
        // The fault lives as long as this block, so the writes after it succeed again.
        const sxtest::WriteFault full_disk(ENOSPC);
        sxtest::LogCapture logs;
        auto saved = rec->stop_capture();
        ASSERT_FALSE(saved);
        EXPECT_EQ(logs.count("could not save stats capture"), 1u);
    }
    // Counts the directory's entries: a failed save must leave neither a recording nor its
    // temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 0);

    // Killed at random moments while saving: every file that has a
    // recording's name holds a whole recording.
    sxtest::kill_during_writes(
        [&](unsigned) {
            rec->start_capture();
            for (int i = 0; i < 2000; ++i) rec->push_sample(0, a_sample(static_cast<float>(i)));
            (void)rec->stop_capture();
        },
        [&] {
            for (const auto& e : fs::directory_iterator(dir.path())) {
                const std::string name = e.path().filename().string();
                // A killed save may leave its temporary file behind; the promise covers files that
                // already have their final name.
                if (name.ends_with(".tmp")) continue;
                // Drops the five characters of ".json" to turn the file name back into an id.
                auto r = rec->read_recording(name.substr(0, name.size() - 5));
                ASSERT_TRUE(r) << name << ": " << r.error().message();
                EXPECT_EQ(r->samples.size(), 2000u);
            }
        },
        10);
    // The next start sweeps the temporaries of killed saves, the fixed-name
    // ones of older versions included.
    sxtest::write_file(dir.path() / "2026-01-01T00-00-00Z_1x1-99.json.tmp",
                       "left by an older version");
    // The sweep happens inside create(), so the returned recorder is not needed.
    StatsRecorder::create(dir.path());
    for (const auto& e : fs::directory_iterator(dir.path())) {
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
    }
}
