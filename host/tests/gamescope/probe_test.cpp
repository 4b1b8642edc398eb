// Node discovery and the output-size probe.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "standins.hpp"
#include "util/child_process.hpp"
#include "vdisplay/linux/gamescope_probe.hpp"

namespace {

using namespace gstest;
using namespace std::chrono_literals;

TEST(PickNode, VideoSourceFirstThenExactNameWithWarning) {
    struct Case {
        std::string json;
        std::optional<std::uint32_t> want;
        // Whether the pick comes from the second pass, which logs one warning.
        bool warns;
    };
    // The id is inserted as raw text, so a case can use -4 or 4.5. An empty name or class leaves
    // its key out altogether, which differs from a key with an empty value.
    auto node = [](std::string id, std::string name, std::string cls) {
        std::string props;
        if (!name.empty()) props += "\"node.name\":\"" + name + "\"";
        // The comma is needed only after a name: without one, the class is the first property and
        // a leading comma would make the JSON invalid.
        if (!cls.empty())
            props += std::string(props.empty() ? "" : ",") + "\"media.class\":\"" + cls + "\"";
        return "{\"id\":" + id + ",\"type\":\"PipeWire:Interface:Node\",\"info\":{\"props\":{" +
               props + "}}}";
    };
    // In the first case node 5 comes earlier but has no class, and 11 comes later than 9, so 9
    // wins although its name merely contains gamescope. Input that is not an array, is cut off or
    // is empty gives no node and no warning.
    const std::vector<Case> cases{
        // First pass: Video/Source whose name contains gamescope, in order.
        {"[" + node("5", "gamescope", "") + "," + node("9", "my-gamescope-out", "Video/Source") +
             "," + node("11", "gamescope", "Video/Source") + "]",
         9, false},
        // Second pass: exactly "gamescope", any class, after a warning.
        {"[" + node("3", "xgamescope", "") + "," + node("7", "gamescope", "") + "]", 7, true},
        {"[" + node("7", "gamescope", "Audio/Sink") + "]", 7, true},
        // A name that only contains gamescope and has no class is not taken.
        {"[" + node("7", "gamescope-0", "") + "]", std::nullopt, false},
        // Ids must be non-negative integers within 32 bits.
        {"[" + node("-4", "gamescope", "Video/Source") + "," +
             node("4.5", "gamescope", "Video/Source") + "," +
             node("4294967296", "gamescope", "Video/Source") + "," +
             node("4294967295", "gamescope", "Video/Source") + "]",
         4294967295u, false},
        // Other object types and non-objects are skipped.
        {"[1,\"x\",{\"id\":8,\"type\":\"PipeWire:Interface:Port\",\"info\":{\"props\":{\"node."
         "name\":"
         "\"gamescope\",\"media.class\":\"Video/Source\"}}}]",
         std::nullopt, false},
        // Props of the wrong shape count as empty strings.
        {"[{\"id\":6,\"type\":\"PipeWire:Interface:Node\",\"info\":{\"props\":{\"node.name\":1}}}"
         "," +
             node("2", "gamescope", "") + "]",
         2, true},
        {"{}", std::nullopt, false},
        {"[", std::nullopt, false},
        {"", std::nullopt, false},
    };
    for (const auto& c : cases) {
        vdtest::LogCapture logs;
        EXPECT_EQ(gs::pick_gamescope_node(c.json), c.want) << c.json;
        if (c.warns) {
            // Must hold before the first line is read. The cases that warn all have a wanted id,
            // so reading it below is fine.
            ASSERT_EQ(logs.lines().size(), 1u) << c.json;
            EXPECT_NE(logs.lines()[0].find(" WARN "), std::string::npos);
            EXPECT_NE(logs.lines()[0].find("gamescope node has no media.class=Video/Source tag — "
                                           "capturing it anyway node_id=" +
                                           std::to_string(*c.want)),
                      std::string::npos)
                << logs.lines()[0];
        } else {
            EXPECT_TRUE(logs.lines().empty()) << c.json;
        }
    }
}

TEST(NodeFromLog, LatestAnnouncementWithDigitsWins) {
    const std::string m = "stream available on node ID:";
    // Each announcement that yields a valid number replaces the one before it. One without digits,
    // or with a number beyond 32 bits, leaves the earlier 41 in place. Digits split by a blank are
    // joined, so "4 2" reads as 42, and the last line counts even without a line feed.
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases{
        {"x " + m + " 41\nnoise\n" + m + " 57\nmore\n", 57},
        {m + " 4 2 (ready)\n", 42},
        {m + " 41\n" + m + " none\n", 41},
        {m + " 41\n" + m + " 99999999999\n", 41},
        {m + " 12\r\n", 12},
        {m + "8", 8},
        {"stream available on node ID 5\n", std::nullopt},
        {"", std::nullopt},
        {"\n\n", std::nullopt},
    };
    for (const auto& [log, want] : cases) EXPECT_EQ(gs::node_from_log(log), want) << log;
}

TEST(OutputSize, FromCommandLine) {
    using Args = std::vector<std::string>;
    using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
    // For each dimension the first usable value wins: "wide" is passed over for 1920, while the 1
    // after 640 is ignored. Long and short options mix freely, but both dimensions are required.
    // The program's base name must be exactly gamescope and must be argument 0, which rules out
    // the session launcher and "sh gamescope".
    const std::vector<std::pair<Args, Size>> cases{
        {{"/usr/bin/gamescope", "-W", "1280", "-H", "800"}, std::pair{1280u, 800u}},
        {{"gamescope", "-W", "wide", "-W", "1920", "--output-height", "+1080"},
         std::pair{1920u, 1080u}},
        {{"gamescope", "--output-width", "640", "-H", "480", "-W", "1"}, std::pair{640u, 480u}},
        {{"gamescope", "-W", "1280"}, std::nullopt},
        {{"gamescope", "-H", "800", "-W"}, std::nullopt},
        {{"/usr/bin/gamescope-session-plus", "-W", "1280", "-H", "800"}, std::nullopt},
        {{"sh", "gamescope", "-W", "1280", "-H", "800"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& [args, want] : cases) EXPECT_EQ(gs::output_size_from_args(args), want);
}

// A running process whose command line reads "/usr/bin/gamescope ARGS...".
strevalix_host::proc::Child fake_gamescope(const std::string& program, const std::string& args) {
    strevalix_host::proc::Command cmd;
    // "exec -a" sets the name the process shows as argument 0, and exec keeps the pid, so the
    // returned handle refers to the renamed process. Python leaves the words after its -c code to
    // that code, which ignores them, so they are simply visible on the command line. The sleep
    // bounds the life of a leftover process to a minute.
    cmd.argv = {
        "/bin/bash", "-c",
        "exec -a " + program + " /usr/bin/python3 -c 'import time; time.sleep(60)' " + args};
    cmd.env = {"PATH=/usr/bin:/bin"};
    auto child = strevalix_host::proc::spawn(cmd);
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
}

// Right after the spawn the pid still shows bash's command line, so a probe at that moment would
// miss the process. This waits up to 200 x 10 ms = 2 seconds for the new name.
bool wait_for_cmdline(pid_t pid, const std::string& first) {
    for (int i = 0; i < 200; ++i) {
        const auto cmdline = vdtest::read_file("/proc/" + std::to_string(pid) + "/cmdline");
        // The NUL ends the argument, so the match is exact: "/opt/gamescope" does not accept
        // "/opt/gamescope-session-plus".
        if (cmdline.starts_with(first + '\0')) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(OutputSize, FromRunningProcesses) {
    // The probe looks at the machine's processes, so a gamescope already running outside the test
    // would spoil the results below.
    ASSERT_EQ(gs::current_gamescope_output_size(), std::nullopt) << "a gamescope runs already";
    auto launcher = fake_gamescope("/usr/bin/gamescope-session-plus", "-W 800 -H 600");
    // The right program name but no height, so it must not give a size. The launcher above is the
    // opposite: a full size under the wrong name.
    auto half = fake_gamescope("/opt/gamescope", "-W 1024");
    ASSERT_TRUE(wait_for_cmdline(launcher.pid(), "/usr/bin/gamescope-session-plus"));
    ASSERT_TRUE(wait_for_cmdline(half.pid(), "/opt/gamescope"));
    // Waiting for both command lines first makes this a real rejection and not just a look taken
    // too early.
    EXPECT_EQ(gs::current_gamescope_output_size(), std::nullopt);
    // The value "x" is not a number, so the second -W supplies the width. The two decoys are still
    // running and must not hide this process.
    auto real = fake_gamescope("gamescope", "-W x -W 1920 -H 1080");
    ASSERT_TRUE(wait_for_cmdline(real.pid(), "gamescope"));
    EXPECT_EQ(gs::current_gamescope_output_size(), (std::pair{1920u, 1080u}));
}

// Fixture for wait_for_node with a log path that has no file behind it until a test writes one.
class WaitForNode : public System {
  protected:
    fs::path log() const { return run / "strevalix-gamescope-1-1.log"; }
};

TEST_F(WaitForNode, ReadsTheLogOfTheHostsOwnGamescope) {
    // Node 90 is a decoy: it would be the answer if the listing were used although the log has an
    // announcement.
    put("pw.json", pw_node_json(90, "gamescope", "Video/Source"));
    vdtest::write_file(log().string(),
                       "stream available on node ID: 41\nstream available on node ID: 57\n");
    const auto start = std::chrono::steady_clock::now();
    // Even with no time to wait, the log is read once. The later of the two announcements wins.
    EXPECT_EQ(gs::wait_for_node(std::chrono::seconds(0), log(), std::nullopt), 57u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // The log settled the matter, so PipeWire was not asked.
    EXPECT_FALSE(has("pw-dump.calls"));
}

TEST_F(WaitForNode, PicksUpALateAnnouncement) {
    // Writes the log while wait_for_node is already polling; until then the file does not even
    // exist.
    std::thread writer([&] {
        std::this_thread::sleep_for(500ms);
        vdtest::write_file(log().string(), "starting\nstream available on node ID: 63\n");
    });
    // An EXPECT and not an ASSERT, because leaving the test before the join would destroy a
    // running thread and end the whole program.
    EXPECT_EQ(gs::wait_for_node(std::chrono::seconds(5), log(), std::nullopt), 63u);
    writer.join();
    EXPECT_FALSE(has("pw-dump.calls"));
}

TEST_F(WaitForNode, WithoutALogAsksPipeWireAtTheDeadline) {
    put("pw.json", pw_node_json(90, "gamescope", "Video/Source"));
    const auto start = std::chrono::steady_clock::now();
    // With no log the listing is asked at the deadline and not before, so the answer takes the
    // full second.
    EXPECT_EQ(gs::wait_for_node(std::chrono::seconds(1), log(), std::nullopt), 90u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    // One line stands for one call: the listing is not polled during the wait.
    EXPECT_EQ(get("pw-dump.calls"), "x\n");
    fs::remove(state / "pw.json");
    // Neither a log nor a node in the listing: the result is empty.
    EXPECT_EQ(gs::wait_for_node(std::chrono::seconds(0), log(), std::nullopt), std::nullopt);
}

// With the owning process given, an announcement counts only for a node of
// that process's PipeWire client, and so does the listing at the deadline.
TEST_F(WaitForNode, AnOwnerTakesOnlyItsOwnNodes) {
    // Client 500 has both pid records and they disagree; client 501 has only the application's
    // own, written as a string. Node 40 and the camera 42 belong to 501, node 41 to 500.
    const std::string graph =
        R"([{"id":500,"type":"PipeWire:Interface:Client","info":{"props":{"pipewire.sec.pid":4242,"application.process.id":1}}},)"
        R"({"id":501,"type":"PipeWire:Interface:Client","info":{"props":{"application.process.id":"5151"}}},)"
        R"({"id":40,"type":"PipeWire:Interface:Node","info":{"props":{"node.name":"gamescope","media.class":"Video/Source","client.id":501}}},)"
        R"({"id":41,"type":"PipeWire:Interface:Node","info":{"props":{"node.name":"gamescope","media.class":"Video/Source","client.id":500}}},)"
        R"({"id":42,"type":"PipeWire:Interface:Node","info":{"props":{"node.name":"camera","media.class":"Video/Source","client.id":501}}}])";
    // The owner is found in two steps: node 41 names client 500, whose pipewire.sec.pid is 4242.
    // Node 42 leads to client 501, where application.process.id is the fallback.
    EXPECT_EQ(gs::node_owner(graph, 41), 4242);
    EXPECT_EQ(gs::node_owner(graph, 42), 5151);
    EXPECT_EQ(gs::node_owner(graph, 43), std::nullopt);
    // Node 40 matches by name and class and comes first, but it belongs to 5151, so it is skipped
    // for 4242. Without an owner, below, it is the pick.
    EXPECT_EQ(gs::pick_gamescope_node(graph, 4242), 41u);
    EXPECT_EQ(gs::pick_gamescope_node(graph, 5151), 40u);
    EXPECT_EQ(gs::pick_gamescope_node(graph, 1), std::nullopt) << "the server's pid record wins";
    EXPECT_EQ(gs::pick_gamescope_node(graph), 40u);

    // A repeated node id: the first object is the node, whoever asks.
    const std::string repeated =
        R"([{"id":500,"type":"PipeWire:Interface:Client","info":{"props":{"pipewire.sec.pid":4242}}},)"
        R"({"id":501,"type":"PipeWire:Interface:Client","info":{"props":{"pipewire.sec.pid":5151}}},)"
        R"({"id":41,"type":"PipeWire:Interface:Node","info":{"props":{"node.name":"camera","client.id":501}}},)"
        R"({"id":41,"type":"PipeWire:Interface:Node","info":{"props":{"node.name":"gamescope","client.id":500}}}])";
    // The first object with id 41 is the camera of client 501, and it decides the owner.
    EXPECT_EQ(gs::node_owner(repeated, 41), 5151);
    // The second object has the right name and owner, but its id is already taken by the camera,
    // so it must not be picked.
    EXPECT_EQ(gs::pick_gamescope_node(repeated, 4242), std::nullopt);

    put("pw.json", graph);
    vdtest::write_file(log().string(),
                       "stream available on node ID: 41\nstream available on node ID: 42\n");
    // The latest announcement, 42, belongs to 5151, so the search falls back to 41.
    EXPECT_EQ(gs::wait_for_node(std::chrono::seconds(0), log(), 4242), 41u);
    // The listing would give 40 for this owner, so 42 shows that the log was used. An announced
    // node needs the right owner, not the name gamescope.
    EXPECT_EQ(gs::wait_for_node(std::chrono::seconds(0), log(), 5151), 42u);
    // Pid 77 owns nothing in the graph, so both the announcements and the listing at the deadline
    // are refused.
    EXPECT_EQ(gs::wait_for_node(std::chrono::seconds(0), log(), 77), std::nullopt);
    fs::remove(log());
    // Without the log the same owner rule applies to the listing, which gives 41 and not the
    // earlier node 40.
    EXPECT_EQ(gs::wait_for_node(std::chrono::seconds(0), log(), 4242), 41u);
}

// A private PipeWire graph: a session bus, pipewire and wireplumber, started
// here and stopped by their handles.
class RealPipeWire : public System {
  protected:
    // Starts the daemons in the order they depend on each other and waits for the socket of one
    // before starting the next, since a client that finds no socket could give up.
    void SetUp() override {
        System::SetUp();
        for (const char* program : {"dbus-daemon", "pipewire", "wireplumber", "pw-cli"}) {
            if (!strevalix_host::proc::find_program(program, {"PATH=/usr/bin:/bin"})) {
                // A missing program fails the test and does not skip it. FAIL also leaves SetUp,
                // so nothing has been started yet at that point.
                FAIL() << program << " is not installed (scripts/deps/gamescope.txt)";
            }
        }
        const std::string bus = "unix:path=" + (run / "bus").string();
        // The runtime directory and the bus address point into the test's own directory, which
        // keeps these daemons apart from a PipeWire session of the user.
        env = {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "XDG_RUNTIME_DIR=" + run.string(),
               "DBUS_SESSION_BUS_ADDRESS=" + bus};
        // The daemons get env; this sets the same bus for the code under test, which runs in this
        // process.
        vars.set("DBUS_SESSION_BUS_ADDRESS", bus);
        // The real pw-dump, not the stand-in.
        fs::remove(bin / "pw-dump");
        // Without --nofork the daemon could move to another process, and the handle would no
        // longer be the one to stop.
        dbus = start({"dbus-daemon", "--session", "--nofork", "--address=" + bus});
        ASSERT_TRUE(wait_for_path(run / "bus"));
        pipewire = start({"pipewire"});
        ASSERT_TRUE(wait_for_path(run / "pipewire-0"));
        wireplumber = start({"wireplumber"});
    }
    void TearDown() override {
        // Reverse order; each Child kills and reaps its own process.
        wireplumber = {};
        pipewire = {};
        dbus = {};
        System::TearDown();
    }
    // Needs env to be filled in already. Output is discarded to keep daemon messages out of the
    // test log. A failed spawn is reported and gives an empty Child, so the caller's wait for the
    // socket then fails too.
    strevalix_host::proc::Child start(std::vector<std::string> argv) {
        strevalix_host::proc::Command cmd;
        cmd.argv = std::move(argv);
        cmd.env = env;
        cmd.out = cmd.err = strevalix_host::proc::Stdio::Null;
        auto child = strevalix_host::proc::spawn(cmd);
        EXPECT_TRUE(child.has_value());
        return child ? std::move(*child) : strevalix_host::proc::Child{};
    }
    static bool wait_for_path(const fs::path& p) {
        // At most 100 x 50 ms = 5 seconds.
        for (int i = 0; i < 100; ++i) {
            if (fs::exists(p)) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    void create_node(const std::string& props) {
        strevalix_host::proc::Command cmd;
        cmd.argv = {"pw-cli", "create-node", "adapter", props};
        cmd.env = env;
        auto r = strevalix_host::proc::run_capture(cmd);
        // An ASSERT leaves just this helper, not the calling test, which goes on and then stops at
        // its own check of listed_id.
        ASSERT_TRUE(r && r->status.success()) << (r ? r->err : r.error().message());
    }
    // The id `pw-cli ls Node` shows for a node name, once it shows it.
    std::optional<std::uint32_t> listed_id(const std::string& name) {
        // The node may be listed a little after pw-cli has created it, so the whole listing is
        // fetched again each time, for up to 100 rounds.
        for (int i = 0; i < 100; ++i) {
            strevalix_host::proc::Command cmd;
            cmd.argv = {"pw-cli", "ls", "Node"};
            cmd.env = env;
            auto r = strevalix_host::proc::run_capture(cmd);
            std::optional<std::uint32_t> id;
            if (r) {
                for (const auto& line : split(r->out, '\n')) {
                    if (const auto at = line.find("id ");
                        at != std::string::npos &&
                        line.find("type PipeWire:Interface:Node") != std::string::npos) {
                        // Skips the three characters of "id "; stoul then stops at the first
                        // character that is not a digit. The id is kept while the property lines
                        // that follow it are read.
                        id = static_cast<std::uint32_t>(std::stoul(line.substr(at + 3)));
                    }
                    // The closing quote is part of the match, so looking for gamescope does not
                    // find gamescope-audio.
                    if (id && line.find("node.name = \"" + name + "\"") != std::string::npos) {
                        return id;
                    }
                }
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    std::vector<std::string> env;
    // Members are destroyed in reverse order of declaration, so even without TearDown the order
    // would be wireplumber, pipewire, dbus.
    strevalix_host::proc::Child dbus, pipewire, wireplumber;
};

TEST_F(RealPipeWire, FindsGamescopesVideoSource) {
    EXPECT_EQ(gs::find_gamescope_node(), std::nullopt);
    // object.linger keeps the node after pw-cli has exited; without it the node would go away with
    // the client that made it.
    create_node(
        "{ factory.name=support.null-audio-sink node.name=gamescope-audio media.class=Audio/Sink "
        "object.linger=true audio.position=[FL FR] }");
    // Waiting until the node is listed makes the next check meaningful: the audio sink is there
    // and is refused, since its name is not exactly gamescope and its class is not a video source.
    ASSERT_TRUE(listed_id("gamescope-audio"));
    EXPECT_EQ(gs::find_gamescope_node(), std::nullopt);
    create_node(
        "{ factory.name=support.null-audio-sink node.name=gamescope media.class=Video/Source "
        "object.linger=true }");
    const auto id = listed_id("gamescope");
    ASSERT_TRUE(id);
    // Compared with the id that pw-cli reports, so the expected value does not come from the code
    // under test.
    EXPECT_EQ(gs::find_gamescope_node(), id);
    // With no log, wait_for_node ends with the same listing.
    EXPECT_EQ(gs::wait_for_node(std::chrono::seconds(0), {}, std::nullopt), id);
}

TEST_F(RealPipeWire, TakesAnUntaggedNodeNamedGamescope) {
    // With no media.class set by the test, this node can be found only through the exact name in
    // the second pass.
    create_node(
        "{ factory.name=support.null-audio-sink node.name=gamescope object.linger=true "
        "audio.position=[FL FR] }");
    const auto id = listed_id("gamescope");
    ASSERT_TRUE(id);
    vdtest::LogCapture logs;
    EXPECT_EQ(gs::find_gamescope_node(), id);
    // The single warning is how a user learns that the pick rests on the name alone, and it must
    // carry the node's id.
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_NE(logs.lines()[0].find("capturing it anyway node_id=" + std::to_string(*id)),
              std::string::npos);
}

}  // namespace
