// The scripts under scripts/ on a copy of the directory: -h/--help prints
// the script's usage and runs nothing, a wrong option is refused with the
// usage, and the scripts that hand their arguments on still do.
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "process.hpp"
#include "script_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Programs a script that does work would start; each stand-in records its
// name and arguments.
const std::vector<std::string> kRecorded{"cmake",
                                         "ctest",
                                         "npm",
                                         "node",
                                         "apt-get",
                                         "sudo",
                                         "dpkg-query",
                                         "git",
                                         "clang-format",
                                         "unshare",
                                         "qemu-system-x86_64",
                                         "debootstrap",
                                         "mount",
                                         "ip",
                                         "flock",
                                         "setsid",
                                         "mktemp",
                                         "chrt",
                                         "renice",
                                         "nproc",
                                         "id",
                                         "busybox",
                                         "dpkg-deb"};

class Scripts : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(checkout);
        fs::copy(fs::path(STREVALIX_SOURCE_DIR) / "scripts", checkout / "scripts",
                 fs::copy_options::recursive);
        const std::string record =
            "#!/bin/sh\nprintf '%s\\n' \"$(basename \"$0\") $*\" >> " + calls_file.string() + "\n";
        for (const auto& name : kRecorded) sxtest::write_file(bin / name, record, true);
        fs::create_directories(home);
        fs::create_directories(tmp);
        env = sxtest::current_env();
        env["HOME"] = home.string();
        env["TMPDIR"] = tmp.string();
        env["STREVALIX_NPM_CACHE"] = (home / "npm").string();
    }

    // With only the tools that printing a text needs: any other program a
    // script starts is either recorded or not found.
    sxtest::ProcessResult run_bare(const std::string& script, std::vector<std::string> args) {
        for (const char* tool : {"bash", "sh", "env", "awk", "sed", "readlink", "dirname", "cat"}) {
            if (!fs::exists(bin / tool))
                fs::create_symlink(fs::path("/usr/bin") / tool, bin / tool);
        }
        auto e = env;
        e["PATH"] = bin.string();
        args.insert(args.begin(), (checkout / "scripts" / script).string());
        return sxtest::run(args, e, 60s);
    }

    std::vector<std::string> calls() const { return sxtest::lines(sxtest::read_file(calls_file)); }

    sxtest::TempDir dir;
    fs::path checkout = dir.path() / "checkout";
    fs::path bin = dir.path() / "bin";
    fs::path home = dir.path() / "home";
    fs::path tmp = dir.path() / "tmp";
    fs::path calls_file = dir.path() / "calls";
    std::map<std::string, std::string> env;
};

const std::vector<std::string> kScripts{"bench",      "check-format", "desktop-harness", "fuzz",
                                        "fuzz-smoke", "install-deps", "netns-run",       "npm-dir",
                                        "serve",      "test",         "vm-run"};

TEST_F(Scripts, HelpPrintsTheUsageAndRunsNothing) {
    struct Case {
        std::string script;
        std::vector<std::string> args;
    };
    std::vector<Case> cases;
    for (const auto& s : kScripts) {
        cases.push_back({s, {"-h"}});
        cases.push_back({s, {"--help"}});
    }
    // Where a script takes other arguments first, help there is its own too.
    cases.push_back({"serve", {"--open", "--mgmt-bind", "127.0.0.1:47990", "--help"}});
    cases.push_back({"test", {"-R", "host_entry", "-h"}});
    cases.push_back({"bench", {"--benchmark_filter=gf16", "--help"}});
    cases.push_back({"desktop-harness", {"start", "--with", "sway", "--help"}});
    cases.push_back({"vm-run", {"--build-dir", "/nonexistent", "-h"}});

    const auto before = sxtest::tree(checkout);
    for (const auto& c : cases) {
        std::string name = c.script;
        for (const auto& a : c.args) name += " " + a;
        const auto r = run_bare(c.script, c.args);
        EXPECT_EQ(r.status, 0) << name << "\n" << r.err;
        EXPECT_EQ(r.err, "") << name;
        // Its own usage: the text names the script.
        EXPECT_NE(r.out.find("scripts/" + c.script), std::string::npos) << name << "\n" << r.out;
        EXPECT_EQ(calls(), std::vector<std::string>{}) << name;
    }
    // No build directory, package step or temporary file.
    EXPECT_EQ(sxtest::tree(checkout), before);
    EXPECT_EQ(sxtest::tree(home), std::set<std::string>{});
    EXPECT_EQ(sxtest::tree(tmp), std::set<std::string>{});
}

