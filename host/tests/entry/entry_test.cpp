// The program as a subprocess: argv -> standard output, standard error and
// exit status.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "entry.hpp"
#include "env_guard.hpp"
#include "process.hpp"

namespace {

constexpr const char* VERSION_LINE = "strevalix-host 0.3.0~di3259.de1do9zer";
constexpr const char* BANNER =
    " INFO strevalix_host: strevalix-host 0.3.0~di3259.de1do9zer (strevalix_core ABI v2)";

sxtest::ProcessResult run_host(std::vector<std::string> args,
                               std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), sxtest::host_program(STREVALIX_HOST_BIN));
    auto base = sxtest::current_env();
    base.erase("STREVALIX_LOG");
    base.erase("STREVALIX_MGMT_TOKEN");
    base["NO_COLOR"] = "1";
    for (auto& [k, v] : env) base[k] = v;
    return sxtest::run(args, base);
}

// A log line without its timestamp, after checking the timestamp's form.
std::string strip_timestamp(const std::string& line) {
    static const std::regex ts(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, ts)) << line;
    return m.empty() ? line : line.substr(m.length(0));
}

std::vector<std::string> log_lines(const std::string& err) {
    std::vector<std::string> out;
    for (auto& l : sxtest::lines(err)) out.push_back(strip_timestamp(l));
    return out;
}

// Runs `run` for every case, a few processes at a time (each start of the
// instrumented program takes a while), and gives the results in order.
template <typename Case, typename Run>
std::vector<sxtest::ProcessResult> run_all(const std::vector<Case>& cases, Run run) {
    constexpr std::size_t kAtOnce = 4;
    std::vector<sxtest::ProcessResult> out;
    for (std::size_t i = 0; i < cases.size(); i += kAtOnce) {
        std::vector<std::future<sxtest::ProcessResult>> batch;
        for (std::size_t j = i; j < std::min(i + kAtOnce, cases.size()); ++j) {
            batch.push_back(std::async(std::launch::async, [&, j] { return run(cases[j]); }));
        }
        for (auto& f : batch) out.push_back(f.get());
    }
    return out;
}

std::string usage_text() {
    // The usage text is what follows the banner line of a bare invocation.
    auto r = run_host({});
    return r.err.substr(r.err.find('\n') + 1);
}

// The program a suite starts is the one STREVALIX_TEST_HOST_BIN names (the
// release build's, in scripts/test's last stage), else the test build's: a
// stand-in named there is what runs.
TEST(Entry, TheProgramStartedIsTheOneTheRunNames) {
    sxtest::TempDir dir;
    const auto stand_in = dir.path() / "strevalix-host";
    std::ofstream(stand_in) << "#!/bin/sh\necho \"stand-in $*\"\n";
    std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);
    {
        sxtest::EnvGuard env;
        env.set("STREVALIX_TEST_HOST_BIN", stand_in.string());
        const auto r = run_host({"--version"});
        EXPECT_EQ(r.out, "stand-in --version\n") << r.err;
    }
    sxtest::EnvGuard env;
    env.unset("STREVALIX_TEST_HOST_BIN");
    EXPECT_EQ(run_host({"--version"}).out, std::string(VERSION_LINE) + "\n");
}

TEST(Entry, VersionWordsPrintOnlyTheVersionLine) {
    for (const char* word : {"--version", "-V", "version"}) {
        auto r = run_host({word, "serve", "--bogus"});
        EXPECT_EQ(r.status, 0) << word;
        EXPECT_EQ(r.out, std::string(VERSION_LINE) + "\n") << word;
        EXPECT_EQ(r.err, "") << word;
    }
}

