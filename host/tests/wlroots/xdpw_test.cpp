// The managed xdg-desktop-portal-wlr configuration and the chooser file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "env_guard.hpp"
#include "process.hpp"
#include "state_files.hpp"
#include "support.hpp"
#include "vdisplay/linux/gamescope_paths.hpp"
#include "vdisplay/linux/xdpw.hpp"

namespace {

namespace fs = std::filesystem;
namespace xdpw = strevalix_host::vdisplay::xdpw;
namespace gamescope = strevalix_host::vdisplay::gamescope;
using xdpw::ChooserFormat;

// Gives 0 when the file cannot be examined. Comparing inodes tells an untouched file from one
// replaced by a new file with the same bytes, which a content check cannot.
ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Walks down the lookup order by removing one variable at a time. XDG_CONFIG_HOME is used as it
// is, HOME gets .config added, and with neither the call returns an error instead of a relative
// path.
TEST(XdpwPaths, ConfigUnderXdgConfigHomeElseHome) {
    vdtest::SessionVars vars;
    vars.set("XDG_CONFIG_HOME", "/x/conf");
    vars.set("HOME", "/home/u");
    EXPECT_EQ(*xdpw::config_path(), fs::path("/x/conf/xdg-desktop-portal-wlr/config"));
    vars.unset("XDG_CONFIG_HOME");
    EXPECT_EQ(*xdpw::config_path(), fs::path("/home/u/.config/xdg-desktop-portal-wlr/config"));
    vars.unset("HOME");
    auto r = xdpw::config_path();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "neither XDG_CONFIG_HOME nor HOME set");
}

