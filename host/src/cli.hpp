// The command line: usage text, option records and the option parsers.
// `serve` and `spike` parse strictly (first bad argument is an error);
// `strevalix1-host` parses leniently (bad or missing values fall back to the
// defaults).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "error.hpp"
#include "gamestream/state/serve_options.hpp"
#include "spike/options.hpp"
#include "strevalix1/options.hpp"

namespace strevalix_host::cli {

// The usage text, printed to standard error.
const std::string& usage_text();

inline constexpr std::string_view DEFAULT_MGMT_BIND = "127.0.0.1:47990";
inline constexpr std::uint16_t DEFAULT_NATIVE_PORT = 9777;

// Everything the `serve` command line decides.
struct ServeCommand {
    ServeOptions options;  // mgmt_token is set only when --mgmt-token was given
    std::uint16_t native_port = DEFAULT_NATIVE_PORT;
    bool pairing_required = true;
    bool gamestream = false;
};

// "IP:PORT": a dotted IPv4 address or a bracketed IPv6 address, a colon and
// a decimal port. Host names are not resolved.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_addr(std::string_view text);

// Strict parsers over the arguments after the command word. An empty
// optional means -h/--help was met: print the usage and end with success.
Result<std::optional<ServeCommand>> parse_serve(std::span<const std::string> args);
Result<std::optional<SpikeOptions>> parse_spike(std::span<const std::string> args);

// Lenient parser over the whole argument list (the command word included).
// Never fails.
Strevalix1Options parse_strevalix1_host(std::span<const std::string> args);

}  // namespace strevalix_host::cli