TEST(Entry, HelpWordsPrintBannerThenUsage) {
    const std::string usage = usage_text();
    ASSERT_TRUE(usage.starts_with("strevalix-host — Linux streaming host\n\nUSAGE:\n")) << usage;
    for (std::vector<std::string> args : {std::vector<std::string>{},
                                          {"-h"},
                                          {"--help"},
                                          {"help"},
                                          {"serve", "--help", "--bogus"},
                                          {"serve", "--open", "-h"},
                                          {"spike", "--codec", "av1", "--help"}}) {
        auto r = run_host(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        auto first_nl = r.err.find('\n');
        ASSERT_NE(first_nl, std::string::npos);
        EXPECT_EQ(strip_timestamp(r.err.substr(0, first_nl)), BANNER);
        EXPECT_EQ(r.err.substr(first_nl + 1), usage);
    }
}

TEST(Entry, UsageTextLayout) {
    const auto lines = sxtest::lines(usage_text());
    // A missing line fails where it is looked for; the checks after it read
    // an empty line in its place, so that one case fails rather than the
    // whole executable.
    auto find = [&](const std::string& prefix) {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].starts_with(prefix)) return i;
        ADD_FAILURE() << "no line starting with " << prefix;
        return lines.size();
    };
    auto line = [&](std::size_t i) { return i < lines.size() ? lines[i] : std::string(); };
    // Command lines: description in column 47.
    for (const char* cmd : {"serve [OPTIONS]", "openapi", "strevalix1-host [OPTIONS]",
                            "probe-compositor", "spike [OPTIONS]"}) {
        const std::string l = line(find(std::string("    strevalix-host ") + cmd));
        ASSERT_GT(l.size(), 47u) << l;
        EXPECT_NE(l[46], ' ') << l;
        EXPECT_EQ(l[45], ' ') << l;
    }
    // Section headers each follow an empty line, in this order.
    std::size_t prev = 0;
    for (const char* h : {"DIAGNOSTIC COMMANDS:", "SERVE OPTIONS:", "STREVALIX1-HOST OPTIONS:",
                          "SPIKE OPTIONS:", "NOTES:"}) {
        const std::size_t i = find(h);
        EXPECT_GT(i, prev);
        EXPECT_EQ(line(i - 1), "");
        prev = i;
    }
    // Option lines: description in column 34, on the next line for long ones.
    for (const char* opt :
         {"--mgmt-bind <IP:PORT>", "--mgmt-token <TOKEN>", "--gamestream  (--moonlight)",
          "--native-port <PORT>", "--open", "--max-concurrent <N>", "--allow-tofu",
          "--codec <h264|h265|av1>", "--bitrate <MBPS>", "--width <W> --height <H>", "--out <PATH>",
          "--no-loopback", "-h, --help"}) {
        const std::string l = line(find(std::string("    ") + opt));
        ASSERT_GT(l.size(), 34u) << l;
        EXPECT_NE(l[33], ' ') << l;
        EXPECT_EQ(l[32], ' ') << l;
    }
    const std::size_t tofu = find("    --allow-tofu");
    EXPECT_EQ(line(find("    --source <synthetic|virtual>") + 1).find_first_not_of(' '), 33u);
    EXPECT_NE(line(find("    --mgmt-bind")).find("(default: 127.0.0.1:47990)"), std::string::npos);
    EXPECT_NE(line(find("    --native-port")).find("(default: 9777)"), std::string::npos);
    EXPECT_NE(line(tofu + 1).find("required by default"), std::string::npos);
    const std::string help = line(find("    -h, --help"));
    EXPECT_EQ(help.substr(std::min<std::size_t>(33, help.size())), "this help");
    EXPECT_EQ(lines.size() - std::min(find("NOTES:") + 1, lines.size()), 6u);
}

// The usage names every command the program runs, each with the options
// it takes, the version and help words, and only things the project has.
TEST(Entry, UsageListsEveryCommandAndNamesOnlyWhatExists) {
    const std::string usage = usage_text();
    for (const auto word : strevalix_host::command_words()) {
        EXPECT_NE(usage.find("    strevalix-host " + std::string(word)), std::string::npos) << word;
    }
    for (const char* named : {"--version  (-V, version)", "--help  (-h, help)",
                              "dualsense-test [--seconds <N>]", "scripts/desktop-harness start"}) {
        EXPECT_NE(usage.find(named), std::string::npos) << named;
    }
    for (const char* absent : {"strevalix-probe", "set-up documentation"}) {
        EXPECT_EQ(usage.find(absent), std::string::npos) << absent;
    }
}

struct FailCase {
    std::vector<std::string> args;
    std::string error;  // the ERROR line's message
};