TEST_F(Scripts, AWrongArgumentIsRefusedWithTheUsage) {
    struct Case {
        std::string script;
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> cases{
        {"install-deps", {"--yes"}, "install-deps: unknown argument '--yes'"},
        {"npm-dir", {"--bogus"}, "npm-dir: unknown argument '--bogus'"},
        {"fuzz-smoke", {"10"}, "fuzz-smoke: unknown argument '10'"},
        {"check-format", {"--fix", "x.cpp"}, "check-format: unknown argument(s): --fix x.cpp"},
        {"check-format", {"--check"}, "check-format: unknown argument(s): --check"},
        {"netns-run", {"--bogus", "true"}, "netns-run: unknown option '--bogus'"},
        {"netns-run", {}, "netns-run: name a command to run"},
        {"fuzz", {"--bogus"}, "fuzz: unknown option '--bogus'"},
        {"fuzz", {}, "fuzz: name a target first"},
        {"desktop-harness", {}, "desktop-harness: no command given"},
        {"desktop-harness", {"launch"}, "desktop-harness: unknown command launch"},
        {"desktop-harness", {"start", "--bogus"}, "desktop-harness: start: unknown argument"},
        {"desktop-harness", {"build", "now"}, "desktop-harness: build takes no arguments"},
        {"vm-run", {"check", "--bogus"}, "vm-run: check takes no arguments"},
        {"vm-run", {"--timeout"}, "vm-run: --timeout needs a value"},
    };
    const auto before = sxtest::tree(checkout);
    for (const auto& c : cases) {
        const auto r = run_bare(c.script, c.args);
        EXPECT_EQ(r.status, 2) << c.says << "\n" << r.err;
        EXPECT_EQ(r.out, "") << c.says;
        EXPECT_TRUE(r.err.starts_with(c.says)) << r.err;
        EXPECT_NE(r.err.find("scripts/" + c.script), std::string::npos) << c.says << "\n" << r.err;
        EXPECT_EQ(calls(), std::vector<std::string>{}) << c.says;
    }
    EXPECT_EQ(sxtest::tree(checkout), before);
    EXPECT_EQ(sxtest::tree(home), std::set<std::string>{});
}

TEST_F(Scripts, PassThroughScriptsHandTheirArgumentsOn) {
    // Stand-ins for what these scripts run, so that the last call shows the
    // arguments each handed on; the machine's other tools are the real ones.
    const std::string record =
        "#!/bin/sh\nprintf '%s\\n' \"$(basename \"$0\") $*\" >> " + calls_file.string() + "\n";
    const fs::path stand_ins = dir.path() / "stand-ins";
    for (const char* p : {"cmake", "ctest", "unshare"}) {
        sxtest::write_file(stand_ins / p, record, true);
    }
    for (const char* p :
         {"scripts/install-deps", "scripts/check-format", "scripts/fuzz-smoke",
          "scripts/desktop-harness", "scripts/vm-run", "build/release/host/strevalix-host",
          "build/release/bench/strevalix_bench", "build/fuzz/fuzz/fuzz_demo"}) {
        sxtest::write_file(checkout / p, record, true);
    }
    sxtest::write_file(checkout / "fuzz/fuzz_demo.cpp", "");
    auto e = env;
    e["PATH"] = stand_ins.string() + ":/usr/bin:/bin";
    const auto run_script = [&](const std::string& script, std::vector<std::string> args) {
        fs::remove(calls_file);
        args.insert(args.begin(), (checkout / "scripts" / script).string());
        const auto r = sxtest::run(args, e, 120s);
        EXPECT_EQ(r.status, 0) << script << "\n" << r.out << r.err;
        return sxtest::read_file(calls_file);
    };

    struct Case {
        std::string script;
        std::vector<std::string> args;
        std::string last_call;
    };
    const std::vector<Case> cases{
        // -h as an option's value is that option's.
        {"serve",
         {"--open", "--mgmt-token", "-h", "--bogus"},
         "strevalix-host serve --open --mgmt-token -h --bogus\n"},
        {"bench", {"--benchmark_filter=gf16"}, "strevalix_bench --benchmark_filter=gf16\n"},
        {"fuzz",
         {"fuzz_demo", "-runs=5"},
         "fuzz_demo build/fuzz/corpus/fuzz_demo fuzz/corpus/fuzz_demo -runs=5\n"},
        // The command's own --help is the command's.
        {"netns-run", {"ctest", "--help"}, "\"$@\" ctest --help\n"},
    };
    for (const auto& c : cases) {
        const std::string made = run_script(c.script, c.args);
        EXPECT_TRUE(made.ends_with(c.last_call)) << c.script << ":\n" << made;
    }
}

// scripts/test with stand-ins for every tool it starts (the format check
// fails): a stage that fails stops none after it, the end names each
// stage's result, and the status says whether any failed. Its arguments
// narrow each ctest run to what that run would select anyway, and only the
// run of the program suites names the release program.
TEST_F(Scripts, TestRunsEveryStageAndNarrowsEachCtestRun) {
    const fs::path stand_ins = dir.path() / "stand-ins";
    const std::string record =
        "#!/bin/sh\nprintf '%s\\n' \"$(basename \"$0\") $*\" >> " + calls_file.string() + "\n";
    // The background builds keep the priority of the rest: at idle
    // priority, a busy machine would leave their stand-ins waiting.
    for (const char* p : {"cmake", "chrt", "renice"})
        sxtest::write_file(stand_ins / p, record, true);
    for (const char* p : {"scripts/install-deps", "scripts/fuzz-smoke", "scripts/desktop-harness",
                          "scripts/vm-run", "build/release/host/strevalix-host"}) {
        sxtest::write_file(checkout / p, record, true);
    }
    sxtest::write_file(checkout / "scripts/check-format", "#!/bin/sh\nexit 1\n", true);
    // ctest over four tests (a name, then its labels): -L and -R take the
    // last value given, the tsan preset's label is tsan. -N lists; a run
    // records itself with the program it would have the tests start, and
    // ends with CTEST_STATUS_<preset>.
    sxtest::write_file(stand_ins / "ctest",
                       R"(#!/bin/bash
call="ctest $* [bin=${STREVALIX_TEST_HOST_BIN:-}]"
preset= label= name= list=
while [ $# -gt 0 ]; do
    case $1 in
        --preset) preset=$2; shift ;;
        -L) label=$2; shift ;;
        -R) name=$2; shift ;;
        -N) list=1 ;;
    esac
    shift
