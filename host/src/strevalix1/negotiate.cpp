/*
 * Settles a client's Hello into a Welcome and carries the exchange through to the client's Start.
 * negotiate() drives it: decode and check the Hello, resolve the compositor and the 4:4:4 probe on
 * the blocking pool, let settle() decide the remaining stream parameters, then bind the data
 * socket, draw the key, send the Welcome and wait for Start. The resolve and degrade helpers turn
 * a wish into something the host can deliver, mostly by falling back with a log line instead of
 * failing. Only an undecodable message, an ABI or mode mismatch, no compositor, or a socket,
 * random source or stream failure ends the session. Environment changes made along the way are
 * shared by the process, not held per session.
 */
#include "strevalix1/negotiate.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <openssl/rand.h>

#include "config.hpp"
#include "encode/codec.hpp"
#include "library/library.hpp"
#include "strevalix/framing.hpp"
#include "strevalix/log.hpp"
#include "strevalix1/log_target.hpp"
#include "util/parse_unsigned.hpp"
#include "util/text.hpp"
#include "vdisplay/compositor.hpp"
#include "vdisplay/session_env.hpp"
#include "vdisplay/session_scan.hpp"

namespace strevalix_host::strevalix1 {

namespace {

using strevalix::log::kv;
namespace sx = strevalix;

// The salt of every session's nonces ("SXV1").
constexpr std::uint32_t kNonceSalt = 0x31565853;

// Used only for the log line on an unavailable compositor; an empty list gives "[]", and two
// entries are joined as "[a, b]".
std::string compositor_list(const std::vector<vdisplay::Compositor>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        out += vdisplay::compositor_word(list[i]);
    }
    return out + "]";
}

// What the gamepad preference of the Hello or the host's word asks for.
std::uint8_t requested_pad(std::uint8_t client_byte, const NegotiationSettings& s) {
    // A non-zero client byte wins outright, even one that names no known kind; the host's word
    // counts only when the client says auto (0). A word that does not parse is treated like no
    // word at all.
    if (client_byte != 0) return client_byte;
    if (s.gamepad_word) {
        if (auto p = sx::GamepadPref::from_name(*s.gamepad_word)) return p->value();
    }
    return kPadAuto;
}

// Reduces a wish to a kind that has a backend, so the result is never kPadAuto. A Steam controller
// (5) or an unknown value such as 200 comes out as Xbox 360 (1), while DualSense (2) passes
// through unchanged.
std::uint8_t backend_for(std::uint8_t kind) {
    switch (kind) {
        case kPadDualSense:
        case kPadXboxOne:
        case kPadDualShock4:
        case kPadSteamDeck:
            return kind;
        default:
            return kPadXbox360;  // auto, Xbox 360, Steam controller
    }
}

// Takes the raw variable without trimming: "1", "true" and "TRUE" force the Steam pad, whereas "
// 1" or "yes" do not.
bool steam_forced(const std::optional<std::string>& raw) {
    if (!raw) return false;
    return *raw == "1" || text::ascii_lower(*raw) == "true";
}

// A UDP socket bound to an ephemeral port of the IPv4 wildcard address.
Result<std::pair<UniqueFd, std::uint16_t>> bind_data_socket() {
    // UniqueFd owns the descriptor from here on, so each error return below closes it.
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return err(std::system_category().message(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        return err(std::system_category().message(errno));
    }
    // Binding to port 0 lets the kernel choose the port, and getsockname is how the choice is
    // learned. It is returned in host byte order, ready for the Welcome.
    socklen_t len = sizeof a;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return err(std::system_category().message(errno));
    }
    return std::pair{std::move(fd), ntohs(a.sin_port)};
}

}  // namespace

std::string_view gamepad_word(std::uint8_t kind) {
    switch (kind) {
        case kPadXbox360:
            return "xbox360";
        case kPadDualSense:
            return "dualsense";
        case kPadXboxOne:
            return "xboxone";
        case kPadDualShock4:
            return "dualshock4";
        case kPadSteamController:
            return "steamcontroller";
        case kPadSteamDeck:
            return "steamdeck";
        default:
            return "auto";
    }
}

