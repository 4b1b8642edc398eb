// The D-Bus sources of the EI injector on a private session bus: Mutter's
// texts when no Mutter is there, and the RemoteDesktop portal through a
// scripted stand-in (granted, denied, without ConnectToEIS).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ei_test_util.hpp"
#include "eis_recorder.hpp"
#include "env_guard.hpp"
#include "inject/ei/libei_injector.hpp"
#include "inject/ei/sources.hpp"

namespace {

using namespace strevalix_host;
using namespace strevalix_host::inject;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A program run in the background, stopped by its PID.
class Child {
  public:
    explicit Child(std::vector<std::string> argv) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

  private:
    pid_t pid_ = -1;
};

bool wait_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A private session bus without service directories; the session store
// points at it while the fixture lives.
class EiDbus : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
        const auto address = "unix:path=" + (dir_.path() / "bus").string();
        std::ofstream(dir_.path() / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>"
            << address
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n";
        bus_ = std::make_unique<Child>(std::vector<std::string>{
            "/usr/bin/dbus-daemon", "--config-file=" + (dir_.path() / "bus.conf").string(),
            "--nofork", "--nopidfile"});
        ASSERT_TRUE(wait_until([&] { return fs::exists(dir_.path() / "bus"); }));
        vars_.set("DBUS_SESSION_BUS_ADDRESS", address);
        vars_.set("XDG_RUNTIME_DIR", dir_.path().string());
    }

    // Starts the portal stand-in with SCENARIO, handing out EIS_SOCKET.
    void start_portal(const std::string& scenario, const std::string& eis_socket = "/nonexistent") {
        portal_ = std::make_unique<Child>(std::vector<std::string>{
            "/usr/bin/python3", EIS_PORTAL_STANDIN, scenario, calls().string(), eis_socket});
        ASSERT_TRUE(wait_until([&] {
            return read_all(calls()).find("ready") != std::string::npos;
        })) << "the portal stand-in did not come up";
    }

    fs::path calls() const { return dir_.path() / "calls.log"; }

    ei::Clock::time_point soon() const { return ei::Clock::now() + 10s; }

    sxtest::TempDir dir_;
    sxtest::EnvGuard vars_;
    std::unique_ptr<Child> bus_;
    std::unique_ptr<Child> portal_;
};

TEST_F(EiDbus, WithoutMutterOrAPortalTheSourcesSayWhatFailed) {
    auto m = ei::connect_mutter(soon());
    ASSERT_FALSE(m);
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
    const Case cases[] = {
        {"deny", "RemoteDesktop start denied: the portal answered 1 (cancelled)"},
        {"deny-select",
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
    sxtest::EisRecorder recorder(program, socket);
    ASSERT_TRUE(recorder.wait_for("ready"));
    start_portal("ok", socket);
    sxtest::LogCapture log;
    auto inj = LibeiInjector::open_with(ei::EisSource::portal());
    ASSERT_TRUE(inj);
    ASSERT_TRUE(recorder.wait_for("connect strevalix-host sender"));
    EXPECT_TRUE(eitest::wait_log(log, "libei: portal granted devices devices=7"));
    recorder.send("seat");
    recorder.send("device d1 k");
    recorder.send("resume d1");
    ASSERT_TRUE(eitest::wait_log(log, "libei: device RESUMED"));
    ASSERT_TRUE((*inj)->inject({strevalix::InputEvent::KeyDown, 0x41, 0, 0, 0}));
    EXPECT_TRUE(recorder.wait_for("key d1 30 1"));
    // Keyboard, pointer and touchscreen, not persisted, nothing restored.
    const auto log_text = read_all(calls());
    EXPECT_NE(log_text.find("\"types\": \"u:7\""), std::string::npos) << log_text;
    EXPECT_NE(log_text.find("\"persist_mode\": \"u:0\""), std::string::npos) << log_text;
    EXPECT_EQ(log_text.find("restore_token"), std::string::npos) << log_text;
    inj->reset();
    EXPECT_TRUE(eitest::wait_log(log, "libei: injector closed — ending session"));
    EXPECT_EQ(read_all(calls()).find("Session.Close"), std::string::npos);
}

}  // namespace