TEST(Entry, CommandErrorsAreBannerThenOneErrorLine) {
    const std::vector<FailCase> cases = {
        {{"frobnicate"}, "unknown command 'frobnicate' (try --help)"},
        {{"SERVE"}, "unknown command 'SERVE' (try --help)"},
        {{"serve", "--version"}, "unknown argument '--version' (try --help)"},
        {{"serve", "--bogus", "--help"}, "unknown argument '--bogus' (try --help)"},
        {{"serve", "--native-port", "70000"}, "bad --native-port (want a port number)"},
        {{"serve", "--native-port", "-1"}, "bad --native-port (want a port number)"},
        {{"serve", "--mgmt-bind"}, "missing value for --mgmt-bind"},
        {{"serve", "--open", "--mgmt-token"}, "missing value for --mgmt-token"},
        {{"serve", "--mgmt-bind", "localhost:47990"}, "bad --mgmt-bind (want IP:PORT)"},
        {{"serve", "--mgmt-bind", "127.0.0.1"}, "bad --mgmt-bind (want IP:PORT)"},
        {{"serve", "--mgmt-token", " \t "}, "--mgmt-token must not be empty"},
        {{"serve", "--mgmt-token", ""}, "--mgmt-token must not be empty"},
        {{"spike", "--fps", "0"}, "--fps/--width/--height/--seconds must be > 0"},
        {{"spike", "--seconds", "0", "--fps", "x"}, "bad --fps"},
        {{"spike", "--codec", "vp9"}, "unknown --codec 'vp9' (h264|h265|av1)"},
        {{"spike", "--source", "screen"},
         "unknown --source 'screen' (synthetic|portal|kwin-virtual)"},
        {{"spike", "--bitrate", "1.5"}, "bad --bitrate (Mbps)"},
        {{"spike", "--width", "4294967296"}, "bad --width"},
        {{"spike", "--height", ""}, "bad --height"},
        {{"spike", "--seconds", "ten"}, "bad --seconds"},
        {{"spike", "--out"}, "missing value for --out"},
        {{"spike", "extra"}, "unknown argument 'extra' (try --help)"},
    };
    sxtest::TempDir dir;
    const auto results = run_all(cases, [&](const FailCase& c) {
        return run_host(c.args, {{"STREVALIX_CONFIG_DIR", dir.path().string()}});
    });
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& r = results[i];
        const std::string label = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(r.status, 1) << label;
        EXPECT_EQ(r.out, "") << label;
        EXPECT_EQ(log_lines(r.err),
                  (std::vector<std::string>{BANNER, "ERROR strevalix_host: " + c.error}))
            << label;
    }
    // Parse errors, and a token given on the command line, never touch the
    // configuration directory.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The GPU checks need the render node; without one each fails before