// Takes the host's wishes once, so that the rest of the negotiation works on this object and a
// test can fill in its own. The uhid and hid_devices paths keep the defaults of the struct.
NegotiationSettings NegotiationSettings::from_host(const Strevalix1Options& options) {
    NegotiationSettings s;
    s.source = options.source;
    s.frames = options.frames;
    s.host_wants_10bit = CFG->ten_bit;
    s.host_wants_444 = CFG->yuv444;
    s.gamepad_word = CFG->gamepad;
    s.steam_force = session_var("STREVALIX_STEAM_FORCE");
    s.fec_override = fec_static_override();
    // No encoder of this build produces 4:4:4, so the probe answers no.
    s.can_encode_444 = [] { return false; };
    s.launch_command = [](std::string_view id) { return library::launch_command(id); };
    return s;
}

// An absent or unparsable value yields nothing, which makes settle() use its default of 10. A
// parsed value is capped, not refused: "95" gives 90, and "0" stays a valid override of 0.
std::optional<std::uint8_t> parse_fec_pct(const std::optional<std::string>& raw) {
    if (!raw) return std::nullopt;
    auto v = parse_unsigned<std::uint8_t>(text::trim(*raw));
    if (!v) return std::nullopt;
    return std::min<std::uint8_t>(*v, 90);
}

std::optional<std::uint8_t> fec_static_override() {
    return parse_fec_pct(session_var("STREVALIX_FEC_PCT"));
}

// Zero means the client has no preference and gets 20000 kbps. It is tested before the clamp,
// which would otherwise turn it into 500. Other values are pulled into range: 100 becomes 500 and
// 9000000 becomes 8000000.
std::uint32_t resolve_bitrate(std::uint32_t requested_kbps) {
    if (requested_kbps == 0) return 20000;
    return std::clamp<std::uint32_t>(requested_kbps, 500, 8000000);
}

// Only 6 and 8 are accepted besides stereo; anything else, such as 0, 1 or 7, becomes 2.
std::uint8_t resolve_audio_channels(std::uint8_t requested) {
    return requested == 6 || requested == 8 ? requested : 2;
}

// The DualSense, DualShock 4 and Steam Deck kinds depend on uhid; the others are returned without
// touching the device.
std::uint8_t degrade_if_no_uhid(std::uint8_t kind, const NegotiationSettings& s) {
    if (kind != kPadDualSense && kind != kPadDualShock4 && kind != kPadSteamDeck) return kind;
    // Opening for writing is the whole probe, so a missing node and a denied permission count
    // alike. The descriptor is closed at once because nothing is created here.
    const int fd = ::open(s.uhid.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return kind;
    }
    SX_WARN(kTarget, "/dev/uhid not writable — falling back to the X-Box 360 pad",
            kv("wanted", gamepad_word(kind)));
    return kPadXbox360;
}

// Looks for a real Steam device among the HID entries, whose names have the form
// bus:vendor:product.instance, so ":28DE:" matches the vendor field. When the directory cannot be
// read, the kind is kept, as no conflict can be shown.
std::uint8_t degrade_steam_on_conflict(std::uint8_t kind, const NegotiationSettings& s) {
    if (steam_forced(s.steam_force)) return kind;
    std::error_code ec;
    std::filesystem::directory_iterator it(s.hid_devices, ec);
    if (ec) return kind;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name.find(":28DE:") == std::string::npos) continue;
        std::error_code lec;
        // The entry is a symlink into the device tree, and a path through "/virtual/" marks an
        // emulated device, for instance another session's pad, which is no conflict. A link that
        // cannot be read is counted as physical.
        const auto target = std::filesystem::read_symlink(it->path(), lec);
        const bool physical = lec || target.string().find("/virtual/") == std::string::npos;
        if (!physical) continue;
        SX_WARN(kTarget,
                "a physical Steam controller is attached — the host's Steam Input would manage "
                "two 28DE devices; falling back to DualSense (set STREVALIX_STEAM_FORCE=1 to "
                "override)",
                kv("wanted", gamepad_word(kind)));
        // DualSense needs uhid too, so the fallback goes through the same check and may end at
        // Xbox 360.
        return degrade_if_no_uhid(kPadDualSense, s);
    }
    return kind;
}

