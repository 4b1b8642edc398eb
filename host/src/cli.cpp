/*
 * Builds the usage text and turns argument lists into option records, without printing or starting
 * anything. parse_serve and parse_spike fill a local record with defaults, then pass two lambdas
 * to walk_strict, which runs the loop while the lambdas overwrite fields. Checks that involve
 * several options come after the walk, so the order of options on the command line does not affect
 * them. parse_strevalix1_host instead searches the list once per option. Errors travel back in the
 * Result, and a request for help travels back as a success that holds an empty optional.
 */
#include "cli.hpp"

#include <arpa/inet.h>

#include <array>
#include <initializer_list>
#include <limits>

#include <fmt/format.h>

#include "gamestream/state/advertised.hpp"
#include "mgmt_token.hpp"
#include "util/parse_unsigned.hpp"
#include "util/text.hpp"

namespace strevalix_host::cli {

namespace {

namespace ip = boost::asio::ip;

// Description columns (1-based): command lines at 47, option lines at 34.
constexpr std::size_t COMMAND_DESC_COL = 47;
constexpr std::size_t OPTION_DESC_COL = 34;
constexpr std::string_view INDENT = "    ";

// One usage row: the command or option, then its description lines. desc needs at least one entry,
// because append_rows reads the first without a check. The list's backing array lives only as long
// as the call expression that builds it, so a Line must not be stored.
struct Line {
    std::string_view left;
    std::initializer_list<std::string_view> desc;
};

// Appends one block of rows with the descriptions aligned at the 1-based column `col`. A left text
// that is too wide gets a line of its own, and its description starts on the next line.
void append_rows(std::string& out, std::initializer_list<Line> rows, std::size_t col) {
    // Room for the left text between the indent and the description: column 47 gives 47 - 1 - 4 =
    // 42 characters, column 34 gives 29.
    const std::size_t width = col - 1 - INDENT.size();
    const std::string pad(col - 1, ' ');
    for (const Line& row : rows) {
        auto d = row.desc.begin();
        out += INDENT;
        // At least two spaces must separate the texts. "strevalix-host strevalix1-host [OPTIONS]"
        // has 40 characters and just fits in 42, while "--source <synthetic|virtual>" has 28,
        // needs 30 of the 29 available and goes on its own line.
        if (row.left.size() + 2 <= width) {
            out += fmt::format("{:<{}}", row.left, width);
        } else {
            out += row.left;
            out += '\n';
            out += pad;
        }
        out += *d++;
        out += '\n';
        // Further description lines have no left text, so the padding alone brings them to the
        // column.
        for (; d != row.desc.end(); ++d) {
            out += pad;
            out += *d;
            out += '\n';
        }
    }
}

// The defaults shown here are plain text and are not taken from the parsers. Whoever changes a
// default in a parser has to change the matching row as well.
std::string build_usage() {
    std::string u;
    u += "strevalix-host — Linux streaming host\n\nUSAGE:\n";
    append_rows(
        u,
        {
            {"strevalix-host serve [OPTIONS]",
             {"native strevalix/1 host + management REST API",
              "(secure by default; --gamestream adds Moonlight compatibility)"}},
            {"strevalix-host openapi", {"print the management API's OpenAPI document"}},
            {"strevalix-host strevalix1-host [OPTIONS]",
             {"native strevalix/1 host: QUIC control + UDP data plane"}},
            {"strevalix-host probe-compositor", {"exit 0 iff the compositor is up and ready"}},
            {"strevalix-host spike [OPTIONS]",
             {"capture -> encode -> file pipeline (development tool)"}},
            {"strevalix-host --version  (-V, version)", {"print the version"}},
            {"strevalix-host --help  (-h, help)", {"this help"}},
        },
        COMMAND_DESC_COL);
    // These rows match the entries marked diagnostic in the COMMANDS table of commands.cpp.
    u += "\nDIAGNOSTIC COMMANDS:\n";
    append_rows(
        u,
        {
            {"strevalix-host library", {"print the game library (every store's titles) as JSON"}},
            {"strevalix-host input-test",
             {"draw a square with the pointer and tap keys and buttons through the",
              "desktop's input injector"}},
            {"strevalix-host dualsense-test [--seconds <N>]",
             {"plug a virtual DualSense pad for N seconds (default: 20) and print",
              "the feedback games send to it (needs /dev/uhid)"}},
            {"strevalix-host zerocopy-probe",
             {"check that the GPU zero-copy capture path starts (NVIDIA GPU)"}},
            {"strevalix-host nv12-selftest",
             {"check the GPU conversion of captured frames to NV12 (NVIDIA GPU)"}},
        },
        COMMAND_DESC_COL);
    // The token default described below is not applied by parse_serve, which leaves the token
    // unset. run_serve fills it in through mgmt_token::load_or_generate.
    u += "\nSERVE OPTIONS:\n";
    append_rows(
        u,
        {
            {"--mgmt-bind <IP:PORT>",
             {"management API HTTPS listen address (default: 127.0.0.1:47990)"}},
            {"--mgmt-token <TOKEN>",
             {"management API bearer token (default: $STREVALIX_MGMT_TOKEN, else the",
              "mgmt-token file in the config directory, else a new random token)"}},
            {"--gamestream  (--moonlight)",
             {"also run the GameStream planes (HTTP pairing, RTSP, ENet control, mDNS",
              "announcement) for Moonlight clients; off by default, trusted LAN only"}},
            {"--native", {"accepted for compatibility; the native plane always runs"}},
            {"--native-port <PORT>", {"UDP port of the native QUIC endpoint (default: 9777)"}},
            {"--open", {"native clients need not be paired (pairing is required by default)"}},
        },
        OPTION_DESC_COL);
    u += "\nSTREVALIX1-HOST OPTIONS:\n";
    append_rows(
        u,
        {
            {"--port <PORT>", {"UDP port of the QUIC endpoint (default: 9777)"}},
            {"--source <synthetic|virtual>", {"frame source of each session (default: synthetic)"}},
            {"--seconds <N>", {"per-session stream duration, virtual source (default: 30)"}},
            {"--frames <N>", {"per-session frame count, synthetic source (default: 300)"}},
            {"--max-sessions <N>", {"exit after N sessions; 0 serves forever (default: 0)"}},
            {"--max-concurrent <N>", {"sessions streamed at once; 0 is unlimited (default: 4)"}},
            {"--allow-tofu",
             {"trust on first use: pairing not required, advertises pair=optional.",
              "Pairing is required by default: unpaired clients are rejected and a",
              "4-digit pairing PIN is shown at start-up"}},
        },
        OPTION_DESC_COL);
    u += "\nSPIKE OPTIONS:\n";
    append_rows(
        u,
        {
            {"--source <synthetic|portal|kwin-virtual>", {"frame source (default: portal)"}},
            {"--seconds <N>", {"capture duration in seconds (default: 5)"}},
            {"--fps <N>", {"target frame rate (default: 60)"}},
            {"--codec <h264|h265|av1>", {"video codec (default: h265)"}},
            {"--bitrate <MBPS>", {"target bitrate in Mbit/s (default: 20)"}},
            {"--width <W> --height <H>", {"frame size (default: 1920x1080)"}},
            {"--out <PATH>", {"output file (default: /tmp/strevalix-spike.<h264|h265|obu>)"}},
            {"--no-loopback", {"skip the loopback verification"}},
            {"-h, --help", {"this help"}},
        },
        OPTION_DESC_COL);
    u += "\nNOTES:\n";
    u += "    The portal source needs a headless Sway and xdg-desktop-portal-wlr running in the\n"
         "    session (scripts/desktop-harness start runs one and prints its environment).\n"
         "    The synthetic source needs no capture session and always runs.\n"
         "    Encoded access units are written to a playable file and, unless --no-loopback, fed\n"
         "    through a strevalix_core host->client loopback that reassembles and byte-verifies "
         "each one.\n"
         "    serve and strevalix1-host advertise _strevalix._udp over mDNS for native clients "
         "to find.\n";
    return u;
}

bool is_help(std::string_view a) {
    return a == "-h" || a == "--help";
}

// The GameStream plane that needs UDP `port`, if any.
std::optional<std::string_view> gamestream_udp_plane(std::uint16_t port) {
    // The word returned goes straight into parse_serve's error message. The three port constants
    // must differ from one another, or the switch does not compile.
    switch (port) {
        case GAMESTREAM_VIDEO_PORT:
            return "video";
        case GAMESTREAM_CONTROL_PORT:
            return "control";
        case GAMESTREAM_AUDIO_PORT:
            return "audio";
        default:
            return std::nullopt;
    }
}

std::unexpected<Error> unknown_argument(std::string_view a) {
    return errf("unknown argument '{}' (try --help)", a);
}

// Walks the arguments of a strict command. `on_flag` and `on_option` return
// whether they know the name; `on_option` may fail on a bad value.
template <class OnFlag, class OnOption>
Result<bool> walk_strict(std::span<const std::string> args, OnFlag on_flag, OnOption on_option,
                         std::initializer_list<std::string_view> options) {
    // Returns true when the list was consumed and false when help was met. With "--open
    // --native-port 9000", index 0 is taken as a flag, index 1 as an option that also consumes
    // index 2, and the loop ends.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Help is recognised where an option name is expected. It wins over mistakes further
        // right, but a mistake further left has already returned an error, and in "--out -h" the
        // "-h" is the value of --out.
        if (is_help(a)) return false;
        if (on_flag(a)) continue;
        bool takes_value = false;
        // `options` decides which names take a value, so on_option is called with listed names and
        // no others. The callbacks rely on this when they treat their last branch as the one
        // remaining name. A new option must be added both to the list and to the callback.
        for (const auto o : options) takes_value |= (a == o);
        if (!takes_value) return unknown_argument(a);
        if (i + 1 >= args.size()) return errf("missing value for {}", a);
        // The increment consumes the value so that the loop does not read it as an option. Its
        // look does not matter: "--out --fps" stores "--fps" as the path.
        if (auto r = on_option(a, std::string_view(args[++i])); !r)
            return std::unexpected(r.error());
    }
    return true;
}

}  // namespace

