/*
 * Checks how the host picks its configuration directory, writes secret files and prepares private
 * directories. The directory tests and the file tests work inside their own TempDir and look at
 * the result on disk: contents, mode, and what a name refers to afterwards. The calls under test
 * return an error object that is true on failure, so ASSERT_FALSE around one of them means it
 * succeeded. One test gives a directory to another uid and so needs the privilege to do that.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "env_guard.hpp"
#include "state_files.hpp"
#include "util/config_files.hpp"

using namespace strevalix_host;
namespace fs = std::filesystem;

// STREVALIX_CONFIG_DIR is used as it is, while XDG_CONFIG_HOME gets "strevalix" appended and HOME
// gets ".config/strevalix". The first beats the second: with "/srv/sx" and "/x" both set, the
// answer is "/srv/sx".
TEST(ConfigDir, EnvironmentRules) {
    struct Case {
        std::optional<std::string> sx, xdg, home;
        std::string want;
    } cases[] = {
        {"/srv/sx", "/x", "/home/u", "/srv/sx"},
        {"", "/x", "/home/u", "/x/strevalix"},
        {std::nullopt, std::nullopt, "/home/u", "/home/u/.config/strevalix"},
        // Relative values are taken from the working directory, so the
        // logged paths name the directory from anywhere.
        {std::nullopt, "", "/home/u", "@/strevalix"},
        {std::nullopt, "./rel/./cfg/", "/home/u", "@/rel/cfg/strevalix"},
        {std::nullopt, std::nullopt, std::nullopt, "@/strevalix"},
        {std::nullopt, std::nullopt, "home", "@/home/.config/strevalix"},
        {"rel/dir", std::nullopt, std::nullopt, "@/rel/dir"},
        {"../up", "/x", std::nullopt, "@/../up"},
        {"/srv/./sx/", std::nullopt, std::nullopt, "/srv/sx"},
    };
    const std::string cwd = fs::current_path().string();
    for (const auto& c : cases) {
        sxtest::EnvGuard env;
        // nullopt removes the variable instead of leaving it alone, so neither the previous case
        // nor the shell that runs the tests can decide the result.
        auto put = [&](const char* k, const std::optional<std::string>& v) {
            if (v)
                env.set(k, *v);
            else
                env.unset(k);
        };
        put("STREVALIX_CONFIG_DIR", c.sx);
        put("XDG_CONFIG_HOME", c.xdg);
        put("HOME", c.home);
        // A leading '@' stands for the working directory: "@/rel/dir" run from /tmp becomes
        // "/tmp/rel/dir". Paths compare element by element, so "@/../up" expects the ".." to stay
        // unresolved, while "." and a trailing slash must be gone.
        const std::string want = c.want.starts_with('@') ? cwd + c.want.substr(1) : c.want;
        EXPECT_EQ(config_dir(), fs::path(want)) << c.want;
    }
}

TEST(SecretFile, ReplacesContentsAndNarrowsMode) {
    sxtest::TempDir dir;
    const fs::path f = dir.path() / "mgmt-token";
    { std::ofstream(f) << "old contents that are longer"; }
    ::chmod(f.c_str(), 0644);
    // The old text is longer on purpose: writing over it without cutting the rest would leave "new
    // contents that are longer".
    ASSERT_FALSE(write_secret_file(f, std::string_view("new")));
    EXPECT_EQ(sxtest::slurp_file(f), "new");
    EXPECT_EQ(sxtest::mode_of(f), 0600u);

    // This file also counts in the directory check at the end: "mgmt-token" and "empty" make two
    // entries, and a leftover temporary would make three.
    const fs::path empty = dir.path() / "empty";
    ASSERT_FALSE(write_secret_file(empty, std::string_view("")));
    EXPECT_EQ(sxtest::slurp_file(empty), "");
    EXPECT_EQ(sxtest::mode_of(empty), 0600u);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(SecretFile, MissingDirectoryIsNotFound) {
    sxtest::TempDir dir;
    // Missing parent directories are reported, not created; making them is the job of
    // create_private_dir.
    auto ec = write_secret_file(dir.path() / "nope" / "key.pem", std::string_view("x"));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST(SecretFile, DoesNotWriteThroughASymlink) {
    sxtest::TempDir dir;
    const fs::path victim = dir.path() / "victim";
    { std::ofstream(victim) << "keep"; }
    fs::create_symlink(victim, dir.path() / "link");
    // Opening the link for writing would follow it and put the secret into victim. The name itself
    // has to be replaced, so "link" ends as a regular file.
    ASSERT_FALSE(write_secret_file(dir.path() / "link", std::string_view("secret")));
    EXPECT_EQ(sxtest::slurp_file(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(dir.path() / "link"));
    EXPECT_EQ(sxtest::slurp_file(dir.path() / "link"), "secret");
}

TEST(PrivateDir, CreatesLevelsAndNarrowsExisting) {
    sxtest::TempDir dir;
    const fs::path abc = dir.path() / "a" / "b" / "c";
    // The call after << runs only when the assertion fails, to fetch the message; on success the
    // directories are made once.
    ASSERT_FALSE(create_private_dir(abc)) << create_private_dir(abc).message();
    for (auto p : {dir.path() / "a", dir.path() / "a" / "b", abc})
        EXPECT_EQ(sxtest::mode_of(p), 0700u) << p;

    const fs::path existing = dir.path() / "wide";
    fs::create_directory(existing);
    ::chmod(existing.c_str(), 0755);
    EXPECT_FALSE(create_private_dir(existing));
    EXPECT_EQ(sxtest::mode_of(existing), 0700u);

    const fs::path file = dir.path() / "file";
    { std::ofstream(file) << "x"; }
    // A regular file in the middle of the path must give an error.
    EXPECT_TRUE(create_private_dir(file / "sub"));
}

TEST(PrivateDir, RefusesWhatAnotherUserCouldControl) {
    sxtest::TempDir dir;
    // Another user's directory, even one we could write to.
    const fs::path foreign = dir.path() / "foreign";
    fs::create_directory(foreign);
    // Changing the owner needs root or the matching capability; without it the test stops here.
    ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
    ::chmod(foreign.c_str(), 0777);
    auto refused = create_private_dir(foreign);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused.code(), std::errc::operation_not_permitted);
    EXPECT_EQ(refused.message(), foreign.string() + " belongs to uid 4242, not to this user (uid " +
                                     std::to_string(::geteuid()) +
                                     "); refusing to keep the host's private files there");
    // The refusal comes before any change of mode, so the foreign directory keeps 0777.
    EXPECT_EQ(sxtest::mode_of(foreign), 0777u);

    // A symbolic link to a directory of our own is not taken either.
    const fs::path real = dir.path() / "real";
    fs::create_directory(real);
    fs::create_symlink(real, dir.path() / "link");
    auto link = create_private_dir(dir.path() / "link");
    ASSERT_TRUE(link);
    EXPECT_NE(link.message().find("is a symbolic link"), std::string::npos) << link.message();

    // Our own world-writable directory is narrowed; trailing separators
    // change nothing.
    const fs::path open_dir = dir.path() / "open";
    fs::create_directory(open_dir);
    ::chmod(open_dir.c_str(), 0777);
    auto fd = open_private_dir(open_dir.string() + "/");
    ASSERT_TRUE(fd) << fd.error().message();
    EXPECT_EQ(sxtest::mode_of(open_dir), 0700u);
    struct stat by_fd {};
    struct stat by_path {};
    ASSERT_EQ(::fstat(fd->get(), &by_fd), 0);
    ASSERT_EQ(::stat(open_dir.c_str(), &by_path), 0);
    // The same inode shows that the returned descriptor refers to the directory named by the path.
    EXPECT_EQ(by_fd.st_ino, by_path.st_ino);
}