// The uhid check comes first, so the HID scan runs only for a Steam kind that could be created.
// Example: a client byte of 6 with a physical Steam controller attached passes the uhid check, is
// changed to DualSense (2) by the scan, and is logged as a fallback because 2 differs from 6.
std::uint8_t resolve_gamepad(std::uint8_t client_byte, const NegotiationSettings& s) {
    std::uint8_t kind = degrade_if_no_uhid(backend_for(requested_pad(client_byte, s)), s);
    if (kind == kPadSteamController || kind == kPadSteamDeck) {
        kind = degrade_steam_on_conflict(kind, s);
    }
    if (client_byte != 0) {
        if (kind == client_byte) {
            SX_INFO(kTarget, "honoring client gamepad request", kv("gamepad", gamepad_word(kind)));
        } else {
            SX_WARN(kTarget, "client-requested gamepad backend unavailable — falling back",
                    kv("requested", gamepad_word(client_byte)), kv("chosen", gamepad_word(kind)));
        }
        return kind;
    }
    if (s.gamepad_word) {
        const auto parsed = sx::GamepadPref::from_name(*s.gamepad_word);
        if (!parsed || parsed->value() != kind) {
            SX_WARN(kTarget, "STREVALIX_GAMEPAD unrecognized or unavailable — falling back",
                    kv("env", *s.gamepad_word), kv("chosen", gamepad_word(kind)));
        }
    }
    SX_INFO(kTarget, "gamepad backend (client: auto)", kv("gamepad", gamepad_word(kind)));
    return kind;
}

// The size is checked against the limits of H265; the refresh rate bounds are inclusive, so 1 and
// 1000 pass while 0 and 1001 are refused.
Result<void> check_mode(const sx::Mode& mode) {
    auto dims = validate_dimensions(Codec::H265, mode.width, mode.height);
    if (!dims) return err(std::move(dims.error()).context("client-requested mode"));
    if (mode.refresh_hz < 1 || mode.refresh_hz > 1000) {
        return err(
            Error(fmt::format("invalid refresh rate {} Hz: must be 1 to 1000", mode.refresh_hz))
                .context("client-requested mode"));
    }
    return {};
}

Result<std::optional<vdisplay::Compositor>> resolve_compositor(std::uint8_t requested) {
    using vdisplay::Compositor;
    std::optional<Compositor> detected;
    // With a compositor fixed in the configuration, the session scan is skipped and neither the
    // session nor the input environment is changed by this function.
    const bool operator_fixed = CFG->compositor.has_value();
    if (operator_fixed) {
        if (auto d = vdisplay::detect()) detected = *d;
    } else {
        const auto session = vdisplay::detect_active_session();
        vdisplay::apply_session_env(session);
        SX_INFO(kTarget, "detected active graphical session",
                kv("active", session.kind ? vdisplay::session_kind_name(*session.kind)
                                          : std::string_view("None")),
                kv("wayland", session.wayland_display.value_or("-")));
        if (session.kind) detected = vdisplay::compositor_for_kind(*session.kind);
    }
    const auto usable = vdisplay::available();
    std::optional<Compositor> wanted;
    // The wire value is the enumerator plus one, with 0 for auto: a request of 3 becomes
    // enumerator 2. Values above 4 leave `wanted` empty and are handled like auto.
    if (requested >= 1 && requested <= 4) wanted = static_cast<Compositor>(requested - 1);
    std::optional<Compositor> chosen = detected;
    // A client request wins over the detected compositor, a configured one included, but only if
    // it is in the usable list. Otherwise the detected one stands, and the call fails only when
    // that is absent as well.
    if (wanted && std::find(usable.begin(), usable.end(), *wanted) != usable.end()) {
        chosen = wanted;
    }
    if (!chosen) {
        return err(
            "no usable compositor (no live graphical session for this uid; set "
            "STREVALIX_COMPOSITOR or start a desktop/gaming session)");
    }
    // Must follow the final choice, since the input environment has to match the chosen compositor
    // and not the detected one.
    if (!operator_fixed) vdisplay::apply_input_env(*chosen);
    if (!wanted) {
        SX_INFO(kTarget, "auto-detected compositor (client: auto)",
                kv("compositor", vdisplay::compositor_word(*chosen)));
    } else if (chosen == wanted) {
        SX_INFO(kTarget, "honoring client compositor request",
                kv("compositor", vdisplay::compositor_word(*chosen)));
    } else {
        SX_WARN(kTarget, "client-requested compositor unavailable — falling back to auto-detect",
                kv("requested", vdisplay::compositor_word(*wanted)),
                kv("chosen", vdisplay::compositor_word(*chosen)),
                kv("available", compositor_list(usable)));
    }
    return chosen;
}

