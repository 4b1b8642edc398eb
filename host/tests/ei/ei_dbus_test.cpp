// The D-Bus sources of the EI injector on a private session bus: Mutter's
// texts when no Mutter is there, the RemoteDesktop portal through a
// scripted stand-in (granted, denied, without ConnectToEIS), and through the
// real xdg-desktop-portal with a scripted back end behind it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <nlohmann/json.hpp>

#include "ei_test_util.hpp"
#include "eis_recorder.hpp"
#include "env_guard.hpp"
#include "inject/ei/sources.hpp"
#include "inject/linux/libei_injector.hpp"

namespace {

using namespace strevalix_host;
using namespace strevalix_host::inject;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A program run in the background, stopped by its PID; with OUTPUT, its
// standard output and error go to that file.
class Child {
  public:
    // The argument strings are taken by value because args holds pointers into them, and execv
    // needs a null pointer after the last one. execv does not search PATH, so the first argument
    // must be a path to the program.
    explicit Child(std::vector<std::string> argv, const std::string& output = {}) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        // If fork fails, pid_ is -1 and the destructor does nothing. If execv fails, the child
        // leaves through _exit, so it never returns into the test code or runs the parent's exit
        // handlers.
        pid_ = ::fork();
        if (pid_ == 0) {
            if (!output.empty()) {
                const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
                // When the file cannot be opened the program still runs and writes to the test's
                // own output. Both streams share one appending descriptor, so their text stays in
                // the order written.
                if (fd >= 0) {
                    ::dup2(fd, STDOUT_FILENO);
                    ::dup2(fd, STDERR_FILENO);
                }
            }
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    // The wait has no limit, so the program must end on SIGTERM. Once the destructor returns the
    // process is gone and reaped, which lets a test start a successor straight away.
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would signal and reap the same PID a second time.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

  private:
    // Above zero only while a child is owned. The destructor's check matters because kill with -1
    // or 0 addresses whole groups of processes.
    pid_t pid_ = -1;
};

// Polls every 20 ms and tests the condition before the clock, so a condition that already holds
// returns without sleeping and one is tested at least once even with a zero limit.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A missing file reads as an empty string, so callers can poll a log before its writer has created
// it.
std::string read_all(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A private session bus without service directories; the session store
// points at it while the fixture lives.
class EiDbus : public ::testing::Test {
  protected:
    // Order matters here: the configuration must be on disk before the daemon starts, and the
    // variables change only once the bus is there. A skip or a failed assertion leaves only this
    // function, so a derived SetUp has to check for both.
    void SetUp() override {
        if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
        const auto address = "unix:path=" + (dir_.path() / "bus").string();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the daemon reads it.
        std::ofstream(dir_.path() / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>"
            << address
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n";
        // With --nofork the daemon stays the process that Child started. If it went to the
        // background, pid_ would name a process that has already exited and the daemon would
        // outlive the test.
        bus_ = std::make_unique<Child>(std::vector<std::string>{
            "/usr/bin/dbus-daemon", "--config-file=" + (dir_.path() / "bus.conf").string(),
            "--nofork", "--nopidfile"});
        ASSERT_TRUE(wait_until([&] { return fs::exists(dir_.path() / "bus"); }));
        address_ = address;
        vars_.set("DBUS_SESSION_BUS_ADDRESS", address);
        vars_.set("XDG_RUNTIME_DIR", dir_.path().string());
    }

    // Starts the portal stand-in with SCENARIO, handing out EIS_SOCKET.
    void start_portal(const std::string& scenario, const std::string& eis_socket = "/nonexistent") {
        portal_ = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/python3", PORTAL_STANDIN, "front", scenario,
                                     calls().string(), "--eis", eis_socket});
        // Readiness is read from the call log, so the log must not still hold a "ready" from an
        // earlier run.
        ASSERT_TRUE(wait_until([&] {
            return read_all(calls()).find("ready") != std::string::npos;
        })) << "the portal stand-in did not come up";
    }

    fs::path calls() const { return dir_.path() / "calls.log"; }

    // The deadline is an absolute time, counted from this call, so each connection attempt needs a
    // fresh one.
    ei::Clock::time_point soon() const { return ei::Clock::now() + 10s; }

    // Members are destroyed from the bottom up: the portal stops before its bus, then the
    // environment is restored, and the directory holding the socket and the logs goes last.
    sxtest::TempDir dir_;
    std::string address_;
    sxtest::EnvGuard vars_;
    std::unique_ptr<Child> bus_;
    std::unique_ptr<Child> portal_;
};

TEST_F(EiDbus, WithoutMutterOrAPortalTheSourcesSayWhatFailed) {
    auto m = ei::connect_mutter(soon());
    ASSERT_FALSE(m);
    // rfind with position 0 equals 0 only when the message starts with this text. The bus's own
    // wording after the error name is left open.
    EXPECT_EQ(m.error().message().rfind("Mutter RemoteDesktop.CreateSession: "
                                        "org.freedesktop.DBus.Error.ServiceUnknown",
                                        0),
              0u)
        << m.error().message();
    auto p = ei::connect_portal(soon());
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message().rfind(
                  "open RemoteDesktop portal (is xdg-desktop-portal-kde/gnome running and "
                  "XDG_CURRENT_DESKTOP set?): org.freedesktop.DBus.Error.ServiceUnknown",
                  0),
              0u)
        << p.error().message();
}

TEST_F(EiDbus, APortalThatRefusesEndsTheSetUpWithItsText) {
    struct Case {
        const char* scenario;
        const char* error;
    };
    // Each scenario fails at a different step of the set-up, and the start of the message tells
    // which: the start, the device selection or the connection to EIS.
    const Case cases[] = {
        {"refuse-start", "RemoteDesktop start denied: the portal answered 1 (cancelled)"},
        {"refuse-select",
         "select_devices response: the portal answered 2 (the interaction ended some other way)"},
        {"no-eis",
         "connect_to_eis (RemoteDesktop portal version < 2?): "
         "org.freedesktop.DBus.Error.UnknownMethod"},
    };
    for (const auto& c : cases) {
        fs::remove(calls());
        start_portal(c.scenario);
        auto r = ei::connect_portal(soon());
        ASSERT_FALSE(r) << c.scenario;
        EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u)
            << c.scenario << ": " << r.error().message();
        portal_.reset();
    }
}