const std::string& usage_text() {
    // A function-local static is built on the first call, once even with concurrent callers, so
    // the returned reference stays valid until the process exits.
    static const std::string text = build_usage();
    return text;
}

std::optional<ip::tcp::endpoint> parse_socket_addr(std::string_view text) {
    // Held as a string and not as a view because inet_pton needs a terminating null character.
    std::string host;
    std::string_view port_text;
    bool v6 = false;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        // The size test comes before text[close + 1] is read, so "[::1]" without a port ends here
        // and not in a read past the end.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        host = std::string(text.substr(1, close - 1));
        port_text = text.substr(close + 2);
        v6 = true;
    } else {
        const std::size_t colon = text.find(':');
        // A second colon means an IPv6 address without brackets. In "::1:80" nothing tells whether
        // 80 is a port or part of the address, so the form is refused.
        if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
            return std::nullopt;
        host = std::string(text.substr(0, colon));
        port_text = text.substr(colon + 1);
    }
    // The port is plain digits here (no sign).
    if (port_text.empty() || port_text.front() == '+') return std::nullopt;
    const auto port = parse_unsigned<std::uint16_t>(port_text);
    if (!port) return std::nullopt;
    if (v6) {
        ip::address_v6::bytes_type b{};
        // inet_pton returns 1 on success alone and writes the bytes in network order, which is the
        // order address_v6 takes.
        if (::inet_pton(AF_INET6, host.c_str(), b.data()) != 1) return std::nullopt;
        return ip::tcp::endpoint(ip::address_v6(b), *port);
    }
    ip::address_v4::bytes_type b{};
    // inet_pton wants all four decimal parts, so a short form such as "127.1" is refused here.
    if (::inet_pton(AF_INET, host.c_str(), b.data()) != 1) return std::nullopt;
    return ip::tcp::endpoint(ip::address_v4(b), *port);
}