// The ABI version is compared before the caller reads any other field, so a peer with a different
// version is refused with both numbers in the error.
Result<sx::Hello> decode_hello(std::span<const std::uint8_t> body) {
    auto hello = sx::Hello::decode(body);
    if (!hello) return err(Error(hello.error().debug_string()).context("Hello decode"));
    if (hello->abi_version != sx::kAbiVersion) {
        return errf("ABI mismatch: client {} host {}", hello->abi_version, sx::kAbiVersion);
    }
    return std::move(*hello);
}

void apply_launch_request(const std::optional<std::string>& launch_id,
                          const NegotiationSettings& s) {
    std::optional<std::string> command;
    if (launch_id) {
        // An unset lookup function behaves like an unknown id. The lookup and its logging finish
        // before the environment lock is taken, which keeps the locked section to a single change.
        command = s.launch_command ? s.launch_command(*launch_id) : std::nullopt;
        if (!command) {
            SX_WARN(kTarget, "client requested a launch id not in this host's library — ignoring",
                    kv("launch_id", *launch_id));
        } else {
            SX_INFO(kTarget, "launching library title", kv("launch_id", *launch_id),
                    kv("command", *command));
        }
    }
    with_env_lock([&](EnvAccess& env) {
        if (command) {
            (void)env.set("STREVALIX_GAMESCOPE_APP", *command);
        } else if (!launch_id) {
            // A request left by an earlier session must not launch for this one.
            env.unset("STREVALIX_GAMESCOPE_APP");
        }
    });
}

// Does no socket work and cannot fail: each unsuitable wish is replaced by a value the host
// supports. The port and the key of the returned Welcome are still to be filled in by the caller.
Settled settle(sx::Hello hello, const NegotiationSettings& s,
               std::optional<vdisplay::Compositor> compositor,
               const std::function<bool()>& yuv444_ok) {
    Settled out;
    sx::Welcome& w = out.welcome;
    w.abi_version = sx::kAbiVersion;
    w.mode = hello.mode;
    w.gamepad = resolve_gamepad(hello.gamepad, s);

    w.bitrate_kbps = resolve_bitrate(hello.bitrate_kbps);
    SX_INFO(kTarget, "encoder bitrate", kv("requested_kbps", hello.bitrate_kbps),
            kv("resolved_kbps", w.bitrate_kbps));
    w.audio_channels = resolve_audio_channels(hello.audio_channels);
    SX_INFO(kTarget, "audio channels", kv("requested", hello.audio_channels),
            kv("resolved", w.audio_channels));

    const bool client_10bit = (hello.video_caps & sx::kVideoCaps10Bit) != 0;
    // Ten bits need both sides: the host setting and the client's capability bit. Either one
    // missing gives 8.
    w.set_bit_depth(s.host_wants_10bit && client_10bit ? 10 : 8);
    SX_INFO(kTarget, "encode bit depth", kv("bit_depth", w.bit_depth),
            kv("host_wants_10bit", s.host_wants_10bit), kv("client_supports_10bit", client_10bit),
            kv("client_video_caps", hello.video_caps));

    const bool client_444 = (hello.video_caps & sx::kVideoCaps444) != 0;
    // The order of the operands matters: the probe is called last, only when both sides want
    // 4:4:4, and an empty function counts as a no.
    const bool yuv444 = s.host_wants_444 && client_444 && yuv444_ok && yuv444_ok();
    w.chroma_format = std::to_underlying(yuv444 ? sx::ChromaFormat::k444 : sx::ChromaFormat::k420);
    SX_INFO(kTarget, "encode chroma", kv("chroma", yuv444 ? "Yuv444" : "Yuv420"),
            kv("host_wants_444", s.host_wants_444), kv("client_supports_444", client_444),
            kv("capture_supports_444", true));

    w.gf16 = 1;
    w.recovery_pct = s.fec_override.value_or(10);
    w.max_data_per_block = 4096;
    w.shard_payload = 1452;
    w.encrypt = 1;
    w.nonce_salt = kNonceSalt;
    // Only the synthetic source has a fixed frame count; the virtual source announces 0.
    w.test_frames = s.source == Strevalix1Source::Synthetic ? s.frames : 0;
    // Reverses the mapping of resolve_compositor(): enumerator 2 is sent as 3, and 0 says that no
    // compositor was resolved.
    w.compositor = compositor ? static_cast<std::uint8_t>(*compositor) + 1 : 0;
    out.compositor = compositor;
    // The Hello is moved last because the steps above still read its fields.
    out.hello = std::move(hello);
    return out;
}