TEST(XdpwPaths, ChooserFileInTheRuntimeDirElseTheHostsPrivateDir) {
    vdtest::SessionVars vars;
    vars.set("XDG_RUNTIME_DIR", "/run/user/1000");
    EXPECT_EQ(xdpw::chooser_file().value(), fs::path("/run/user/1000/strevalix-xdpw-output"));

    // Without a usable runtime directory: never the shared /tmp itself, but
    // the host's own 0700 directory there, even when another user has taken
    // its usual name first.
    sxtest::TempDir shared;
    ::chmod(shared.path().c_str(), 01777);
    // A reference into the global settings: assigning to it redirects where chooser_file() makes
    // its private directory, so the old value is saved for later.
    auto& base = gamescope::settings().paths.private_dir_base;
    const fs::path saved_base = base;
    base = shared.path();
    // The expected name carries the effective user id, so user 1000 gets strevalix-1000 under the
    // base.
    const fs::path usual = shared.path() / ("strevalix-" + std::to_string(::geteuid()));
    // Three unusable values: empty, one holding the byte 0xff, and nullptr, which stands for the
    // variable being unset. All must lead to the same private directory.
    for (const char* runtime : std::initializer_list<const char*>{"", "/run/\xff", nullptr}) {
        if (runtime) {
            vars.set("XDG_RUNTIME_DIR", runtime);
        } else {
            vars.unset("XDG_RUNTIME_DIR");
        }
        auto chooser = xdpw::chooser_file();
        ASSERT_TRUE(chooser) << chooser.error().message();
        EXPECT_EQ(*chooser, usual / "strevalix-xdpw-output");
    }
    // lstat does not follow links, so a symlink planted under the usual name would not pass as the
    // directory.
    struct stat st {};
    ASSERT_EQ(::lstat(usual.c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    fs::remove_all(usual);
    fs::create_directory(usual);
    // Giving the directory to another user needs the privilege to change owners; without it the
    // test stops here. Mode 0777 then makes it writable for us, so only its owner speaks against
    // using it.
    ASSERT_EQ(::chown(usual.c_str(), 4242, 4242), 0);
    ::chmod(usual.c_str(), 0777);
    auto chooser = xdpw::chooser_file();
    ASSERT_TRUE(chooser) << chooser.error().message();
    EXPECT_NE(chooser->parent_path(), usual);
    // The replacement directory still sits directly under the configured base, only with another
    // name.
    EXPECT_EQ(chooser->parent_path().parent_path(), shared.path());
    // write_chooser works out the path itself, so reading the line back through the earlier result
    // also shows that repeated calls settle on the same directory.
    ASSERT_TRUE(xdpw::write_chooser("HEADLESS-3", ChooserFormat::BareName));
    EXPECT_TRUE(fs::is_empty(usual));
    EXPECT_EQ(vdtest::read_file(chooser->string()), "HEADLESS-3\n");

    // No private directory to be had: refused, nothing written.
    base = shared.path() / "missing";
    auto refused = xdpw::write_chooser("HEADLESS-3", ChooserFormat::BareName);
    // Restored before the assertion, because a failing ASSERT returns from the test at once and
    // would leave the missing base in the global settings.
    base = saved_base;
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("XDG_RUNTIME_DIR is not set"), std::string::npos);
}

TEST(XdpwFormat, ChooserLineFollowsTheInstalledPortal) {
    // Builds the result of a finished version query; the nullopt in the table is the case where
    // there is no such result.
    auto run = [](int code, std::string out, std::string err) {
        strevalix_host::proc::Output o;
        o.status.code = code;
        o.out = std::move(out);
        o.err = std::move(err);
        return std::optional(o);
    };
    // The format changes at version 0.8. No result at all counts as new, while a rejected
    // --version option counts as old. The 0.10.0 row needs a numeric comparison: as text 0.10
    // sorts before 0.8, but 10 is greater than 8.
    struct Case {
        std::optional<strevalix_host::proc::Output> version_run;
        ChooserFormat format;
    } cases[] = {
        {std::nullopt, ChooserFormat::MonitorPrefix},
        {run(1, "",
             "xdg-desktop-portal-wlr: unrecognized option '--version'\nUsage: "
             "xdg-desktop-portal-wlr [options]\n"),
         ChooserFormat::BareName},
        {run(0, "xdg-desktop-portal-wlr 0.7.1\n", ""), ChooserFormat::BareName},
        {run(0, "0.8.0\n", ""), ChooserFormat::MonitorPrefix},
        {run(0, "xdg-desktop-portal-wlr version 1.2\n", ""), ChooserFormat::MonitorPrefix},
        {run(0, "xdg-desktop-portal-wlr 0.10.0\n", ""), ChooserFormat::MonitorPrefix},
    };
    for (const auto& c : cases) EXPECT_EQ(xdpw::format_for(c.version_run), c.format);
    EXPECT_EQ(xdpw::format_for_version_text("0.7.1-2"), ChooserFormat::BareName);  // dpkg-query
    EXPECT_EQ(xdpw::format_for_version_text("xdg-desktop-portal-wlr 0.8.1-1\n"),
              ChooserFormat::MonitorPrefix);                                       // pacman
    // The 1 before the colon is a package epoch. Taken as the major version it would select
    // MonitorPrefix.
    EXPECT_EQ(xdpw::format_for_version_text("1:0.7.0"), ChooserFormat::BareName);  // epoch
    // Text without a version gives nullopt, so a caller can tell it from either format.
    EXPECT_EQ(xdpw::format_for_version_text("package not installed"), std::nullopt);
    EXPECT_EQ(xdpw::chooser_line("HEADLESS-2", ChooserFormat::MonitorPrefix),
              "Monitor: HEADLESS-2");
    EXPECT_EQ(xdpw::chooser_line("HEADLESS-2", ChooserFormat::BareName), "HEADLESS-2");
}

// Runs ensure_config against a temporary configuration directory and a script named systemctl that
// appends its arguments to a file. Tests can thus count service restarts without touching the real
// session.
class XdpwConfig : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(tmp_.path() / "bin");
        vdtest::write_file((tmp_.path() / "bin" / "systemctl").string(),
                           "#!/bin/sh\necho \"$*\" >>" + (tmp_.path() / "restarts").string() + "\n",
                           0755);
        // The script's directory comes first, so a lookup by name finds it before the system's own
        // systemctl, while ordinary tools stay reachable.
        vars_.set("PATH", (tmp_.path() / "bin").string() + ":/usr/bin:/bin");
        vars_.set("XDG_CONFIG_HOME", (tmp_.path() / "conf").string());
        vars_.set("XDG_RUNTIME_DIR", tmp_.path().string());
        config_ = tmp_.path() / "conf" / "xdg-desktop-portal-wlr" / "config";
    }
    // One element for each systemctl call, holding its arguments; empty as long as nothing was
    // restarted.
    std::vector<std::string> restarts() {
        return sxtest::lines(vdtest::read_file((tmp_.path() / "restarts").string()));
    }

    sxtest::TempDir tmp_;
    vdtest::SessionVars vars_;
    fs::path config_;
};

