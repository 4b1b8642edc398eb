// The EIS relay file and where the back-end keeps its files.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include <gtest/gtest.h>

#include "full_listener.hpp"
#include "standins.hpp"
#include "util/unique_fd.hpp"
#include "vdisplay/linux/gamescope_relay.hpp"

namespace {

using namespace gstest;

// Stamps access and modification time alike. With AT_SYMLINK_NOFOLLOW a link would be stamped
// itself, not its target. The ASSERT leaves only this helper when it fails; the calling test
// carries on with the old times.
void set_mtime(const fs::path& path, time_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class Relay : public System {};

TEST_F(Relay, FilesLiveInTheRuntimeDirectory) {
    EXPECT_EQ(gs::ei_socket_file(), run / "strevalix-gamescope-ei");
    // The tag passed in becomes part of each per-instance name, so "7-2" and "1-1" never share a
    // log or relay. The relay from ei_socket_file() carries no tag.
    const auto files = gs::headless_files("7-2");
    EXPECT_EQ(files.log, run / "strevalix-gamescope-7-2.log");
    EXPECT_EQ(files.app_log, run / "strevalix-gamescope-7-2-app.log");
    EXPECT_EQ(files.relay, run / "strevalix-gamescope-ei-7-2");
    EXPECT_EQ(gs::gamescope_bin_wrapper_path(), run / "strevalix-gamescope-bin");
    EXPECT_EQ(gs::steamos_shim_dir(), run / "strevalix-gsbin");
    EXPECT_EQ(gs::steamos_dropin_path(),
              home / ".config/systemd/user/gamescope-session.service.d/zz-strevalix-headless.conf");
    // Without HOME the drop-in path falls back to the fixed /home/deck, not to a relative or empty
    // path.
    vars.unset("HOME");
    EXPECT_EQ(gs::steamos_dropin_path(),
              fs::path("/home/deck/.config/systemd/user/gamescope-session.service.d/"
                       "zz-strevalix-headless.conf"));
}

TEST_F(Relay, WithoutARuntimeDirectoryTheHostMakesAPrivateOne) {
    const fs::path base = root / "tmp";
    fs::create_directories(base);
    const fs::path own = base / ("strevalix-" + std::to_string(::geteuid()));
    // An empty variable has to count as an unset one. The second pass also finds the directory the
    // first one made, so it shows that an existing private directory is used again.
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(""), std::optional<std::string>()}) {
        if (value) {
            vars.set("XDG_RUNTIME_DIR", *value);
        } else {
            vars.unset("XDG_RUNTIME_DIR");
        }
        EXPECT_EQ(gs::ei_socket_file(), own / "strevalix-gamescope-ei");
        EXPECT_EQ(gs::headless_files("1-1").log, own / "strevalix-gamescope-1-1.log");
        struct stat st {};
        // lstat does not follow links, so a link to a directory would fail the S_ISDIR check
        // below.
        ASSERT_EQ(::lstat(own.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // Someone else's directory (or a looser one, or a link) under that name is
    // never used: the host makes a fresh private directory instead.
    fs::remove_all(own);
    // The link's target exists, so a host that simply followed the link would get a usable
    // directory and fail the next check.
    fs::create_directories(root / "elsewhere");
    fs::create_directory_symlink(root / "elsewhere", own);
    const fs::path relay = gs::ei_socket_file();
    EXPECT_NE(relay.parent_path(), own);
    EXPECT_EQ(relay.parent_path().parent_path(), base);
    struct stat st {};
    ASSERT_EQ(::lstat(relay.parent_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(gs::ei_socket_file(), relay) << "the path stays the same for the process";
    // This removes only the link. In its place comes a real directory with mode 0777, and the path
    // already chosen must still be returned.
    fs::remove(own);
    fs::create_directory(own);
    fs::permissions(own, fs::perms::all);
    EXPECT_EQ(gs::ei_socket_file(), relay);
}

TEST_F(Relay, PointsAtTheNewestLiveSocket) {
    auto stale = bound_socket(run / "gamescope-0-ei", false);
    stale.reset();  // the file stays, nobody listens
    auto older = bound_socket(run / "gamescope-1-ei");
    auto newer = bound_socket(run / "gamescope-ei");
    auto other = bound_socket(run / "gamescope-2-eis");
    vdtest::write_file((run / "gamescope-3-ei").string(), "not a socket");
    // The three entries that must lose are the newest, at 3000: one without a listener, one
    // regular file and one whose name ends in "-eis". Picking by age alone would take one of them;
    // of the two left, 2500 beats 2000.
    set_mtime(run / "gamescope-0-ei", 3000);
    set_mtime(run / "gamescope-3-ei", 3000);
    set_mtime(run / "gamescope-2-eis", 3000);
    set_mtime(run / "gamescope-1-ei", 2000);
    set_mtime(run / "gamescope-ei", 2500);

    vdtest::LogCapture logs;
    gs::point_injector_at_eis();
    const std::string want = (run / "gamescope-ei").string();
    EXPECT_EQ(vdtest::read_file((run / "strevalix-gamescope-ei").string()), want);
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_NE(logs.lines()[0].find(" INFO "), std::string::npos);
    EXPECT_NE(logs.lines()[0].find(
                  "gamescope: pointed injector at the session's EIS socket socket=" + want),
              std::string::npos)
        << logs.lines()[0];

    // The newer one goes away: the older live one is next.
    newer.reset();
    // The file gamescope-ei is still there with its later time of 2500, so only trying to connect
    // can rule it out.
    gs::point_injector_at_eis();
    EXPECT_EQ(vdtest::read_file((run / "strevalix-gamescope-ei").string()),
              (run / "gamescope-1-ei").string());
}

TEST_F(Relay, WithoutALiveSocketTheRelayFileIsLeftAlone) {
    // The earlier content makes a truncated or rewritten relay file show up in the last check.
    vdtest::write_file((run / "strevalix-gamescope-ei").string(), "/earlier/socket");
    auto stale = bound_socket(run / "gamescope-0-ei", false);
    // The first pass has a runtime directory with nothing but a dead socket, the second has no
    // runtime directory set. Both must end in the same single warning; the capture is made anew in
    // each pass, so its count starts at zero.
    for (const bool has_dir : {true, false}) {
        if (!has_dir) vars.unset("XDG_RUNTIME_DIR");
        vdtest::LogCapture logs;
        gs::point_injector_at_eis();
        ASSERT_EQ(logs.lines().size(), 1u);
        EXPECT_NE(logs.lines()[0].find(" WARN "), std::string::npos);
        EXPECT_TRUE(logs.lines()[0].ends_with(
            "gamescope: no connectable gamescope EIS socket found — input "
            "won't reach the session\n"))
            << logs.lines()[0];
    }
    EXPECT_EQ(vdtest::read_file((run / "strevalix-gamescope-ei").string()), "/earlier/socket");
}

TEST_F(Relay, AHungSocketIsPassedOverWithinTheScanWait) {
    auto live = bound_socket(run / "gamescope-1-ei");
    sxtest::FullListener hung((run / "gamescope-2-ei").string());
    ASSERT_TRUE(hung.full());
    // The hung socket is the newer of the two, so the scan cannot settle on the live one by age;
    // it has to give up on the other first.
    set_mtime(run / "gamescope-1-ei", 2000);
    set_mtime(run / "gamescope-2-ei", 3000);
    vdtest::LogCapture logs;
    ASSERT_TRUE(sxtest::returns_within(std::chrono::seconds(10), hung, [] {
        gs::point_injector_at_eis();
    })) << "the scan waited for the hung socket";
    EXPECT_EQ(vdtest::read_file((run / "strevalix-gamescope-ei").string()),
              (run / "gamescope-1-ei").string());
}

TEST_F(Relay, AnUnwritableRelayFileIsReported) {
    auto live = bound_socket(run / "gamescope-0-ei");
    // A directory under the relay's name makes the write fail even for root, which permission bits
    // would not do.
    fs::create_directory(run / "strevalix-gamescope-ei");
    vdtest::LogCapture logs;
    gs::point_injector_at_eis();
    // Exactly one line: the warning takes the place of the "pointed injector" message and does not
    // follow it.
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_NE(logs.lines()[0].find(" WARN "), std::string::npos);
    EXPECT_NE(logs.lines()[0].find("gamescope: could not write the EIS relay file — input may not "
                                   "reach the session error="),
              std::string::npos)
        << logs.lines()[0];
}

}  // namespace