TEST_F(EiDbus, APortalGrantPlaysInputThroughItsEisSocket) {
    const auto program = sxtest::eis_recorder_program();
    if (program.empty()) GTEST_SKIP() << "no EIS recorder (needs the Debian 13 tree)";
    const auto socket = (dir_.path() / "eis-0").string();
    // The recorder has to be listening before the portal hands out its socket, hence the wait for
    // "ready" ahead of start_portal.
    sxtest::EisRecorder recorder(program, socket);
    ASSERT_TRUE(recorder.wait_for("ready"));
    start_portal("ok", socket);
    // Capturing starts before the injector opens, so the lines logged during the set-up are caught
    // too.
    sxtest::LogCapture log;
    auto inj = LibeiInjector::open_with(ei::EisSource::portal());
    ASSERT_TRUE(inj);
    ASSERT_TRUE(recorder.wait_for("connect strevalix-host sender"));
    // The device types are bits: keyboard 1, pointer 2 and touchscreen 4 add up to 7.
    EXPECT_TRUE(eitest::wait_log(log, "libei: portal granted devices devices=7"));
    recorder.send("seat");
    recorder.send("device d1 k");
    recorder.send("resume d1");
    // Input is injected only after the injector has logged the resume; the recorder's commands
    // alone do not show that it has handled them.
    ASSERT_TRUE(eitest::wait_log(log, "libei: device RESUMED"));
    ASSERT_TRUE((*inj)->inject({strevalix::InputEvent::KeyDown, 0x41, 0, 0, 0}));
    // Key 0x41 arrives as 30, the evdev code of the A key, and the final 1 means pressed.
    EXPECT_TRUE(recorder.wait_for("key d1 30 1"));
    // Keyboard, pointer and touchscreen, not persisted, nothing restored.
    const auto log_text = read_all(calls());
    // The log writes an option as its D-Bus type and value, so "u:7" is the unsigned integer 7.
    EXPECT_NE(log_text.find("\"types\": \"u:7\""), std::string::npos) << log_text;
    EXPECT_NE(log_text.find("\"persist_mode\": \"u:0\""), std::string::npos) << log_text;
    EXPECT_EQ(log_text.find("restore_token"), std::string::npos) << log_text;
    // This is the reset of the unique_ptr inside the result: it destroys the injector.
    inj->reset();
    EXPECT_TRUE(eitest::wait_log(log, "libei: injector closed — ending session"));
    EXPECT_EQ(read_all(calls()).find("Session.Close"), std::string::npos);
}