TEST_F(XdpwConfig, WrittenOnceRewrittenOnlyWhenDifferent) {
    vdtest::LogCapture log;
    ASSERT_TRUE(xdpw::ensure_config(ChooserFormat::BareName));
    const std::string want =
        xdpw::managed_config(tmp_.path() / "strevalix-xdpw-output", ChooserFormat::BareName);
    EXPECT_EQ(vdtest::read_file(config_.string()), want);
    // Checks the literal start as well, since want comes from the same code that wrote the file
    // and would follow any change in it.
    EXPECT_TRUE(want.starts_with(
        "# managed by strevalix (vdisplay/wlroots) — per-session output selection.\n[screencast]\n"
        "chooser_type=simple\nchooser_cmd=cat '"));
    EXPECT_EQ(restarts(),
              std::vector<std::string>{"--user try-restart xdg-desktop-portal-wlr.service"});
    EXPECT_EQ(std::ranges::count_if(
                  log.lines(),
                  [&](const std::string& l) {
                      return l.find("wrote managed xdg-desktop-portal-wlr config path=" +
                                    config_.string()) != std::string::npos;
                  }),
              1);

    // Taken before the second call with the same format, which must leave both the file and the
    // service alone.
    const ino_t first = inode_of(config_);
    ASSERT_TRUE(xdpw::ensure_config(ChooserFormat::BareName));
    EXPECT_EQ(inode_of(config_), first);  // not rewritten
    EXPECT_EQ(restarts().size(), 1u);

    // Our own older content is replaced in place, nothing moved aside.
    ASSERT_TRUE(xdpw::ensure_config(ChooserFormat::MonitorPrefix));
    EXPECT_EQ(
        vdtest::read_file(config_.string()),
        xdpw::managed_config(tmp_.path() / "strevalix-xdpw-output", ChooserFormat::MonitorPrefix));
    EXPECT_EQ(restarts().size(), 2u);
    // Neither kept-copy name may appear: the managed header marks the old content as ours, so
    // there is nothing of the user's to save.
    EXPECT_FALSE(fs::exists(xdpw::aside_name(config_).string() + ".1"));
    EXPECT_FALSE(fs::exists(config_.string() + ".strevalix-user"));
}

TEST_F(XdpwConfig, UserConfigIsMovedAsideNeverLost) {
    fs::create_directories(config_.parent_path());
    const std::string mine = "[screencast]\nchooser_type=dmenu\nchooser_cmd=wofi -d\n";
    vdtest::write_file(config_.string(), mine);
    ASSERT_TRUE(xdpw::ensure_config(ChooserFormat::BareName));
    // The copy must match byte for byte, and the active file must now be the managed one.
    EXPECT_EQ(vdtest::read_file(config_.string() + ".strevalix-user"), mine);
    EXPECT_TRUE(vdtest::read_file(config_.string()).starts_with("# managed by strevalix"));
    EXPECT_EQ(restarts().size(), 1u);

    // The user writes their own again: the first copy stays, the new one is kept beside it.
    vdtest::write_file(config_.string(), "[screencast]\nmax_fps=30\n");
    ASSERT_TRUE(xdpw::ensure_config(ChooserFormat::BareName));
    EXPECT_EQ(vdtest::read_file(config_.string() + ".strevalix-user"), mine);
    // The plain suffix is taken by the first copy, so the second gets .1 instead of overwriting
    // it.
    EXPECT_EQ(vdtest::read_file(config_.string() + ".strevalix-user.1"),
              "[screencast]\nmax_fps=30\n");
    EXPECT_EQ(restarts().size(), 2u);
}

TEST_F(XdpwConfig, AConfigThatIsNoFileIsMovedAsideWithoutHanging) {
    // Opening a FIFO without a writer blocks and /dev/zero has no end, so a plain read of the
    // configuration could hang; the watchdog bounds the test.
    const sxtest::Watchdog watchdog(60);
    for (sxtest::Hostile h : {sxtest::Hostile::Fifo, sxtest::Hostile::DevZeroLink}) {
        make_hostile(config_, h);
        ASSERT_TRUE(xdpw::ensure_config(ChooserFormat::BareName)) << hostile_name(h);
        EXPECT_TRUE(vdtest::read_file(config_.string()).starts_with("# managed by strevalix"));
        // Clears the kept entry so that the second kind starts without one. Removing a symlink
        // this way leaves its target alone.
        fs::remove(xdpw::aside_name(config_));
    }
}