// Sets the defaults, lets the walk overwrite them and checks the port clash last. When an option
// is repeated, the last value stands.
Result<std::optional<ServeCommand>> parse_serve(std::span<const std::string> args) {
    ServeCommand cmd;
    // The dereference has no check and depends on DEFAULT_MGMT_BIND having the IP:PORT form. A
    // host name in that constant would give an empty optional here.
    cmd.options.mgmt_bind = *parse_socket_addr(DEFAULT_MGMT_BIND);
    // False means "not a flag" and is no error: walk_strict then tries the name as an option with
    // a value.
    auto on_flag = [&](std::string_view a) {
        if (a == "--gamestream" || a == "--moonlight") {
            cmd.gamestream = true;
        } else if (a == "--open") {
            cmd.pairing_required = false;
        } else if (a == "--native") {
            // The native plane always runs.
        } else {
            return false;
        }
        return true;
    };
    auto on_option = [&](std::string_view name, std::string_view value) -> Result<void> {
        if (name == "--mgmt-bind") {
            auto addr = parse_socket_addr(value);
            if (!addr) return err("bad --mgmt-bind (want IP:PORT)");
            cmd.options.mgmt_bind = *addr;
        } else if (name == "--mgmt-token") {
            // The trimmed text serves this test alone. What gets stored is the value as given,
            // once check_characters has accepted it.
            if (text::trim(value).empty()) return err("--mgmt-token must not be empty");
            if (auto ok = mgmt_token::check_characters(value); !ok)
                return err(std::move(ok.error()).context("--mgmt-token"));
            cmd.options.mgmt_token = std::string(value);
        } else {  // --native-port
            // walk_strict passes just the three listed names, so --native-port is what remains for
            // this branch.
            auto port = parse_unsigned<std::uint16_t>(value);
            if (!port) return err("bad --native-port (want a port number)");
            cmd.native_port = *port;
        }
        return {};
    };
    auto r =
        walk_strict(args, on_flag, on_option, {"--mgmt-bind", "--mgmt-token", "--native-port"});
    if (!r) return std::unexpected(r.error());
    // Whatever was collected before the help argument is dropped with cmd.
    if (!*r) return std::optional<ServeCommand>();
    // Tested after the walk because --gamestream may come before or after --native-port. Without
    // --gamestream those ports are free for the native endpoint.
    if (cmd.gamestream) {
        if (auto plane = gamestream_udp_plane(cmd.native_port)) {
            return errf(
                "--native-port {} is the GameStream {} port, which --gamestream needs (GameStream "
                "takes UDP {} for video, {} for control and {} for audio): choose another port",
                cmd.native_port, *plane, GAMESTREAM_VIDEO_PORT, GAMESTREAM_CONTROL_PORT,
                GAMESTREAM_AUDIO_PORT);
        }
    }
    return std::optional<ServeCommand>(std::move(cmd));
}