// The RemoteDesktop portal for real: xdg-desktop-portal of the Debian 13
// tree (Debian 12's has no ConnectToEIS) on the fixture's bus, loading only
// the scripted back end, which hands out connections to the recorder.
class EiPortalFrontEnd : public EiDbus {
  protected:
    void SetUp() override {
        EiDbus::SetUp();
        // A skip or failure in the base SetUp only returns from that call. Without this check the
        // recorder would be started with no bus to go with it.
        if (IsSkipped() || HasFatalFailure()) return;
        const auto program = sxtest::eis_recorder_program();
        if (program.empty()) GTEST_SKIP() << "no EIS recorder (needs the Debian 13 tree)";
        const char* tree = std::getenv("STREVALIX_SYSROOT");
        // relative_path drops the leading slash. Joining an absolute path would discard the tree's
        // directory and test the host's own /usr/libexec instead.
        if (!fs::exists(fs::path(tree ? tree : "/var/cache/strevalix-sysroot") /
                        fs::path(kFrontEnd).relative_path())) {
            GTEST_SKIP() << "no xdg-desktop-portal in the Debian 13 tree";
        }
        socket_ = (dir_.path() / "eis-0").string();
        recorder_ = std::make_unique<sxtest::EisRecorder>(program, socket_);
        ASSERT_TRUE(recorder_->wait_for("ready"));
    }

    // Runs while the recorder and the log files still exist, as members are destroyed later.
    // recorder_ is null when SetUp ended early.
    void TearDown() override {
        if (HasFailure()) {
            for (const auto& l : log_.lines()) std::fprintf(stderr, "log: %s\n", l.c_str());
            if (recorder_) {
                for (const auto& l : recorder_->lines())
                    std::fprintf(stderr, "eis: %s\n", l.c_str());
            }
            std::fprintf(stderr, "back end calls:\n%s", read_all(calls()).c_str());
            std::fprintf(stderr, "front end:\n%s", read_all(dir_.path() / "front.log").c_str());
        }
    }

    // The back end with SCENARIO, then the front end once the back end owns
    // its name (the front end reads its properties when it starts).
    void start_portal_stack(const std::string& scenario) {
        backend_ = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/python3", PORTAL_STANDIN, "back", scenario,
                                     calls().string(), "--eis", socket_});
        ASSERT_TRUE(wait_until([&] {
            return read_all(calls()).find("ready") != std::string::npos;
        })) << "the portal back end did not come up";
        const auto portals = dir_.path() / "portals";
        fs::create_directories(portals);
        std::ofstream(portals / "strevalix.portal")
            << "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.strevalix\n"
               "Interfaces=org.freedesktop.impl.portal.RemoteDesktop;\n";
        // The default names the description file above without its suffix: "strevalix" selects
        // strevalix.portal, which in turn gives the back end's bus name and its one interface.
        std::ofstream(portals / "portals.conf") << "[preferred]\ndefault=strevalix\n";
        // The bus socket, the portal directory and the logs all lie under the one bound directory,
        // and the variables that point there are passed as arguments ahead of the program.
        frontend_ = std::make_unique<Child>(
            std::vector<std::string>{
                DESKTOP_HARNESS, "tree-run", "--bind", dir_.path().string(), "--",
                "DBUS_SESSION_BUS_ADDRESS=" + address_, "XDG_RUNTIME_DIR=" + dir_.path().string(),
                "XDG_DESKTOP_PORTAL_DIR=" + portals.string(), kFrontEnd, "--verbose"},
            (dir_.path() / "front.log").string());
        ASSERT_TRUE(wait_until([&] { return bus_has("org.freedesktop.portal.Desktop"); }, 30s))
            << "xdg-desktop-portal did not come up";
    }

    // Asks on a new connection each time and takes a D-Bus error as "no", so that wait_until can
    // keep polling. NameHasOwner only looks the name up and does not start a service.
    bool bus_has(const std::string& name) const {
        try {
            auto bus = sdbus::createSessionBusConnectionWithAddress(address_);
            auto proxy = sdbus::createProxy(*bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
            bool has = false;
            proxy->callMethod("NameHasOwner")
                .onInterface("org.freedesktop.DBus")
                .withArguments(name)
                .storeResultsTo(has);
            return has;
        } catch (const sdbus::Error&) {
            return false;
        }
    }

    // The back end's calls in order, property reads left out.
    std::vector<nlohmann::json> backend_calls() {
        std::vector<nlohmann::json> out;
        std::ifstream in(calls());
        for (std::string line; std::getline(in, line);) {
            // With exceptions turned off, a line that is not valid JSON, such as one still being
            // written, comes back as discarded and is skipped.
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_discarded() && j["call"] != "Get") out.push_back(j);
        }
        return out;
    }

    // The recorder's lines from FROM on, through the frame after the first
    // line starting with LAST, the frames' times left out.
    std::vector<std::string> stream(std::size_t from, const std::string& last) {
        // Call this with the index of the first line of interest: matches before it are ignored.
        // If LAST never comes, the test is marked failed and the result is empty.
        const auto found = recorder_->wait_for(last, from);
        EXPECT_TRUE(found) << last;
        if (!found) return {};
        auto all = recorder_->lines();
        std::size_t at = from;
        while (at < all.size() && all[at].rfind(last, 0) != 0) ++at;
        // The frame can arrive after the line it closes, so it is waited for from the next index
        // on and the lines are fetched again.
        EXPECT_TRUE(recorder_->wait_for("frame ", at + 1)) << "no frame after " << last;
        all = recorder_->lines();
        std::vector<std::string> out;
        for (std::size_t i = from; i < all.size(); ++i) {
            const auto& l = all[i];
            // Cuts at the last space, where the time begins: "frame d1 123" becomes "frame d1".
            // Other lines are kept whole.
            out.push_back(l.rfind("frame ", 0) == 0 ? l.substr(0, l.rfind(' ')) : l);
            if (i > at && l.rfind("frame ", 0) == 0) break;
        }
        return out;
    }

    static constexpr const char* kFrontEnd = "/usr/libexec/xdg-desktop-portal";
    // Destroyed from the bottom up: the front end stops first, then the back end, then the
    // recorder, and the base fixture's bus after them.
    sxtest::LogCapture log_;
    std::string socket_;
    std::unique_ptr<sxtest::EisRecorder> recorder_;
    std::unique_ptr<Child> backend_;
    std::unique_ptr<Child> frontend_;
};