// printing anything, and the probe never reports success.
TEST(Entry, GpuChecksWithoutARenderNode) {
    if (std::filesystem::exists("/dev/dri/renderD128")) GTEST_SKIP() << "this machine has a GPU";
    sxtest::TempDir dir;
    for (const char* command : {"nv12-selftest", "zerocopy-probe"}) {
        SCOPED_TRACE(command);
        const auto r =
            run_host({command, "ignored"}, {{"STREVALIX_CONFIG_DIR", dir.path().string()}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.find("zero-copy probe OK"), std::string::npos) << r.err;
        EXPECT_EQ(log_lines(r.err),
                  (std::vector<std::string>{BANNER,
                                            "ERROR strevalix_host: open /dev/dri/renderD128 for "
                                            "GBM: No such file or directory"}));
    }
}

// The diagnostic commands reach their subsystems: the pipeline opens its
// source and fails at the encoder on a machine without one, and input-test
// fails at once when its injector cannot open.
TEST(Entry, SpikeAndInputTestRunTheirSubsystems) {
    sxtest::TempDir dir;
    const auto out = dir.path() / "out.h264";
    auto r = run_host({"spike", "--source", "synthetic", "--codec", "h264", "--width", "64",
                       "--height", "48", "--fps", "2", "--seconds", "1", "--out", out.string()},
                      {{"STREVALIX_CONFIG_DIR", dir.path().string()}});
    EXPECT_EQ(r.status, 1);
    // FFmpeg's own diagnostics share standard error; only the log's lines count.
    std::string ours;
    for (const auto& l : sxtest::lines(r.err)) {
        if (!l.starts_with("[")) ours += l + "\n";
    }
    auto lines = log_lines(ours);
    ASSERT_EQ(lines.size(), 4u) << r.err;
    EXPECT_EQ(lines[0], BANNER);
    EXPECT_EQ(lines[1],
              " INFO strevalix_host::spike: spike source: synthetic BGRx test pattern width=64 "
              "height=48 fps=2");
    EXPECT_EQ(lines[2],
              " INFO strevalix_host::spike: opening video encoder width=64 height=48 "
              "format=Bgrx codec=H264 bitrate_bps=20000000");
    // Without a GPU: NVENC refuses to open, VAAPI finds no device when the
    // first frame comes.
    EXPECT_TRUE(lines.back().starts_with("ERROR strevalix_host: open encoder: ") ||
                lines.back().starts_with("ERROR strevalix_host: encoder submit: no VAAPI device"))
        << r.err;

    r = run_host({"input-test", "ignored"}, {{"STREVALIX_INPUT_BACKEND", "uinput"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(log_lines(r.err),
              (std::vector<std::string>{
                  BANNER, " INFO strevalix_host: input-test: opening injector backend=Uinput",
                  "ERROR strevalix_host: injection backend Uinput not implemented"}));
}

// dualsense-test reaches the virtual pads: where /dev/uhid cannot be opened
// (as on most build machines) it fails naming the device; where it can, a
// zero-second run creates the pad and ends at once.
TEST(Entry, DualSenseTestReachesTheVirtualPads) {
    sxtest::TempDir dir;
    const auto r = run_host({"dualsense-test", "--seconds", "0"},
                            {{"STREVALIX_CONFIG_DIR", dir.path().string()}});
    const int fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        const auto lines = log_lines(r.err);
        ASSERT_EQ(lines.size(), 2u) << r.err;
        EXPECT_EQ(lines[0], BANNER);
        EXPECT_TRUE(lines[1].starts_with(
            "ERROR strevalix_host: create virtual DualSense via /dev/uhid: open /dev/uhid"))
            << lines[1];
        return;
    }
    ::close(fd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sxtest::lines(r.out),
              (std::vector<std::string>{
                  "virtual DualSense created — check `evtest`, `ls /dev/input/by-id/*Strevalix*`, "
                  "`ls /sys/class/leds/`. Cycling Cross + sweeping LS for 0s.",
                  "dualsense-test: done"}));
}

// A configuration directory whose host id cannot be read: `serve` settles
// its token, then ends at host detection, before anything listens.
std::filesystem::path config_stopping_serve(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "uniqueid");
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    return dir;
}

TEST(Entry, ServeSettlesTheTokenBeforeRunning) {
    sxtest::TempDir dir;
    const auto cfg = config_stopping_serve(dir.path() / "cfg");
    auto r = run_host({"serve"}, {{"STREVALIX_CONFIG_DIR", cfg.string()}});
    EXPECT_EQ(r.status, 1);
    const auto lines = log_lines(r.err);
    ASSERT_GE(lines.size(), 3u) << r.err;
    EXPECT_EQ(lines[1],
              " INFO strevalix_host::mgmt_token: generated and persisted management API token "
              "(owner-only) path=" +
                  (cfg / "mgmt-token").string());
    EXPECT_TRUE(lines.back().starts_with("ERROR strevalix_host: ")) << r.err;
    EXPECT_NE(lines.back().find("uniqueid"), std::string::npos) << r.err;
    std::ifstream in(cfg / "mgmt-token");
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(file.size(), 21u + 64u + 1u);
    const std::string token = file.substr(21, 64);
    EXPECT_EQ(r.err.find(token), std::string::npos) << "the token must never be logged";

    // A token from the environment is used as is; nothing is written.
    sxtest::TempDir other;
    const auto other_cfg = config_stopping_serve(other.path() / "cfg");
    r = run_host({"serve"}, {{"STREVALIX_CONFIG_DIR", other_cfg.string()},
                             {"STREVALIX_MGMT_TOKEN", "  from-env  "}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("management API token"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(other_cfg / "mgmt-token"));

    // A configuration directory that cannot be made ends the command
    // before anything else: the error names it as the configuration
    // directory and says how to choose another.
    const auto blocker = dir.path() / "file";
    std::ofstream(blocker) << "x";
    r = run_host({"serve", "--open"}, {{"STREVALIX_CONFIG_DIR", (blocker / "cfg").string()}});
    EXPECT_EQ(r.status, 1);
    const auto l = log_lines(r.err);
    ASSERT_EQ(l.size(), 2u) << r.err;
    EXPECT_TRUE(l[1].starts_with("ERROR strevalix_host: create the configuration directory " +
                                 (blocker / "cfg").string() +
                                 " (set STREVALIX_CONFIG_DIR to choose another): "))
        << l[1];
}

// Which token the host holds is said once at the start, never the token.
TEST(Entry, ServeSaysWhereItsTokenComesFrom) {
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::optional<std::string> file;
        std::string secret, line;
    };
    const std::string file_line =
        " INFO strevalix_host::mgmt_token: management token from the file";
    const std::vector<Case> cases{
        {{"serve", "--mgmt-token", "opt-secret"},
         {{"STREVALIX_MGMT_TOKEN", "env-secret"}},
         "file-secret\n",
         "opt-secret",
         " INFO strevalix_host::mgmt_token: management token from --mgmt-token"},
        {{"serve"},
         {{"STREVALIX_MGMT_TOKEN", " env-secret "}},
         "file-secret\n",
         "env-secret",
         " INFO strevalix_host::mgmt_token: management token from STREVALIX_MGMT_TOKEN"},
        {{"serve"}, {}, "STREVALIX_MGMT_TOKEN=file-secret\n", "file-secret", file_line},
    };
    for (const auto& c : cases) {
        sxtest::TempDir dir;
        const auto cfg = config_stopping_serve(dir.path() / "cfg");
        if (c.file) {
            std::ofstream(cfg / "mgmt-token") << *c.file;
            std::filesystem::permissions(
                cfg / "mgmt-token",
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        }
        auto env = c.env;
        env["STREVALIX_CONFIG_DIR"] = cfg.string();
        const auto r = run_host(c.args, env);
        EXPECT_EQ(r.status, 1) << c.line;
        std::vector<std::string> token_lines;
        for (const auto& l : log_lines(r.err)) {
            if (l.find(" strevalix_host::mgmt_token: ") != std::string::npos)
                token_lines.push_back(l);
        }
        const std::string expected =
            c.line == file_line ? c.line + " path=" + (cfg / "mgmt-token").string() : c.line;
        EXPECT_EQ(token_lines, std::vector<std::string>{expected}) << r.err;
        EXPECT_EQ(r.err.find(c.secret), std::string::npos) << "the token must never be logged";
    }
}

TEST(Entry, LogFilterFromEnvironment) {
    // Which lines of a failing command each filter lets through. Unset and
    // unparsable filters both mean "info": a mistyped filter never hides
    // the error, and no filter hides the line that ends the program.
    const std::string banner = BANNER;
    const std::string error = "ERROR strevalix_host: unknown command 'frobnicate' (try --help)";
    const std::vector<std::string> both{banner, error}, error_only{error};
    struct Case {
        std::optional<std::string> filter;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases{
        {std::nullopt, both},
        {"", both},
        {"verbose", both},         // a bare word that is no level
        {"strevalix_host", both},  // a target without its level
        {"=nonsense==", both},
        {"info,bogus-level=x", both},  // a bad level
        {"error,verbose", both},       // one good and one bad directive
        {"warn", error_only},          // hides the banner, not the error
        {"warn,,", error_only},        // empty directives are skipped
        {"WARN", error_only},
        {"strevalix_host=error", error_only},  // a target alone: the rest is off
        {"off,strevalix_host=error", error_only},
        // Another module's directive alone: the line that ends the program
        // is still written.
        {"strevalix_host::gamestream=debug", error_only},
        {"strevalix_host=off", error_only},
    };
    const auto results = run_all(cases, [](const Case& c) {
        std::map<std::string, std::string> env;
        if (c.filter) env["STREVALIX_LOG"] = *c.filter;
        return run_host({"frobnicate"}, env);
    });
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& name = cases[i].filter.value_or("(unset)");
        EXPECT_EQ(results[i].status, 1) << name;
        EXPECT_EQ(log_lines(results[i].err), cases[i].lines) << name;
    }
    // warn hides the banner, still shows the error and keeps the status.
    auto r = run_host({"frobnicate"}, {{"STREVALIX_LOG", "warn"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(log_lines(r.err),
              std::vector<std::string>{
                  "ERROR strevalix_host: unknown command 'frobnicate' (try --help)"});
    // A target directive covers the modules below it only.
    sxtest::TempDir dir;
    r = run_host({"serve"},
                 {{"STREVALIX_LOG", "error,strevalix_host::mgmt_token=info"},
                  {"STREVALIX_CONFIG_DIR", config_stopping_serve(dir.path() / "cfg").string()}});
    const auto lines = log_lines(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_TRUE(lines[0].starts_with(" INFO strevalix_host::mgmt_token:")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("ERROR strevalix_host: ")) << lines[1];
    // off silences every other line; the reason the program ends still
    // shows, and the status is still 1.
    r = run_host({"frobnicate"}, {{"STREVALIX_LOG", "off"}});
    EXPECT_EQ(log_lines(r.err), error_only);
    EXPECT_EQ(r.status, 1);
}

// The program with its standard error on a new pseudo-terminal: what the
// terminal received, or nothing when no terminal could be made.
std::optional<std::string> run_on_terminal(const std::vector<std::string>& argv,
                                           const std::map<std::string, std::string>& env) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        if (master >= 0) ::close(master);
        return std::nullopt;
    }
    const std::string slave_name = ::ptsname(master);
    sxtest::ExecArgs exec_args(argv, env);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int slave = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(slave, 2);
        exec_args.exec();
    }
    std::string out;
    char buf[4096];
    // Reading ends with EIO once the child has gone and closed the terminal.
    for (;;) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (!(n < 0 && errno == EINTR)) {
            break;
        }
    }
    ::waitpid(pid, nullptr, 0);
    ::close(master);
    return out;
}

// Colour goes only to a terminal, and NO_COLOR (when not empty) turns it
// off there too; the text is the same either way.
TEST(Entry, ColourOnlyOnATerminalUnlessNoColor) {
    struct Case {
        const char* name;
        std::optional<std::string> no_color;  // nothing: unset
        bool terminal;
        bool coloured;
    };
    const Case cases[] = {
        {"terminal, NO_COLOR unset", std::nullopt, true, true},
        {"terminal, NO_COLOR empty", "", true, true},
        {"terminal, NO_COLOR=1", "1", true, false},
        {"pipe, NO_COLOR unset", std::nullopt, false, false},
        {"pipe, NO_COLOR empty", "", false, false},
        {"pipe, NO_COLOR=1", "1", false, false},
    };
    sxtest::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = sxtest::current_env();
        env.erase("STREVALIX_LOG");
        env.erase("NO_COLOR");
        if (c.no_color) env["NO_COLOR"] = *c.no_color;
        const std::vector<std::string> argv{sxtest::host_program(STREVALIX_HOST_BIN), "frobnicate"};
        std::string err;
        if (c.terminal) {
            auto got = run_on_terminal(argv, env);
            if (!got) GTEST_SKIP() << "no pseudo-terminal can be made here";
            err = *got;
            // The terminal turns line feeds into CR LF.
            err = std::regex_replace(err, std::regex("\r\n"), "\n");
        } else {
            err = sxtest::run(argv, env).err;
        }
        EXPECT_EQ(err.find('\x1b') != std::string::npos, c.coloured) << err;
        const std::string plain = std::regex_replace(err, std::regex("\x1b\\[[0-9;]*m"), "");
        const auto lines = log_lines(plain);
        ASSERT_FALSE(lines.empty()) << "no output";
        EXPECT_EQ(lines.back(), "ERROR strevalix_host: unknown command 'frobnicate' (try --help)");
    }
    // Into a file as well.
    auto env = sxtest::current_env();
    env.erase("NO_COLOR");
    env.erase("STREVALIX_LOG");
    const auto file = dir.path() / "err.log";
    const std::string cmd =
        "'" + sxtest::host_program(STREVALIX_HOST_BIN) + "' frobnicate 2>'" + file.string() + "'";
    auto r = sxtest::run({"/bin/sh", "-c", cmd}, env);
    EXPECT_EQ(r.status, 1);
    std::ifstream in(file);
    const std::string written{std::istreambuf_iterator<char>(in), {}};
    EXPECT_NE(written.find("unknown command"), std::string::npos) << written;
    EXPECT_EQ(written.find('\x1b'), std::string::npos) << written;
}

TEST(Entry, NonUtf8ArgumentIsAnError) {
    auto r = run_host({"serve", "--mgmt-token", "\xff\xfe"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(log_lines(r.err),
              std::vector<std::string>{"ERROR strevalix_host: argument 3 is not valid UTF-8"});
}

}  // namespace