// Works like parse_serve, with two values kept outside the record until the walk is over: the
// bitrate in Mbit/s and the output path.
Result<std::optional<SpikeOptions>> parse_spike(std::span<const std::string> args) {
    SpikeOptions o;
    o.source = SpikeSource::Portal;
    o.seconds = 5;
    o.fps = 60;
    o.codec = Codec::H265;
    std::uint64_t mbps = 20;
    o.width = 1920;
    o.height = 1080;
    // Stays empty unless --out is given, because the default path depends on the codec and --codec
    // may come later in the list.
    std::optional<std::string> out;
    o.loopback = true;

    auto on_flag = [&](std::string_view a) {
        if (a != "--no-loopback") return false;
        o.loopback = false;
        return true;
    };
    // Shared by the four 32-bit options. A value that does not parse returns the given message and
    // leaves the field as it was.
    auto u32 = [](std::string_view v, std::uint32_t& field, const char* bad) -> Result<void> {
        auto n = parse_unsigned<std::uint32_t>(v);
        if (!n) return err(bad);
        field = *n;
        return {};
    };
    auto on_option = [&](std::string_view name, std::string_view v) -> Result<void> {
        if (name == "--source") {
            if (v == "synthetic")
                o.source = SpikeSource::Synthetic;
            else if (v == "portal")
                o.source = SpikeSource::Portal;
            else if (v == "kwin-virtual")
                o.source = SpikeSource::KwinVirtual;
            else
                return errf("unknown --source '{}' (synthetic|portal|kwin-virtual)", v);
            return {};
        }
        if (name == "--codec") {
            // "hevc" is accepted as a second word for h265, though neither the usage text nor the
            // error message lists it.
            if (v == "h264")
                o.codec = Codec::H264;
            else if (v == "h265" || v == "hevc")
                o.codec = Codec::H265;
            else if (v == "av1")
                o.codec = Codec::Av1;
            else
                return errf("unknown --codec '{}' (h264|h265|av1)", v);
            return {};
        }
        if (name == "--bitrate") {
            auto n = parse_unsigned<std::uint64_t>(v);
            if (!n) return err("bad --bitrate (Mbps)");
            mbps = *n;
            return {};
        }
        if (name == "--out") {
            out = std::string(v);
            return {};
        }
        // The last four names differ only in field and message. The final return takes --height
        // without testing for it, which holds as long as the list passed to walk_strict has no
        // name that is not handled here.
        if (name == "--seconds") return u32(v, o.seconds, "bad --seconds");
        if (name == "--fps") return u32(v, o.fps, "bad --fps");
        if (name == "--width") return u32(v, o.width, "bad --width");
        return u32(v, o.height, "bad --height");
    };
    auto r = walk_strict(
        args, on_flag, on_option,
        {"--source", "--seconds", "--fps", "--codec", "--bitrate", "--width", "--height", "--out"});
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::optional<SpikeOptions>();
    // The defaults are all above zero, so this fails only for a zero given on the command line.
    if (o.fps == 0 || o.width == 0 || o.height == 0 || o.seconds == 0)
        return err("--fps/--width/--height/--seconds must be > 0");
    constexpr std::uint64_t MBIT = 1'000'000;
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    // Converts to bit/s and saturates in place of wrapping. 20 becomes 20000000, and anything
    // above MAX / MBIT = 18446744073709 becomes the largest 64-bit value.
    o.bitrate = mbps > MAX / MBIT ? MAX : mbps * MBIT;
    // By now the codec is final, so the default name fits it even when --codec was the last
    // option.
    o.out = out ? *out : default_spike_out(o.codec);
    return std::optional<SpikeOptions>(std::move(o));
}

