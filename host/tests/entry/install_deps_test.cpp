// scripts/install-deps on a copy beside package lists of the test's own,
// with stand-ins for apt-get, sudo and npm and a recording wrapper around
// the machine's dpkg-query: the nothing-to-install path asks dpkg once and
// runs nothing; a missing package is announced and installed.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write(const fs::path& path, const std::string& text, bool executable = false) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    if (executable) fs::permissions(path, fs::perms::owner_all | fs::perms::group_read);
}

std::string read(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class InstallDeps : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::system("command -v dpkg-query >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "dpkg-query is missing";
        }
        const fs::path src = fs::path(STREVALIX_SOURCE_DIR) / "scripts";
        fs::create_directories(scripts / "deps/npm");
        for (const char* f : {"install-deps", "npm-dir"}) {
            fs::copy_file(src / f, scripts / f);
        }
        for (const char* f : {"package.json", "package-lock.json"}) {
            fs::copy_file(src / "deps/npm" / f, scripts / "deps/npm" / f);
        }
        // Each stand-in records its arguments, one call a line.
        const std::string record = "#!/bin/sh\nprintf '%s\\n' \"$(basename \"$0\") $*\" >> " +
                                   (dir.path() / "calls").string() + "\n";
        write(bin / "apt-get", record, true);
        write(bin / "npm", record, true);
        write(bin / "sudo", record + "exec \"$@\"\n", true);
        write(bin / "dpkg-query", record + "exec /usr/bin/dpkg-query \"$@\"\n", true);
        env = sxtest::current_env();
        env["PATH"] = bin.string() + ":/usr/bin:/bin";
        env["STREVALIX_NPM_CACHE"] = (dir.path() / "npm").string();
        const auto npm_dir = sxtest::run({(scripts / "npm-dir").string()}, env, 30s);
        ASSERT_EQ(npm_dir.status, 0) << npm_dir.err;
        write(fs::path(npm_dir.out.substr(0, npm_dir.out.find('\n'))) / ".complete", "");
    }
    sxtest::ProcessResult install() {
        fs::remove(dir.path() / "calls");
        return sxtest::run({(scripts / "install-deps").string()}, env, 120s);
    }
    std::vector<std::string> calls() { return sxtest::lines(read(dir.path() / "calls")); }

    sxtest::TempDir dir;
    fs::path scripts = dir.path() / "scripts";
    fs::path bin = dir.path() / "bin";
    std::map<std::string, std::string> env;
};

TEST_F(InstallDeps, NothingMissingAsksDpkgOnceAndRunsNothing) {
    // Packages every Debian machine has, in the lists' forms.
    write(scripts / "deps/a.txt", "# the shell\n  bash  \n\ncoreutils # and its tools\n");
    write(scripts / "deps/b.txt", "dpkg@backports\n");
    const auto r = install();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto c = calls();
    ASSERT_EQ(c.size(), 2u) << r.err;
    EXPECT_EQ(c[0], "dpkg-query -W -f=${Package} ${Status}\\n bash coreutils");
    EXPECT_EQ(c[1], "dpkg-query -W -f=${Package} ${Status}\\n dpkg");
}

TEST_F(InstallDeps, AMissingPackageIsAnnouncedThenInstalled) {
    write(scripts / "deps/a.txt", "bash\nstrevalix-no-such-package\ncoreutils\n");
    const auto r = install();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("install-deps: installing 1 Debian package(s): "
                         "strevalix-no-such-package\n"),
              std::string::npos)
        << r.err;
    std::vector<std::string> apt;
    for (const auto& call : calls()) {
        if (call.starts_with("apt-get ")) apt.push_back(call);
    }
    EXPECT_EQ(apt, (std::vector<std::string>{"apt-get update -qq",
                                             "apt-get install -y -qq --no-install-recommends "
                                             "strevalix-no-such-package"}));
}

}  // namespace