TEST_F(EiPortalFrontEnd, InputReachesTheBackEndsEisServerAndHeldInputIsReleasedOnDrop) {
    // An ASSERT inside a helper leaves only the helper; this wrapper ends the test as well.
    ASSERT_NO_FATAL_FAILURE(start_portal_stack("ok"));
    auto inj = LibeiInjector::open_with(ei::EisSource::portal());
    ASSERT_TRUE(inj);
    ASSERT_TRUE(recorder_->wait_for("connect strevalix-host sender"));
    EXPECT_TRUE(eitest::wait_log(log_, "libei: portal granted devices devices=7"));
    recorder_->send("seat");
    ASSERT_TRUE(recorder_->wait_for("bind paktsb"));
    // The device covers a region of 2560 by 1440 whose left edge is at x 1920, so scaling and
    // offset both show in the expected coordinates.
    recorder_->send("device d1 pakbst 1920 0 2560 1440");
    recorder_->send("resume d1");
    ASSERT_TRUE(eitest::wait_log(log_, "libei: device RESUMED"));
    // Taken after the set-up, so the seat and device lines stay out of the comparison.
    const auto played_from = recorder_->size();

    // The size that absolute positions refer to, packed with the width in the high 16 bits and the
    // height in the low 16.
    constexpr std::uint32_t kRef1080 = (1920u << 16) | 1080u;
    using strevalix::InputEvent;
    // The position 960, 540 is the middle of 1920 by 1080, so it lands at 1920 + 960 * 2560 / 1920
    // = 3200 and 540 * 1440 / 1080 = 720. The relative -4 travels as its unsigned 32-bit pattern
    // and must come out negative again.
    const InputEvent played[] = {
        {InputEvent::MouseMoveAbs, 0, 960, 540, kRef1080},
        {InputEvent::MouseMove, 0, 3, static_cast<std::uint32_t>(-4), 0},
        {InputEvent::MouseButtonDown, 3, 0, 0, 0},
        {InputEvent::MouseButtonUp, 3, 0, 0, 0},
        {InputEvent::Scroll, 0, 120, 0, 0},
        {InputEvent::TouchDown, 4, 960, 540, kRef1080},
        {InputEvent::TouchUp, 4, 0, 0, 0},
        {InputEvent::KeyDown, 0x41, 0, 0, 0},
        {InputEvent::KeyUp, 0x41, 0, 0, 0},
    };
    for (const auto& ev : played) ASSERT_TRUE((*inj)->inject(ev));
    // "start" appears once, ahead of the first event, and each event has its own frame. Button 3
    // becomes evdev code 273, the right button, and a scroll of 120 arrives with its sign turned.
    EXPECT_EQ(
        stream(played_from, "key d1 30 0"),
        (std::vector<std::string>{"start d1 0", "abs d1 3200 720", "frame d1", "rel d1 3 -4",
                                  "frame d1", "button d1 273 1", "frame d1", "button d1 273 0",
                                  "frame d1", "discrete d1 0 -120", "frame d1",
                                  "touchdown d1 4 3200 720", "frame d1", "touchup d1 4", "frame d1",
                                  "key d1 30 1", "frame d1", "key d1 30 0", "frame d1"}));

    // Held when the injector goes: released, each kind in its own frame.
    ASSERT_TRUE((*inj)->inject({InputEvent::MouseButtonDown, 1, 0, 0, 0}));
    ASSERT_TRUE((*inj)->inject({InputEvent::KeyDown, 0x42, 0, 0, 0}));
    ASSERT_TRUE((*inj)->inject({InputEvent::TouchDown, 7, 10, 10, kRef1080}));
    ASSERT_TRUE(recorder_->wait_for("touchdown d1 7"));
    const auto lines = recorder_->lines();
    // The index of the touch just made. The earlier touch had the number 4, so it does not match.
    const auto touch = static_cast<std::size_t>(
        std::find_if(lines.begin(), lines.end(),
                     [](const std::string& l) { return l.rfind("touchdown d1 7", 0) == 0; }) -
        lines.begin());
    // The touch's own frame must be in before the injector goes. It sits at touch + 1, so the
    // releases start at touch + 2.
    ASSERT_TRUE(recorder_->wait_for("frame d1", touch + 1));
    inj->reset();
    EXPECT_EQ(stream(touch + 2, "touchup d1 7"),
              (std::vector<std::string>{"button d1 272 0", "frame d1", "key d1 48 0", "frame d1",
                                        "touchup d1 7", "frame d1"}));
    ASSERT_TRUE(eitest::wait_log(log_, "libei: injector closed — ending session"));

    // The front end asked the back end for one session on the host's behalf
    // (no app id), with keyboard, pointer and touchscreen, not persisted, and
    // closed it once our bus connection went with the injector.
    ASSERT_TRUE(
        wait_until([&] { return read_all(calls()).find("Session.Close") != std::string::npos; }));
    const auto got = backend_calls();
    std::vector<std::string> names;
    for (const auto& c : got) names.push_back(c["call"]);
    EXPECT_EQ(names, (std::vector<std::string>{"ready", "CreateSession", "SelectDevices", "Start",
                                               "ConnectToEIS", "Session.Close"}));
    // Checked fatally because the entries are read by fixed index below.
    ASSERT_EQ(got.size(), 6u);
    const std::string session = got[1]["session"];
    // Entries 1 to 4 carry the session handle in a field of their own, while the closing call in
    // entry 5 is matched by its object path.
    for (std::size_t i = 1; i < 5; ++i) {
        EXPECT_EQ(got[i]["session"], session) << got[i].dump();
        EXPECT_EQ(got[i]["app_id"], "") << got[i].dump();
    }
    EXPECT_EQ(got[5]["path"], session);
    // Compares the whole object, so an additional option such as a restore token would fail the
    // test too.
    EXPECT_EQ(got[2]["options"], (nlohmann::json{{"types", "u:7"}, {"persist_mode", "u:0"}}));
}

TEST_F(EiPortalFrontEnd, ABackEndRefusalReachesUsWithItsCode) {
    ASSERT_NO_FATAL_FAILURE(start_portal_stack("refuse-start"));
    auto r = ei::connect_portal(soon());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind(
                  "RemoteDesktop start denied: the portal answered 1 (cancelled)", 0),
              0u)
        << r.error().message();
    // The refused start ends the sequence, so the back end is never asked for a connection.
    EXPECT_EQ(read_all(calls()).find("ConnectToEIS"), std::string::npos);
}

}  // namespace