// Searches the list separately for each option, so order does not matter and unknown words are
// passed over without a message.
Strevalix1Options parse_strevalix1_host(std::span<const std::string> args) {
    // The value right after the first argument equal to `name`.
    auto value_of = [&](std::string_view name) -> std::optional<std::string_view> {
        // The first occurrence decides, unlike in the strict parsers: "--port 1 --port 2" gives 1.
        // The next argument counts as the value whatever it is, so in "--port --allow-tofu" the
        // port text fails to parse and falls back to 9777.
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (args[i] == name) {
                if (i + 1 < args.size()) return std::string_view(args[i + 1]);
                return std::nullopt;
            }
        }
        return std::nullopt;
    };
    // A missing value and one that does not parse end the same way, in the fallback.
    auto number = [&]<class T>(std::string_view name, T fallback) -> T {
        const auto v = value_of(name);
        if (!v) return fallback;
        return parse_unsigned<T>(*v).value_or(fallback);
    };
    bool tofu = false;
    // Looks at every position, so the switch also counts where another option has taken it as its
    // value.
    for (const auto& a : args) tofu |= (a == "--allow-tofu");

    Strevalix1Options o;
    // The type is spelled out because the literal 9777 is an int, and deduction from it would
    // parse the text as an int and not as a 16-bit port.
    o.port = number.operator()<std::uint16_t>("--port", 9777);
    // An empty optional compares unequal, so a missing --source selects Synthetic, and so does a
    // misspelled word.
    o.source = value_of("--source") == std::optional<std::string_view>("virtual")
                   ? Strevalix1Source::Virtual
                   : Strevalix1Source::Synthetic;
    o.seconds = number.operator()<std::uint32_t>("--seconds", 30);
    o.frames = number.operator()<std::uint32_t>("--frames", 300);
    o.max_sessions = number.operator()<std::uint32_t>("--max-sessions", 0);
    o.max_concurrent = number.operator()<std::uint64_t>("--max-concurrent", 4);
    o.pairing_required = !tofu;
    // No option on this command line sets these three fields, so they get the same values on each
    // run.
    o.preset_pin.reset();
    o.paired_path.reset();
    o.arm_pin_at_start = true;
    return o;
}

}  // namespace strevalix_host::cli