done
[ "$preset" = tsan ] && [ -z "$label" ] && label=tsan
if [ -z "$list" ]; then
    printf '%s\n' "$call" >> ")" +
                           calls_file.string() + R"("
    status=CTEST_STATUS_$preset
    exit "${!status:-0}"
fi
n=0
for t in "Entry program" "Scripts -" "Gf8Coder tsan" "NativeHostProcess tsan program"; do
    set -- $t
    test=$1
    shift
    selected=
    for l in "$@"; do [[ -z $label || $l =~ $label ]] && selected=1; done
    [[ -n $selected && ( -z $name || $test =~ $name ) ]] && echo "  Test  #$((n += 1)): $test"
done
exit 0
)",
                       true);
    const std::string program =
        "[bin=" + (checkout / "build/release/host/strevalix-host").string() + "]";

    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string asan_status;         // what the test build's ctest runs end with
        std::vector<std::string> runs;   // the ctest runs, less their -j
        std::vector<std::string> shown;  // lines of the end
    };
    const std::vector<Case> cases{
        {"failures stop nothing",
         {},
         "8",
         {"ctest --preset asan [bin=]", "ctest --preset asan -L ^program$ " + program,
          "ctest --preset tsan -L ^tsan$ [bin=]"},
         {"format", "FAILED (status 1)", "ctest", "FAILED (status 8)", "fuzz smoke",
          "test: 3 stage(s) failed: format, ctest, release program"}},
        {"each run narrowed",
         {"-R", "Entry|Gf8"},
         "0",
         {"ctest --preset asan -R Entry|Gf8 [bin=]",
          "ctest --preset asan -L ^program$ -R Entry|Gf8 -R ^(Entry)$ " + program,
          "ctest --preset tsan -L ^tsan$ -R Entry|Gf8 -R ^(Gf8Coder)$ [bin=]"},
         {"fuzz smoke", "skipped (ctest arguments given)", "test: 1 stage(s) failed: format"}},
        {"a label narrows the runs of other labels",
         {"-L", "tsan"},
         "0",
         {"ctest --preset asan -L tsan [bin=]",
          "ctest --preset asan -L ^program$ -L tsan -R ^(NativeHostProcess)$ " + program,
          "ctest --preset tsan -L ^tsan$ -L tsan -R ^(Gf8Coder|NativeHostProcess)$ [bin=]"},
         {}},
        {"runs the arguments select nothing of",
         {"-R", "Scripts"},
         "0",
         {"ctest --preset asan -R Scripts [bin=]"},
         {"tsan tests", "skipped (the arguments select none of its tests)",
          "test: 1 stage(s) failed: format"}},
    };
    const std::regex jobs(" -j [0-9]+");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(calls_file);
        auto e = env;
        e["PATH"] = stand_ins.string() + ":/usr/bin:/bin";
        e["CTEST_STATUS_asan"] = c.asan_status;
        std::vector<std::string> argv{(checkout / "scripts/test").string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = sxtest::run(argv, e, 300s);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        for (const auto& line : c.shown) {
            EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
        }
        std::vector<std::string> runs;
        std::size_t fuzz_runs = 0;
        for (const auto& call : sxtest::lines(sxtest::read_file(calls_file))) {
            if (call.starts_with("ctest ")) runs.push_back(std::regex_replace(call, jobs, ""));
            if (call.starts_with("fuzz-smoke")) ++fuzz_runs;
        }
        EXPECT_EQ(runs, c.runs);
        EXPECT_EQ(fuzz_runs, c.args.empty() ? 1u : 0u);
    }
}