TEST_F(XdpwConfig, UnwritableConfigDirectoryIsReported) {
    // A file where the portal's directory should be.
    fs::create_directories(tmp_.path() / "conf");
    // A regular file in the directory's place makes creating the directory fail, whatever the
    // user's privileges.
    vdtest::write_file((tmp_.path() / "conf" / "xdg-desktop-portal-wlr").string(), "x");
    auto r = xdpw::ensure_config(ChooserFormat::BareName);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("mkdir " + config_.parent_path().string() + ": "))
        << r.error().message();
    EXPECT_TRUE(restarts().empty());
}

// A line break in the runtime directory would add lines of its own to the
// configuration (a second chooser_cmd, run through /bin/sh).
TEST_F(XdpwConfig, RuntimeDirWithALineBreakIsRefused) {
    // Covers newline and carriage return separately. The trailing # would turn the rest of the
    // original line into a comment, leaving the added command whole.
    for (const std::string& dir : {tmp_.path().string() + "/x\nchooser_cmd=touch pwned #",
                                   tmp_.path().string() + "/x\rchooser_cmd=touch pwned #"}) {
        vars_.set("XDG_RUNTIME_DIR", dir);
        auto r = xdpw::ensure_config(ChooserFormat::MonitorPrefix);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with("the chooser file path \""))
            << r.error().message();
        EXPECT_NE(r.error().message().find("holds a control character"), std::string::npos);
        // The refusal has to come before any side effect: no file is written and no service
        // restarted.
        EXPECT_FALSE(fs::exists(config_));
        EXPECT_TRUE(restarts().empty());
    }
}

// The chooser command runs through /bin/sh: the chooser path is one quoted
// word whatever it holds, and the file is replaced, never followed.
TEST_F(XdpwConfig, ChooserCommandPrintsTheChooserFileLiterally) {
    // Spaces, single quotes and a command substitution in one path: the quotes would end a plainly
    // single-quoted word, after which the substitution would run.
    const fs::path odd = tmp_.path() / "run dir 'x' $(touch pwned)";
    fs::create_directories(odd);
    vars_.set("XDG_RUNTIME_DIR", odd.string());
    const fs::path victim = tmp_.path() / "victim";
    vdtest::write_file(victim.string(), "keep me\n");
    // The chooser file starts as a link to victim. Writing through it would change victim;
    // replacing it leaves a regular file in its place.
    fs::create_symlink(victim, odd / "strevalix-xdpw-output");

    ASSERT_TRUE(xdpw::write_chooser("HEADLESS-7", ChooserFormat::BareName));
    EXPECT_EQ(vdtest::read_file(victim.string()), "keep me\n");
    EXPECT_FALSE(fs::is_symlink(odd / "strevalix-xdpw-output"));

    const std::string config =
        xdpw::managed_config(xdpw::chooser_file().value(), ChooserFormat::MonitorPrefix);
    const std::string key = "chooser_cmd=";
    const auto at = config.find(key);
    ASSERT_NE(at, std::string::npos);
    // Cuts out the text between the 12 characters of the key and the end of its line, which is the
    // command as the portal would run it.
    const std::string cmd = config.substr(at + key.size(), config.find('\n', at) - at - key.size());
    auto env = sxtest::current_env();
    auto r = sxtest::run({"/bin/sh", "-c", cmd}, env);
    // The line has no prefix although the configuration was built for MonitorPrefix: the command
    // prints the file as written, and it was written with BareName.
    EXPECT_EQ(r.out, "HEADLESS-7\n");
    // The substitution's relative path would land in the working directory, so that is checked
    // along with the temporary directory.
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(tmp_.path() / "pwned"));

    fs::remove(odd / "strevalix-xdpw-output");
    r = sxtest::run({"/bin/sh", "-c", cmd}, env);
    // With the chooser file gone the command falls back to a built-in line, and this one does
    // follow the format given to managed_config.
    EXPECT_EQ(r.out, "Monitor: HEADLESS-1\n");
}

}  // namespace