// The Hello's bytes are taken by value and so live in the coroutine frame. The stream, settings
// and runtime are references that must outlive every suspension, up to the arrival of Start.
boost::asio::awaitable<Result<Negotiated>> negotiate(std::vector<std::uint8_t> hello_body,
                                                     sx::quic::Stream& control,
                                                     const NegotiationSettings& s,
                                                     Runtime& runtime) {
    auto hello = decode_hello(hello_body);
    if (!hello) co_return std::unexpected(std::move(hello.error()));
    if (auto mode = check_mode(hello->mode); !mode) co_return std::unexpected(mode.error());

    std::optional<vdisplay::Compositor> compositor;
    if (s.source == Strevalix1Source::Virtual) {
        const std::uint8_t requested = hello->compositor;
        // Resolving scans processes and probes the desktop, which would stall the I/O thread, so
        // it runs on the blocking pool. The lambda captures a plain byte and holds no reference
        // into this frame. A synthetic session skips this and keeps an empty compositor.
        auto op = runtime.blocking([requested] { return resolve_compositor(requested); });
        auto resolved = co_await std::move(op);
        if (!resolved) co_return std::unexpected(std::move(resolved.error()));
        compositor = *resolved;
    }
    apply_launch_request(hello->launch_id, s);

    // Repeats the condition of settle() so that the blocking probe can be awaited beforehand;
    // settle() then gets a lambda that merely returns the stored answer. The two conditions must
    // stay in step.
    const bool want_444 = s.host_wants_444 && (hello->video_caps & sx::kVideoCaps444) != 0;
    bool yuv444_ok = false;
    if (want_444 && s.can_encode_444) {
        auto op = runtime.blocking([probe = s.can_encode_444] { return probe(); });
        yuv444_ok = co_await std::move(op);
    }
    Settled settled = settle(std::move(*hello), s, compositor, [yuv444_ok] { return yuv444_ok; });

    // The socket is bound before the Welcome is encoded because the message announces its port. It
    // stays open from here, so the port cannot be taken by another process before the client sends
    // to it.
    auto socket = bind_data_socket();
    if (!socket) co_return std::unexpected(std::move(socket.error()));
    settled.welcome.udp_port = socket->second;
    // The nonce salt is the same for every session, so a fresh key is what separates them. If the
    // random source fails, the negotiation ends before a Welcome is sent.
    if (RAND_bytes(settled.welcome.key.data(), static_cast<int>(settled.welcome.key.size())) != 1) {
        co_return err("session key: random source failed");
    }

    auto body = settled.welcome.encode();
    auto sent = co_await sx::write_msg(control, std::span<const std::uint8_t>(body));
    // The encoded Welcome contains the session key. Wiping the buffer before the result is
    // examined covers both the successful and the failed write.
    OPENSSL_cleanse(body.data(), body.size());
    if (!sent) co_return std::unexpected(Error::from(sent.error()));

    auto start_body = co_await sx::read_msg(control);
    if (!start_body) co_return std::unexpected(Error::from(start_body.error()));
    auto start = sx::Start::decode(*start_body);
    if (!start) co_return err(Error(start.error().debug_string()).context("Start decode"));

    // Filled only once Start has been decoded, so a caller never sees a half-finished negotiation.
    // Ownership of the data socket passes to the result; on the earlier error returns it is closed
    // with the local variable.
    Negotiated n;
    n.hello = std::move(settled.hello);
    n.welcome = settled.welcome;
    n.host_udp_port = socket->second;
    n.client_udp_port = start->udp_port;
    n.compositor = settled.compositor;
    n.data_socket = std::move(socket->first);
    co_return std::move(n);
}

}  // namespace strevalix_host::strevalix1