// The README's lines that install the udev rule, run as written: as root
// they call each tool directly (a root shell may have no sudo), as another
// user each through sudo, and the user joining the group is the one who
// runs them.
TEST_F(Scripts, TheReadmeUdevLinesNeedSudoOnlyForAnotherUser) {
    std::ifstream readme(fs::path(STREVALIX_SOURCE_DIR) / "README.md");
    std::string lines;
    for (std::string line; std::getline(readme, line);) {
        if (line.starts_with("    as_root=") || !lines.empty()) lines += line.substr(4) + "\n";
        if (!lines.empty() && line.find("usermod") != std::string::npos) break;
    }
    ASSERT_NE(lines.find("usermod"), std::string::npos) << "the README's udev lines";
    const std::string record =
        "#!/bin/sh\nprintf '%s\\n' \"$(basename \"$0\") $*\" >> " + calls_file.string() + "\n";
    for (const char* tool : {"install", "udevadm", "usermod"}) {
        sxtest::write_file(bin / tool, record, true);
    }
    sxtest::write_file(bin / "id",
                       "#!/bin/sh\ncase $1 in -u) echo \"$FAKE_UID\" ;; -un) echo alice ;; esac\n",
                       true);
    const std::vector<std::string> direct{
        "install -m 0644 scripts/60-strevalix.rules /etc/udev/rules.d/", "udevadm control --reload",
        "udevadm trigger", "usermod -aG input alice"};
    for (const bool root : {true, false}) {
        SCOPED_TRACE(root ? "root" : "another user");
        fs::remove(calls_file);
        fs::remove(bin / "sudo");
        std::vector<std::string> expected = direct;
        if (!root) {
            sxtest::write_file(bin / "sudo", record + "exec \"$@\"\n", true);
            expected.clear();
            for (const auto& call : direct) {
                expected.push_back("sudo " + call);
                expected.push_back(call);
            }
        }
        auto e = env;
        e["PATH"] = bin.string() + ":/usr/bin:/bin";
        e["FAKE_UID"] = root ? "0" : "1000";
        const auto r = sxtest::run({"/bin/bash", "-ec", lines}, e, 30s);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(calls(), expected);
    }
}

}  // namespace
