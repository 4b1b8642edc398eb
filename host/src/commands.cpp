/*
 * Checks the arguments, picks the command and returns its Result to the caller. real_main compares
 * the first argument with the COMMANDS table and calls that entry's wrapper with the whole list;
 * the wrapper parses what it needs and calls the matching function in commands::. The two host
 * commands also take the configuration lock first and record a stop after a successful run. Usage
 * text goes to standard error and the version to standard output.
 */
#include "commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include "cli.hpp"
#include "entry.hpp"
#include "instance_lock.hpp"
#include "mgmt_token.hpp"
#include "strevalix/log.hpp"
#include "strevalix/messages.hpp"
#include "util/config_files.hpp"
#include "util/text.hpp"
#include "version.hpp"

namespace strevalix_host {

std::unexpected<Error> command_not_available(std::string_view command) {
    return errf("command '{}' is not available in this build", command);
}

namespace {

using Args = std::span<const std::string>;

void write_stderr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void print_usage() {
    write_stderr(cli::usage_text());
}

// A host keeps its configuration directory's lock from start to exit, so a
// second host on the same directory stops here, before it binds anything or
// touches a state file.
Result<InstanceLock> lock_config_dir() {
    return InstanceLock::acquire(config_dir());
}

Result<void> run_serve(Args args) {
    // Drops the command word. The list cannot be empty here, because real_main has already matched
    // its first element.
    auto parsed = cli::parse_serve(args.subspan(1));
    if (!parsed) return std::unexpected(parsed.error());
    if (!*parsed) {
        print_usage();
        return {};
    }
    // The first star opens the Result and the second the optional. cmd refers into `parsed`, which
    // therefore has to stay in scope.
    cli::ServeCommand& cmd = **parsed;
    // Taken after parsing, so help and argument errors work while another host holds the
    // directory, and before load_or_generate, so a second host does not get as far as the token.
    // The local keeps the lock through commands::serve.
    auto lock = lock_config_dir();
    if (!lock) return std::unexpected(lock.error());
    if (!cmd.options.mgmt_token) {
        auto token = mgmt_token::load_or_generate();
        if (!token) return std::unexpected(token.error());
        cmd.options.mgmt_token = std::move(*token);
    } else {
        // Logs where the token came from, not the token itself.
        SX_INFO("strevalix_host::mgmt_token", "management token from --mgmt-token");
    }
    auto served =
        commands::serve(cmd.options, cmd.native_port, cmd.pairing_required, cmd.gamestream);
    // A failed run returns its error without recording a stop.
    if (served) note_host_stopped();
    return served;
}

Result<void> run_strevalix1_host(Args args) {
    // The lock can come first here because the lenient parser has no error or help result to deal
    // with before it.
    auto lock = lock_config_dir();
    if (!lock) return std::unexpected(lock.error());
    auto served = commands::strevalix1_host(cli::parse_strevalix1_host(args));
    if (served) note_host_stopped();
    return served;
}

// Takes no configuration lock, unlike the two host commands.
Result<void> run_spike(Args args) {
    auto parsed = cli::parse_spike(args.subspan(1));
    if (!parsed) return std::unexpected(parsed.error());
    if (!*parsed) {
        print_usage();
        return {};
    }
    return commands::spike(**parsed);
}

Result<void> run_openapi(Args) {
    return commands::openapi();
}
Result<void> run_probe_compositor(Args) {
    return commands::probe_compositor();
}
Result<void> run_library(Args a) {
    return commands::library(a.subspan(1));
}
Result<void> run_input_test(Args a) {
    return commands::input_test(a.subspan(1));
}
Result<void> run_dualsense_test(Args a) {
    return commands::dualsense_test(a.subspan(1));
}
Result<void> run_zerocopy_probe(Args a) {
    return commands::zerocopy_probe(a.subspan(1));
}
Result<void> run_nv12_selftest(Args a) {
    return commands::nv12_selftest(a.subspan(1));
}

// Holds a plain function pointer, which lets the table be constexpr and requires the same
// signature of all wrappers.
struct Command {
    std::string_view word;
    Result<void> (*run)(Args all_args);  // the whole argument list, command word first
    // A diagnostic command drives devices or the desktop as soon as it runs:
    // -h or --help anywhere after its word prints the usage instead.
    bool diagnostic = false;
};

bool asks_for_help(Args args) {
    return std::ranges::any_of(args,
                               [](const std::string& a) { return a == "-h" || a == "--help"; });
}

// An entry here is enough for dispatch and for command_words, but the usage text in cli.cpp has to
// be extended by hand. The first match wins, so words must be unique.
constexpr std::array COMMANDS{
    Command{"serve", run_serve},
    Command{"strevalix1-host", run_strevalix1_host},
    Command{"spike", run_spike},
    Command{"openapi", run_openapi},
    Command{"probe-compositor", run_probe_compositor},
    Command{"library", run_library, true},
    Command{"input-test", run_input_test, true},
    Command{"dualsense-test", run_dualsense_test, true},
    Command{"zerocopy-probe", run_zerocopy_probe, true},
    Command{"nv12-selftest", run_nv12_selftest, true},
};

}  // namespace

// The views point at string literals, so they stay valid after the vector is gone.
std::vector<std::string_view> command_words() {
    std::vector<std::string_view> words;
    for (const Command& c : COMMANDS) words.push_back(c.word);
    return words;
}

Result<void> real_main(std::span<const std::string> args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Runs before anything else because arguments are later copied into messages. The error
        // gives the position, counted from 1, and leaves out the bad bytes.
        if (!text::is_valid_utf8(args[i])) return errf("argument {} is not valid UTF-8", i + 1);
    }
    // Answered before the log line below, so a version query does not produce that start-up
    // message.
    if (!args.empty() && (args[0] == "--version" || args[0] == "-V" || args[0] == "version")) {
        std::printf("%s\n", VERSION_LINE);
        std::fflush(stdout);
        return {};
    }
    SX_INFO("strevalix_host", fmt::format("{} {} (strevalix_core ABI v{})", PROGRAM_NAME, VERSION,
                                          strevalix::kAbiVersion));
    // The empty test comes first and guards args[0] here and in the loop.
    if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
        print_usage();
        return {};
    }
    for (const Command& c : COMMANDS) {
        if (args[0] != c.word) continue;
        // serve and spike find help in their own parsers; the diagnostic commands have none here,
        // so "library --help" is caught at this point.
        if (c.diagnostic && asks_for_help(args.subspan(1))) {
            print_usage();
            return {};
        }
        return c.run(args);
    }
    return errf("unknown command '{}' (try --help)", args[0]);
}

}  // namespace strevalix_host
